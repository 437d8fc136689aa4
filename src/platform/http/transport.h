// A pooled HTTP transport for clients that talk to one upstream again and
// again (the DNS-over-HTTPS client): HTTP/1.1 connections are kept alive and
// reused, and an HTTP/2 connection carries several requests at once, each on
// its own stream. Connections are opened with the replaceable dial function;
// https runs TLS with the configured ALPN list, and the server's choice of
// "h2" switches the connection to HTTP/2.
//
// Limits: at most maxConnsPerHost connections per host (dialing, busy and
// idle together; further requests wait for one), at most maxIdleConns idle
// HTTP/1.1 connections in all and maxIdleConnsPerHost per host, and idle
// connections (HTTP/2 ones without an open stream included) are closed after
// idleConnTimeout. An HTTP/2 connection that has received no frame for
// readIdleTimeout is sent a PING; without an answer within pingTimeout it
// is closed.
//
// A request that fails on a reused connection before any byte of its answer
// arrived (the server closed an idle connection, say) is sent again on
// another connection, for methods that may be repeated.
#pragma once

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/h2.h"
#include "platform/http/http.h"
#include "runtime/clock.h"

namespace zantor::platform::http {

struct TransportOptions {
  DialFunc dial;  // required
  // For https. Its server name is filled from the URL when empty. Its ALPN
  // list is offered as it stands; when it is empty, "h2" (with
  // forceAttemptHTTP2) and "http/1.1" are offered.
  std::shared_ptr<const tls::Config> tlsConfig;
  // For https, when set: makes the finished TLS connection (one prepared
  // ahead of need, say) in place of dial and the handshake with tlsConfig.
  std::function<Result<std::shared_ptr<tls::Conn>>(const runtime::Context&, const std::string& address)> dialTLS;
  // Speak HTTP/2 when the server chooses "h2" in the TLS handshake.
  bool forceAttemptHTTP2 = false;
  size_t maxIdleConns = 2;                                        // 0: no limit
  size_t maxIdleConnsPerHost = 2;                                 // 0: 2
  size_t maxConnsPerHost = 2;                                     // 0: no limit
  runtime::Duration idleConnTimeout = std::chrono::seconds(300);  // zero: never
  runtime::Duration readIdleTimeout{0};                           // zero: no health pings
  runtime::Duration pingTimeout = std::chrono::seconds(15);
  runtime::Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // From the request's end on the wire to the answer's header; past it the
  // exchange fails with ErrResponseHeaderTimeout. Zero: no limit.
  runtime::Duration responseHeaderTimeout{0};
  size_t maxHeaderBytes = 1 << 20;
};

// "net/http: timeout awaiting response headers".
extern const Error ErrResponseHeaderTimeout;

namespace internal {
class h1Conn;
class h2Conn;
struct attemptResult;
}  // namespace internal

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> New(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends req and reads the response header. The body stays readable until
  // it is closed or ctx ends; reading it to its end (or closing it once it
  // was read) hands the connection back for reuse.
  Result<Response> RoundTrip(const runtime::Context& ctx, const Request& req);

  // Closes every idle connection (HTTP/2 ones without an open stream too).
  void CloseIdleConnections();
  // Closes every HTTP/2 connection, idle or busy; requests on them fail.
  void CloseHTTP2Connections();

  struct Stats {
    size_t dials = 0;      // connections dialed so far
    size_t open = 0;       // live connections (dialing and busy included)
    size_t idleHTTP1 = 0;  // idle HTTP/1.1 connections
    size_t http2 = 0;      // live HTTP/2 connections
  };
  Stats GetStats();

  const TransportOptions& Options() const { return opts_; }

 private:
  friend class internal::h1Conn;
  friend class internal::h2Conn;
  struct hostState {
    size_t conns = 0;                                     // dialing, busy, idle and HTTP/2 together
    std::vector<std::shared_ptr<internal::h1Conn>> idle;  // oldest first
    std::vector<std::shared_ptr<internal::h2Conn>> h2;
  };
  explicit Transport(TransportOptions opts) : opts_(std::move(opts)) {}
  internal::attemptResult roundTripOnce(const runtime::Context& ctx, const Request& req,
                                        const std::string& key);
  Result<net::ConnPtr> dialConn(const runtime::Context& ctx, const url::URL& u, bool& h2);

  // Hands an HTTP/1.1 connection back after a complete exchange; it is
  // kept idle or closed when the limits say so.
  void putIdle(const std::shared_ptr<internal::h1Conn>& c);
  // A connection of key has gone (closed or failed to dial).
  void connGone(const std::string& key);
  void h2Gone(const std::string& key, const internal::h2Conn* c);
  void idleExpired(const std::shared_ptr<internal::h1Conn>& c);
  // Wakes requests waiting for a connection.
  void wake();

  TransportOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, hostState> hosts_;
  std::list<std::shared_ptr<internal::h1Conn>> idleLRU_;  // oldest first
  size_t dials_ = 0;
  bool closing_ = false;
  // Every HTTP/2 session started, so that none outlives the transport.
  H2SessionGroup h2Sessions_;
};

}  // namespace zantor::platform::http
