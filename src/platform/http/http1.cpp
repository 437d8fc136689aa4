// HTTP/1.1 on Boost.Beast for the one-request client, synchronous, over
// the stream adapter of beast_conn.h.
#include "platform/http/beast_conn.h"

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
  Body1(std::shared_ptr<Exchange> ex, std::unique_ptr<State> st) : ex_(std::move(ex)), st_(std::move(st)) {}
  ~Body1() override { ex_->Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    std::lock_guard lk(mu_);
    if (err_) return {0, err_};
    Parser& parser = *st_->parser;
    for (;;) {
      if (parser.is_done()) {
        err_ = runtime::ErrEOF;
        return {0, err_};
      }
      parser.get().body().data = p.data();
      parser.get().body().size = p.size();
      beast::error_code ec;
      bhttp::read_some(st_->stream, st_->buffer, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = p.size() - parser.get().body().size;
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

  ec = ReadFinalHeader(st->stream, st->buffer, st->parser, opts.maxHeaderBytes, req);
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

}  // namespace zantor::platform::http::internal
