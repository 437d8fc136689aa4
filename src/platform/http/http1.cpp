// HTTP/1.1 on Boost.Beast, synchronous, over a small stream adapter on our
// Conn. Beast stays in this file.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/internal.h"

namespace zantor::platform::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Beast's synchronous stream concept over a Conn. Our end of stream must be
// asio's eof, or bodies that run to the close of the connection fail; other
// errors are kept so the caller sees the connection's own error.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit ConnStream(net::ConnPtr c) : conn_(std::move(c)) {}
  executor_type get_executor() { return {}; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn_->Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (r.err) {
        if (runtime::Is(r.err, runtime::ErrEOF)) {
          ec = asio::error::eof;
        } else {
          err = r.err;
          ec = asio::error::connection_aborted;
        }
        return 0;
      }
      return r.n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    return read_some(buffers, ec);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn_->Write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
      total += r.n;
      if (r.err) {
        err = r.err;
        ec = asio::error::connection_aborted;
        return total;
      }
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }

  Error err;  // the connection's error behind the last failed call

 private:
  net::ConnPtr conn_;
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

struct State {
  // Beast sizes each read by the buffer's free room (512 bytes at least),
  // so the buffer starts large enough for whole TLS records.
  explicit State(net::ConnPtr c) : stream(std::move(c)) { buffer.reserve(64 * 1024); }
  ConnStream stream;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
};

Error fromBeast(State& st, const beast::error_code& ec, std::string_view op) {
  if (st.stream.err) {
    Error e = st.stream.err;
    st.stream.err = {};
    return e;
  }
  if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream) {
    return runtime::ErrUnexpectedEOF;
  }
  return Error::New(std::string("net/http: ") + std::string(op) + ": " + ec.message());
}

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
      if (ec) err_ = ex_->Translate(fromBeast(*st_, ec, "read body"));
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

bhttp::verb verbOf(const std::string& m) {
  return bhttp::string_to_verb(m);
}

}  // namespace

Result<Response> RoundTrip1(std::shared_ptr<Exchange> ex, const Request& req, const ClientOptions& opts) {
  auto st = std::make_unique<State>(ex->conn);

  bhttp::request<bhttp::string_body> r;
  bhttp::verb v = verbOf(req.method);
  if (v == bhttp::verb::unknown) {
    r.method_string(req.method);
  } else {
    r.method(v);
  }
  r.target(req.url.RequestURI());
  r.version(11);
  r.set(bhttp::field::host, req.header.Has("Host") ? req.header.Get("Host") : HostHeader(req.url));
  for (const auto& [name, value] : req.header.Fields()) {
    // The client owns framing and the connection's life.
    if (beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) {
      continue;
    }
    r.insert(name, value);
  }
  r.set(bhttp::field::connection, "close");
  bool sendsLength = req.hasBody || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                     req.method == "PATCH";
  if (sendsLength) {
    r.body() = req.body;
    r.content_length(req.body.size());
  }

  beast::error_code ec;
  bhttp::write(st->stream, r, ec);
  if (ec) return fromBeast(*st, ec, "write request");

  // 1xx answers other than 101 come before the real one; skip them.
  for (;;) {
    st->parser.emplace();
    st->parser->header_limit(static_cast<uint32_t>(std::min<size_t>(opts.maxHeaderBytes, UINT32_MAX)));
    // The body is streamed; its limit is the reader's business.
    st->parser->body_limit(boost::none);
    if (req.method == "HEAD") st->parser->skip(true);
    bhttp::read_header(st->stream, st->buffer, *st->parser, ec);
    if (ec) {
      if (ec == asio::error::eof && !st->stream.err)
        return Error::Wrap(runtime::ErrEOF, "net/http: server closed the connection");
      return fromBeast(*st, ec, "read response");
    }
    int code = static_cast<int>(st->parser->get().result_int());
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }

  const auto& h = st->parser->get();
  Response resp;
  resp.statusCode = static_cast<int>(h.result_int());
  resp.status = std::string(h.reason());
  resp.proto = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : h) resp.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = st->parser->content_length()) resp.contentLength = *cl;
  if (req.method == "HEAD" || resp.statusCode == 204 || resp.statusCode == 304) resp.contentLength.reset();
  resp.body = std::make_shared<Body1>(std::move(ex), std::move(st));
  return resp;
}

}  // namespace zantor::platform::http::internal
