// HTTP/2 on nghttp2: a client session driven by mem_send/mem_recv over our
// Conn, carrying one request. The session is used by one thread at a time
// (the caller of RoundTrip2, then the body's reader).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>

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

namespace {

class Session {
 public:
  Session(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)), inBuf_(32 * 1024) {}
  ~Session() { nghttp2_session_del(s_); }

  Error Init() {
    nghttp2_session_callbacks* cb;
    if (nghttp2_session_callbacks_new(&cb) != 0) return Error::New("http2: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(cb, &Session::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::onStreamClose);
    int rv = nghttp2_session_client_new(&s_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Error::New("http2: out of memory");
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4 << 20}};
    if (nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
      return Error::New("http2: cannot send settings");
    }
    // A larger connection window, so one big body is not held up by the
    // 64 KiB default.
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    return {};
  }

  Error Submit(const Request& req) {
    auto fields = H2RequestFields(req);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    body_ = req.body;
    nghttp2_data_provider prd{};
    prd.read_callback = &Session::readBody;
    stream_ =
        nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), req.body.empty() ? nullptr : &prd, this);
    if (stream_ < 0) return Error::New(std::string("http2: ") + nghttp2_strerror(stream_));
    return Send();
  }

  Error Send() {
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(s_, &data);
      if (n < 0) return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) return {};
      auto r = ex_->conn->Write(std::span<const uint8_t>(data, static_cast<size_t>(n)));
      if (r.err) return r.err;
    }
  }

  // Reads one piece from the connection into the session.
  Error Pump() {
    auto r = ex_->conn->Read(inBuf_);
    if (r.err) {
      if (runtime::Is(r.err, runtime::ErrEOF)) return runtime::ErrUnexpectedEOF;
      return r.err;
    }
    ssize_t rv = nghttp2_session_mem_recv(s_, inBuf_.data(), r.n);
    if (rv < 0) return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
    if (goawayErr_ && !closed_) return goawayErr_;
    return Send();
  }

  Error WaitHeaders() {
    while (!headersDone_ && !closed_) {
      if (Error e = Pump()) return e;
    }
    if (!headersDone_) return streamError();
    return {};
  }

  Error streamError() const {
    if (closeCode_ == NGHTTP2_NO_ERROR && headersDone_) return {};
    if (closeCode_ == NGHTTP2_NO_ERROR) return Error::New("http2: stream closed before the response");
    return Error::New(std::string("http2: stream reset: ") + nghttp2_http2_strerror(closeCode_));
  }

  // Body reads: buffered data first, then the connection.
  runtime::IoResult ReadBody(std::span<uint8_t> p) {
    for (;;) {
      if (!data_.empty()) {
        size_t n = std::min(p.size(), data_.size());
        std::copy_n(data_.begin(), n, p.begin());
        data_.erase(data_.begin(), data_.begin() + static_cast<long>(n));
        return {n, {}};
      }
      if (closed_) {
        if (Error e = streamError()) return {0, e};
        return {0, runtime::ErrEOF};
      }
      if (Error e = Pump()) return {0, e};
    }
  }

  int status = 0;
  Header header;
  bool headersDone_ = false;
  std::shared_ptr<Exchange> ex_;

 private:
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.stream_id != s->stream_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (s->headersDone_) return 0;  // trailers are not kept
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      s->pendingStatus_ = std::atoi(v.c_str());
      s->pendingHeader_ = Header();
    } else if (!n.empty() && n[0] != ':') {
      s->pendingHeader_.Add(CanonicalHeaderKey(n), std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && !s->headersDone_ && frame->goaway.last_stream_id < s->stream_) {
      s->goawayErr_ = Error::New("http2: server sent GOAWAY before the request was handled");
    }
    if (frame->hd.stream_id != s->stream_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Informational answers (1xx) come before the final one.
    if (!s->headersDone_ && s->pendingStatus_ >= 200) {
      s->status = s->pendingStatus_;
      s->header = std::move(s->pendingHeader_);
      s->headersDone_ = true;
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    auto* s = static_cast<Session*>(user);
    if (stream == s->stream_) s->data_.insert(s->data_.end(), data, data + len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    auto* s = static_cast<Session*>(user);
    if (stream == s->stream_) {
      s->closed_ = true;
      s->closeCode_ = code;
    }
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* s = static_cast<Session*>(user);
    size_t n = std::min(length, s->body_.size() - s->bodyOff_);
    std::memcpy(buf, s->body_.data() + s->bodyOff_, n);
    s->bodyOff_ += n;
    if (s->bodyOff_ == s->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* s_ = nullptr;
  int32_t stream_ = -1;
  std::vector<uint8_t> inBuf_;
  std::string body_;
  size_t bodyOff_ = 0;
  int pendingStatus_ = 0;
  Header pendingHeader_;
  std::deque<uint8_t> data_;
  bool closed_ = false;
  uint32_t closeCode_ = 0;
  Error goawayErr_;
};

class Body2 final : public Body {
 public:
  explicit Body2(std::unique_ptr<Session> s) : s_(std::move(s)) {}
  ~Body2() override { s_->ex_->Close(); }
  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    std::lock_guard lk(mu_);
    if (err_) return {0, err_};
    auto r = s_->ReadBody(p);
    if (r.err) err_ = runtime::Is(r.err, runtime::ErrEOF) ? r.err : s_->ex_->Translate(r.err);
    return {r.n, err_};
  }
  Error Close() override {
    s_->ex_->Close();
    return {};
  }

 private:
  std::unique_ptr<Session> s_;
  std::mutex mu_;
  Error err_;
};

}  // namespace

Result<Response> RoundTrip2(std::shared_ptr<Exchange> ex, const Request& req, const ClientOptions&) {
  auto s = std::make_unique<Session>(ex);
  if (Error e = s->Init()) return e;
  if (Error e = s->Submit(req)) return e;
  if (Error e = s->WaitHeaders()) return e;
  Response resp;
  resp.statusCode = s->status;
  resp.proto = "HTTP/2.0";
  resp.header = s->header;
  std::string cl = resp.header.Get("Content-Length");
  if (!cl.empty() && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      cl.size() <= 19) {
    resp.contentLength = std::stoull(cl);
  }
  resp.body = std::make_shared<Body2>(std::move(s));
  return resp;
}

}  // namespace zantor::platform::http::internal
