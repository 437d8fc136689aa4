// The Beast side of HTTP/1.1, shared by the one-request client and the
// pooled transport: a synchronous stream adapter on our Conn, the request
// as Beast writes it, and the response header read past 1xx answers. Only
// the two HTTP/1.1 units include it, so Beast stays out of the rest of the
// build.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/internal.h"

namespace zantor::platform::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast's synchronous stream concept over a Conn. Our end of stream must be
// asio's eof, or bodies that run to the close of the connection fail; other
// errors are kept so the caller sees the connection's own error. It counts
// what it has read, so a failed exchange can tell whether any answer came.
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
      bytesRead += r.n;
      return r.n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    return read_some(buffers, ec);
  }

  // Beast hands over a request as a dozen small buffers (method, target,
  // each field, the body). Each one written alone would leave as its own
  // segment or TLS record, and a relay that keeps Nagle's algorithm on
  // would hold the later ones for a delayed acknowledgement: the pieces are
  // gathered and leave in one write.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    auto first = asio::buffer_sequence_begin(buffers), last = asio::buffer_sequence_end(buffers);
    size_t total = asio::buffer_size(buffers), pieces = 0;
    std::span<const uint8_t> out;
    for (auto it = first; it != last; ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (++pieces == 1) out = {static_cast<const uint8_t*>(b.data()), b.size()};
    }
    if (pieces == 0) return 0;
    if (pieces > 1) {
      gather_.resize(total);
      asio::buffer_copy(asio::buffer(gather_), buffers);
      out = gather_;
    }
    auto r = conn_->Write(out);
    if (pieces > 1) gather_.clear();
    if (r.err) {
      err = r.err;
      ec = asio::error::connection_aborted;
    }
    return r.n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }

  // A read from the connection itself, past Beast's buffer: a body of known
  // framing goes straight into the caller's storage.
  runtime::IoResult ReadDirect(std::span<uint8_t> p) {
    auto r = conn_->Read(p);
    bytesRead += r.n;
    return r;
  }

  Error err;  // the connection's error behind the last failed call
  size_t bytesRead = 0;

 private:
  net::ConnPtr conn_;
  std::vector<uint8_t> gather_;
};

// A response parser that holds the status line and only the header fields
// keep accepts (every field when keep is empty): a head may carry a
// megabyte of tiny fields, and each one held costs many times its bytes.
// The body goes into the caller's buffer (body.data, body.size), as with
// Beast's buffer body; trailer fields are kept apart (at most
// kMaxTrailerFields of them; the read buffer bounds their bytes).
class Parser final : public bhttp::basic_parser<false> {
 public:
  explicit Parser(KeepHeaderFunc keep = {}) : keep_(std::move(keep)) {}

