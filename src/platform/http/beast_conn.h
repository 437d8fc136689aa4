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
#include <optional>
#include <string>
#include <string_view>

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
  size_t bytesRead = 0;

 private:
  net::ConnPtr conn_;
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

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
                                         const Request& req) {
  beast::error_code ec;
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
    parser->body_limit(boost::none);
    if (req.method == "HEAD") parser->skip(true);
    bhttp::read_header(stream, buffer, *parser, ec);
    if (ec) return ec;
    int code = static_cast<int>(parser->get().result_int());
    if (code >= 100 && code < 200 && code != 101) continue;
    return ec;
  }
}

// The response described by a parsed header (its body is the caller's).
inline Response ResponseOf(const Parser& parser, const Request& req) {
  const auto& h = parser.get();
  Response resp;
  resp.statusCode = static_cast<int>(h.result_int());
  resp.status = std::string(h.reason());
  resp.proto = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : h) resp.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = parser.content_length()) resp.contentLength = *cl;
  if (req.method == "HEAD" || resp.statusCode == 204 || resp.statusCode == 304) resp.contentLength.reset();
  return resp;
}

}  // namespace zantor::platform::http::internal
