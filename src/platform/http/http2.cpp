// HTTP/2 for the one-request client: one session on the exchange's
// connection, carrying one stream.
#include <algorithm>

#include "platform/http/internal.h"

namespace zantor::platform::http::internal {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header fields that belong to one HTTP/1 connection and may not appear in
// HTTP/2 (RFC 9113 section 8.2.2).
bool connectionSpecific(const std::string& lname, const std::string& value) {
  return lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
         lname == "transfer-encoding" || lname == "upgrade" || lname == "host" || lname == "content-length" ||
         (lname == "te" && lower(value) != "trailers");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> H2RequestFields(const Request& req) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":method", req.method);
  fields.emplace_back(":scheme", req.url.scheme);
  fields.emplace_back(":authority", req.header.Has("Host") ? req.header.Get("Host") : HostHeader(req.url));
  fields.emplace_back(":path", req.url.RequestURI());
  for (const auto& [name, value] : req.header.Fields()) {
    std::string lname = lower(name);
    if (connectionSpecific(lname, value)) continue;
    fields.emplace_back(std::move(lname), value);
  }
  bool sendsBody = req.hasBody || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                   req.method == "PATCH";
  if (sendsBody) fields.emplace_back("content-length", std::to_string(req.body.size()));
  return fields;
}

Response H2ResponseOf(H2ResponseHead head) {
  Response resp;
  resp.statusCode = head.status;
  resp.proto = "HTTP/2.0";
  resp.header = std::move(head.header);
  std::string cl = resp.header.Get("Content-Length");
  if (!cl.empty() && cl.size() <= 19 &&
      std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    resp.contentLength = std::stoull(cl);
  }
  return resp;
}

namespace {

// A response body on its stream. An error, the end, or Close lets the stream
// go (a stream still open is reset, and its unread bytes go back to the
// flow-control window) and then runs done.
class Body2 final : public Body {
 public:
  Body2(std::shared_ptr<H2Stream> s, runtime::Context ctx, std::function<void()> done)
      : s_(std::move(s)), ctx_(std::move(ctx)), done_(std::move(done)) {}
  ~Body2() override { Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    std::lock_guard lk(mu_);
    if (err_) return {0, err_};
    auto r = s_->Read(p);
    if (r.err) {
      err_ = r.err;
      if (!runtime::Is(err_, runtime::ErrEOF)) {
        if (Error ce = ctx_.Err()) err_ = ce;
      }
      finish();
    }
    return {r.n, r.err ? err_ : Error{}};
  }

  Error Close() override {
    std::lock_guard lk(mu_);
    finish();
    if (!err_) err_ = Error::New("http: read on closed response body");
    return {};
  }

  Header Trailers() override {
    std::lock_guard lk(mu_);
    return trailers_;
  }

 private:
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (runtime::Is(err_, runtime::ErrEOF)) trailers_ = s_->Trailers();
    s_->Close();
    if (done_) done_();
  }

  std::shared_ptr<H2Stream> s_;
  runtime::Context ctx_;
  std::function<void()> done_;
  std::mutex mu_;
  Error err_;
  Header trailers_;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<Body> NewBody2(std::shared_ptr<H2Stream> s, runtime::Context ctx,
                               std::function<void()> done) {
  return std::make_shared<Body2>(std::move(s), std::move(ctx), std::move(done));
}

Result<Response> RoundTrip2(std::shared_ptr<Exchange> ex, const Request& req, const ClientOptions& opts) {
  H2SessionOptions so;
  // Wide windows, so one big body is not held up by the 64 KiB default.
  so.streamWindow = 4 << 20;
  so.connWindow = 16 << 20;
  so.maxHeaderBytes = opts.maxHeaderBytes;
  so.keepHeader = opts.keepHeader;
  so.closeWhenIdle = true;
  auto sess = H2Session::New(ex->conn, std::move(so));
  if (!sess) return sess.error();
  H2Request hr;
  hr.fields = H2RequestFields(req);
  hr.body = req.body;
  // The exchange ends with its context (it closes the connection).
  auto st = (*sess)->Open(runtime::Background(), std::move(hr));
  if (!st) {
    (*sess)->Close(st.error());
    (*sess)->Wait();
    return st.error();
  }
  auto head = (*st)->ReadResponse();
  if (!head) {
    (*st)->Close();
    return head.error();
  }
  Response resp = H2ResponseOf(std::move(*head));
  resp.body = NewBody2(std::move(*st), ex->ctx, [ex] { ex->Close(); });
  return resp;
}

}  // namespace zantor::platform::http::internal