  struct {
    void* data = nullptr;
    size_t size = 0;
  } body;

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  int version() const { return version_; }  // 10 or 11
  Header& header() { return header_; }
  Header& trailers() { return trailers_; }
  static constexpr size_t kMaxTrailerFields = 64;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;  // a response parser sees no request line
  }
  void on_response_impl(int code, beast::string_view reason, int version, beast::error_code&) override {
    status_ = code;
    reason_.assign(reason.data(), reason.size());
    version_ = version;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    if (headerDone_) {
      if (trailers_.Size() < kMaxTrailerFields) trailers_.Add(CanonicalHeaderKey(n), std::string(v));
      return;
    }
    if (keep_ && !keep_(n, v)) return;
    header_.Add(std::string(n), std::string(v));
  }
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view b, beast::error_code& ec) override { return put(b, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code& ec) override {
    return put(b, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t put(beast::string_view b, beast::error_code& ec) {
    if (!body.data) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(b.size(), body.size);
    std::memcpy(body.data, b.data(), n);
    body.data = static_cast<char*>(body.data) + n;
    body.size -= n;
    if (n < b.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  KeepHeaderFunc keep_;
  int status_ = 0;
  std::string reason_;
  int version_ = 11;
  Header header_;
  Header trailers_;
  bool headerDone_ = false;
};

// The error behind a failed Beast call: the connection's own when it had
// one (taken, so the next call starts clean), else Beast's in our terms.
inline Error FromBeast(ConnStream& stream, const beast::error_code& ec, std::string_view op) {
  if (stream.err) {
    Error e = stream.err;
    stream.err = {};
    return e;
  }
  if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream) {
    return runtime::ErrUnexpectedEOF;
  }
  // Only a chunk-size line or a trailer can fill a bounded read buffer (a
  // header section meets its own limit first).
  if (ec == bhttp::error::buffer_overflow) {
    return Error::New(std::string("net/http: ") + std::string(op) + ": chunked encoding line too long");
  }
  return Error::New(std::string("net/http: ") + std::string(op) + ": " + ec.message());
}

// True when a response head that Beast refused for its Content-Length
// declares, in plain digits, a length beyond 64 bits: a body that large is
// over any limit, so the caller hears ErrBodyTooLarge rather than a
// malformed response. The read buffer still holds the refused head from the
// field that failed on (the lines before it are consumed).
inline bool DeclaresLengthBeyond64Bits(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.data().size());
  data = data.substr(0, data.find("\r\n\r\n"));
  static constexpr std::string_view kName = "content-length:";
  for (size_t start = 0; start <= data.size();) {
    size_t eol = data.find("\r\n", start);
    std::string_view line = data.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    start = eol == std::string_view::npos ? data.size() + 1 : eol + 2;
    if (line.size() < kName.size() || !beast::iequals(line.substr(0, kName.size()), kName)) continue;
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) continue;
    value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
    if (value.size() > 20 || (value.size() == 20 && value > "18446744073709551615")) return true;
  }
  return false;
}

// The request as Beast writes it. The client owns framing and the
// connection's life, so the caller's Host, Content-Length,
// Transfer-Encoding and Connection fields are not copied (a Host field
// replaces the URL's host); close asks for "Connection: close".
inline bhttp::request<bhttp::string_body> BeastRequest(const Request& req, bool close) {
  bhttp::request<bhttp::string_body> r;
  bhttp::verb v = bhttp::string_to_verb(req.method);
  if (v == bhttp::verb::unknown) {
    r.method_string(req.method);
  } else {
    r.method(v);
  }
  r.target(req.url.RequestURI());
  r.version(11);
  r.set(bhttp::field::host, req.header.Has("Host") ? req.header.Get("Host") : HostHeader(req.url));
  for (const auto& [name, value] : req.header.Fields()) {
    if (beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) {
      continue;
    }
    r.insert(name, value);
  }
  if (close) r.set(bhttp::field::connection, "close");
  if (req.hasBody || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
      req.method == "PATCH") {
    r.body() = req.body;
    r.content_length(req.body.size());
  }
  return r;
}

// Reads the response header into a fresh parser, skipping the 1xx answers
// (other than 101) that come before the real one. The body is streamed; its
// limit is the reader's business.
inline beast::error_code ReadFinalHeader(ConnStream& stream, beast::flat_buffer& buffer,
                                         std::optional<Parser>& parser, size_t maxHeaderBytes,
                                         const Request& req, const KeepHeaderFunc& keep = {}) {
  beast::error_code ec;
  for (;;) {
    parser.emplace(keep);
    parser->header_limit(static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
    parser->body_limit(boost::none);
    if (req.method == "HEAD") parser->skip(true);
    bhttp::read_header(stream, buffer, *parser, ec);
    if (ec) return ec;
    int code = parser->status();
    if (code >= 100 && code < 200 && code != 101) continue;
    return ec;
  }
}

// The response described by a parsed header (its body is the caller's).
inline Response ResponseOf(Parser& parser, const Request& req) {
  Response resp;
  resp.statusCode = parser.status();
  resp.status = parser.reason();
  resp.proto = parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  resp.header = std::move(parser.header());
  if (auto cl = parser.content_length()) resp.contentLength = *cl;
  if (req.method == "HEAD" || resp.statusCode == 204 || resp.statusCode == 304) resp.contentLength.reset();
  return resp;
}

}  // namespace zantor::platform::http::internal
