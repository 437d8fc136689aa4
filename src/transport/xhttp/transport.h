// The HTTP round-trippers one XHTTP side sends its requests with, chosen by
// the adapter's ALPN list: HTTP/1.1, HTTP/2 (prior knowledge over whatever
// the adapter's TLS layer returns, so h2c when TLS is off), or HTTP/3. The
// adapter supplies the dial and the TLS layer (for HTTP/3 its QUIC dial); the
// round-tripper owns its connections.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/httputils/httputils.h"
#include "platform/http/http.h"
#include "platform/net/conn.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "transport/xhttp/request.h"

namespace zantor::platform::quic {
class Connection;
}

namespace zantor::transport::xhttp {

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK"
  std::shared_ptr<platform::http::Body> body;
};

// What sends a side's requests. The round-trippers made here also offer
// the closing abilities of common/httputils (closing their idle
// connections, and closing for good), which CloseTransport finds.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req (its body stream, when set, is read by a task of the
  // round-tripper until it ends) and reads the response header. Ending ctx
  // aborts the exchange, body included. When ctx carries a client trace,
  // its event for an obtained connection is raised before the answer is
  // awaited.
  virtual Result<Response> RoundTrip(const runtime::Context& ctx, const Request& req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;
using TransportMaker = std::function<RoundTripperPtr()>;

// Closes what t offers to close (common/httputils' CloseTransport).
inline void CloseTransport(const RoundTripperPtr& t) {
  common::httputils::CloseTransport(t.get());
}

// What the HTTP/3 transport asks of the QUIC connections it dials.
struct QUICSettings {
  runtime::Duration keepAlive{0};  // zero: no keep-alive
  runtime::Duration idleTimeout{0};
  uint64_t maxIncomingStreams = 0;  // bidirectional streams the server may open
};

using DialRawFunc = std::function<Result<platform::net::ConnPtr>(const runtime::Context&)>;
using WrapTLSFunc =
    std::function<Result<platform::net::ConnPtr>(const runtime::Context&, platform::net::ConnPtr, bool http2)>;
// The adapter's QUIC dial for HTTP/3: its server, its TLS settings with ALPN
// "h3", and these settings.
using DialQUICFunc = std::function<Result<std::shared_ptr<platform::quic::Connection>>(
    const runtime::Context&, const QUICSettings&)>;

inline constexpr auto kIdleConnTimeout = std::chrono::seconds(300);
inline constexpr auto kDefaultH2PingInterval = std::chrono::seconds(45);
inline constexpr auto kDefaultQUICKeepAlive = std::chrono::seconds(10);

// ["h3"]: HTTP/3; ["http/1.1"]: HTTP/1.1; anything else: HTTP/2.
// keepAlive 0: the kind's default; negative: no keep-alive pings.
RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             const std::vector<std::string>& alpn, runtime::Duration keepAlive);

// The kind NewTransport chose ("h1", "h2", "h3"), for the tests.
std::string TransportKind(const RoundTripperPtr& t);

}  // namespace zantor::transport::xhttp
