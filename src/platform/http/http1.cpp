// HTTP/1.1 on Boost.Beast for the one-request client, synchronous, over
// the stream adapter of beast_conn.h.
#include "platform/http/beast_conn.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/http/stream1.h"
#include "runtime/task.h"

namespace zantor::platform::http::internal {

namespace {

struct State {
  // Beast sizes each read by the buffer's free room (512 bytes at least),
  // so the buffer starts large enough for whole TLS records.
  explicit State(net::ConnPtr c) : stream(std::move(c)) { buffer.reserve(64 * 1024); }
  ConnStream stream;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
};

class Body1 final : public Body {
 public:
  Body1(std::shared_ptr<Exchange> ex, std::unique_ptr<State> st) : ex_(std::move(ex)), st_(std::move(st)) {
    // A body framed by its length, or by the end of the connection, is
    // read past the parser: what the header read left in the buffer first,
    // then straight from the connection into the caller's storage. Beast
    // would read each piece into its own buffer and copy it out again.
    const Parser& parser = *st_->parser;
    if (!parser.is_done() && !parser.chunked()) {
      direct_ = true;
      if (auto cl = parser.content_length()) remaining_ = *cl;
    }
  }
  ~Body1() override { ex_->Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    std::lock_guard lk(mu_);
    if (err_) return {0, err_};
    if (direct_) return readDirect(p);
    Parser& parser = *st_->parser;
    for (;;) {
      if (parser.is_done()) {
        err_ = runtime::ErrEOF;
        return {0, err_};
      }
      parser.body.data = p.data();
      parser.body.size = p.size();
      beast::error_code ec;
      bhttp::read_some(st_->stream, st_->buffer, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = p.size() - parser.body.size;
      if (ec) err_ = ex_->Translate(FromBeast(st_->stream, ec, "read body"));
      if (n > 0) return {n, {}};
      if (err_) return {0, err_};
    }
  }

  Error Close() override {
    ex_->Close();
    return {};
  }

 private:
  runtime::IoResult readDirect(std::span<uint8_t> p) {
    if (remaining_ == 0) {
      err_ = runtime::ErrEOF;
      return {0, err_};
    }
    if (p.size() > remaining_) p = p.first(static_cast<size_t>(remaining_));
    size_t n = 0;
    if (auto held = st_->buffer.data(); held.size() > 0) {
      n = std::min(p.size(), held.size());
      std::memcpy(p.data(), held.data(), n);
      st_->buffer.consume(n);
    } else {
      auto r = st_->stream.ReadDirect(p);
      if (r.err) {
        // The end of the connection ends a body without a length; before
        // the declared length it is a truncation.
        bool known = remaining_ != kUnknown;
        if (runtime::Is(r.err, runtime::ErrEOF)) {
          err_ = known ? ex_->Translate(runtime::ErrUnexpectedEOF) : runtime::ErrEOF;
        } else {
          err_ = ex_->Translate(r.err);
        }
        return {0, err_};
      }
      n = r.n;
    }
    if (remaining_ != kUnknown) remaining_ -= n;
    return {n, {}};
  }

  static constexpr uint64_t kUnknown = UINT64_MAX;
  bool direct_ = false;
  uint64_t remaining_ = kUnknown;
  std::shared_ptr<Exchange> ex_;
  std::unique_ptr<State> st_;
  std::mutex mu_;
  Error err_;
};

}  // namespace

Result<Response> RoundTrip1(std::shared_ptr<Exchange> ex, const Request& req, const ClientOptions& opts) {
  auto st = std::make_unique<State>(ex->conn);

  auto r = BeastRequest(req, /*close=*/true);

  beast::error_code ec;
  bhttp::write(st->stream, r, ec);
  if (ec) return FromBeast(st->stream, ec, "write request");

  ec = ReadFinalHeader(st->stream, st->buffer, st->parser, opts.maxHeaderBytes, req, opts.keepHeader);
  if (ec) {
    if (ec == asio::error::eof && !st->stream.err)
      return Error::Wrap(runtime::ErrEOF, "net/http: server closed the connection");
    if (ec == bhttp::error::bad_content_length && DeclaresLengthBeyond64Bits(st->buffer)) return ErrBodyTooLarge;
    return FromBeast(st->stream, ec, "read response");
  }
  Response resp = ResponseOf(*st->parser, req);
  resp.body = std::make_shared<Body1>(std::move(ex), std::move(st));
  return resp;
}

Result<Response> RoundTrip1Streaming(std::shared_ptr<Exchange> ex, const Request& req, const ClientOptions& opts,
                                     std::shared_ptr<Body> body) {
  auto st = std::make_unique<State>(ex->conn);
  auto r = BeastRequest(req, /*close=*/true);
  r.body().clear();
  r.chunked(true);
  beast::error_code ec;
  bhttp::request_serializer<bhttp::string_body> sr{r};
  bhttp::write_header(st->stream, sr, ec);
  if (ec) return FromBeast(st->stream, ec, "write request");

  // The body goes out as it comes, one chunk per read, while this side
  // reads the answer; the task ends with the body or the connection.
  auto conn = ex->conn;
  bool started = !runtime::Go([conn, body] {
    std::vector<uint8_t> buf(32 * 1024);
    std::string out;
    for (;;) {
      auto rr = body->Read(buf);
      if (rr.n > 0) {
        out = fmt::format("{:x}\r\n", rr.n);
        out.append(reinterpret_cast<const char*>(buf.data()), rr.n);
        out.append("\r\n");
        if (conn->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()}).err) {
          // Nothing more can go out: the body's writer must not wait for a
          // reader that is gone.
          body->Close();
          return;
        }
      }
      if (rr.err) {
        if (runtime::Is(rr.err, runtime::ErrEOF)) {
          static constexpr std::string_view kEnd = "0\r\n\r\n";
          conn->Write({reinterpret_cast<const uint8_t*>(kEnd.data()), kEnd.size()});
        } else {
          conn->Close();
        }
        return;
      }
    }
  });
  if (!started) {
    body->Close();
    return Error::New("http: cannot start the request body task");
  }

  ec = ReadFinalHeader(st->stream, st->buffer, st->parser, opts.maxHeaderBytes, req, opts.keepHeader);
  if (ec) {
    if (ec == asio::error::eof && !st->stream.err)
      return Error::Wrap(runtime::ErrEOF, "net/http: server closed the connection");
    return FromBeast(st->stream, ec, "read response");
  }
  Response resp = ResponseOf(*st->parser, req);
  resp.body = std::make_shared<Body1>(std::move(ex), std::move(st));
  return resp;
}

}  // namespace zantor::platform::http::internal

namespace zantor::platform::http {

Result<Response> RoundTripHTTP1On(const runtime::Context& ctx, net::ConnPtr conn, const Request& req,
                                  std::shared_ptr<Body> body) {
  if (Error e = internal::CheckHeader(req.header)) {
    conn->Close();
    return e;
  }
  auto ex = std::make_shared<internal::Exchange>();
  ex->conn = std::move(conn);
  ex->ctx = ctx;
  ex->stopWatch = runtime::AfterFunc(ctx, [c = ex->conn] { c->Close(); });
  ClientOptions opts;
  auto resp = body ? internal::RoundTrip1Streaming(ex, req, opts, std::move(body))
                   : internal::RoundTrip1(ex, req, opts);
  if (!resp) {
    ex->Close();
    return ex->Translate(resp.error());
  }
  return resp;
}

}  // namespace zantor::platform::http
