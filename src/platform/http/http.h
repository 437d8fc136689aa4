// The HTTP client the fetch runs on: one request per connection over a
// replaceable dial function, HTTP/1.1 (Boost.Beast) or, when offered and
// chosen by ALPN, HTTP/2 (nghttp2). It follows no redirects, keeps no
// connection alive, adds no header the caller did not ask for beyond the
// protocol's own (Host, Content-Length, Connection: close), and streams the
// response body. The whole exchange, body included, ends with its context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "platform/url/url.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::platform::http {

using runtime::Error;
using runtime::Result;

// Header fields in the order given; names compare without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  size_t Size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// An HTTP token (RFC 9110 field name); values may hold no control character
// other than a horizontal tab.
bool ValidHeaderFieldName(std::string_view name);
bool ValidHeaderFieldValue(std::string_view value);
// The bytes a request target (a path with its query) may carry on the
// request line, or in HTTP/2's ":path": visible ASCII only. A blank would
// end the target, a line break the request, and a byte past ASCII is no
// URL character (it must be percent-encoded). The empty text passes:
// callers that send it as "/" say so.
bool ValidRequestTarget(std::string_view target);
// "content-type" -> "Content-Type"; a name that is not a token is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  std::string method = "GET";
  url::URL url;
  Header header;
  std::string body;
  bool hasBody = false;  // send Content-Length (also 0) for an empty body
};

// A response body: read it, then Close it (also when not read to its end).
class Body : public runtime::Reader {
 public:
  virtual Error Close() = 0;
  // The trailer fields that followed the body (HTTP/1.1 chunked or
  // HTTP/2), once Read has returned ErrEOF; empty before that.
  virtual Header Trailers() { return {}; }
};

struct Response {
  int statusCode = 0;
  std::string status;  // the reason phrase (HTTP/1.1 only)
  std::string proto;   // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  Header header;
  std::optional<uint64_t> contentLength;  // when declared
  std::shared_ptr<Body> body;             // never null
};

// Dials the server: network "tcp", address "host:port".
using DialFunc = std::function<Result<net::ConnPtr>(const runtime::Context&, const std::string& network,
                                                    const std::string& address)>;

// Which response header fields a response keeps (name and value as
// received); called once per field, in order, so it may count what it has
// kept. Fields it refuses cost no memory.
using KeepHeaderFunc = std::function<bool(std::string_view name, std::string_view value)>;

struct ClientOptions {
  DialFunc dial;  // required
  // For https; its server name is filled from the URL when empty, and its
  // ALPN offers are set by the client.
  std::shared_ptr<const tls::Config> tlsConfig;
  // Offer "h2" before "http/1.1" over TLS and speak HTTP/2 when chosen.
  bool enableHTTP2 = false;
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // Largest response header section accepted.
  size_t maxHeaderBytes = 1 << 20;
  // The response header fields kept (all when empty).
  KeepHeaderFunc keepHeader;
};

class Client {
 public:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  // Sends req and reads the response header. The body stays readable until
  // it is closed or ctx ends; ending ctx closes the connection.
  Result<Response> Do(const runtime::Context& ctx, const Request& req) const;

 private:
  ClientOptions opts_;
};

// The body read whole, up to limit bytes. A declared length above limit
// fails before reading; a body longer than limit fails once limit + 1 bytes
// have arrived. Both give ErrBodyTooLarge; read errors are returned as they
// are. The body is not closed.
extern const Error ErrBodyTooLarge;  // "http: response body too large"
Result<std::string> ReadBody(Response& resp, uint64_t limit);

}  // namespace zantor::platform::http
