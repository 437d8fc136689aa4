// The TrustTunnel client: every proxied TCP connection is one HTTP CONNECT
// to the server, over HTTP/2 on TLS or over HTTP/3 on QUIC; the request body
// is the client-to-server stream and the response body the other way. UDP
// rides one CONNECT to the pseudo-host "_udp2" (udp.h), and an optional
// health check sends a CONNECT to "_check" once the client has been quiet
// for 7 seconds.
//
// A Client keeps its own connections to the server (its lane); a PoolClient
// keeps an ordered list of Clients and picks one per tunnel by how many
// tunnels each has open.
//
// Dial returns before the server has answered: bytes written at once go out
// on the request stream, and every failure of the tunnel (dial, TLS, QUIC,
// a status other than 200, no answer within 5 seconds) comes back from the
// first Read or Write.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/dialer/dialer.h"
#include "component/tls/stream.h"
#include "constant/constant.h"
#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/timer.h"
#include "transport/tuic/common/quic.h"

namespace zantor::transport::trusttunnel {

using runtime::Context;
using runtime::Error;
using runtime::Result;

struct ClientOptions {
  constant::DialerPtr Dialer;
  // The HTTP/3 lane's socket source and the dialer options it hands to
  // DialQuic.
  std::shared_ptr<tuic::common::PacketDialer> PacketDialer;
  std::function<std::vector<component::dialer::Option>()> DialOptions;
  std::string Server;  // "host:port", an IPv6 literal in brackets
  std::string Username, Password;
  component::tls::TLSConfig TLSConfig;
  bool QUIC = false;
  std::string QUICCongestionControl;
  int QUICCwnd = 0;
  std::string QUICBBRProfile;
  bool HealthCheck = false;
  int MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
};

// The User-Agent of stream tunnels.
extern const std::string kUserAgent;
// How long a tunnel waits for the server's answer, and the quiet time
// before a health check.
inline constexpr runtime::Duration kHeadTimeout = std::chrono::seconds(5);
inline constexpr runtime::Duration kHealthInterval = std::chrono::seconds(7);

namespace internal {
class lane;
}

class Client : public std::enable_shared_from_this<Client> {
 public:
  // No network activity; fails on an ALPN list without the lane's protocol.
  static Result<std::shared_ptr<Client>> New(const Context& ctx, ClientOptions options);
  ~Client();

  // A tunnel to "host:port".
  Result<platform::net::ConnPtr> Dial(const Context& ctx, const std::string& address);
  // The UDP tunnel (udp.h).
  Result<platform::net::PacketConnPtr> ListenPacket(const Context& ctx);
  // One "_check" CONNECT; re-arms the health timer whatever the outcome.
  Error HealthCheck(const Context& ctx);
  Error Close();

  // Tunnels of this client that are open.
  int64_t Count() const { return count_.load(); }
  const std::string& Auth() const { return auth_; }

 private:
  friend class tunnel;
  Client() = default;
  Result<std::shared_ptr<class tunnel>> roundTrip(const std::string& host, const std::string& userAgent);
  void start();
  void resetHealthCheckTimer();
  void healthFired();

  Context ctx_;
  std::string server_;
  std::string auth_;
  std::shared_ptr<internal::lane> roundTripper_;
  std::once_flag startOnce_;
  bool healthCheck_ = false;
  std::mutex healthMu_;
  runtime::TimerPtr healthCheckTimer_;
  bool closed_ = false;
  std::atomic<int64_t> count_{0};
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  // Builds the first client at once, so option errors surface here.
  static Result<std::shared_ptr<PoolClient>> New(const Context& ctx, ClientOptions options);

  Result<platform::net::ConnPtr> Dial(const Context& ctx, const std::string& address);
  Result<platform::net::PacketConnPtr> ListenPacket(const Context& ctx);
  // Closes every client and empties the list.
  Error Close();

  // The effective limits and the clients, for the tests.
  int MaxConnections() const { return maxConnections_; }
  int MinStreams() const { return minStreams_; }
  int MaxStreams() const { return maxStreams_; }
  std::vector<ClientPtr> Clients();

 private:
  Result<ClientPtr> getClient();
  Result<ClientPtr> newTransportLocked();

  std::mutex mutex_;
  int maxConnections_ = 0, minStreams_ = 0, maxStreams_ = 0;
  Context ctx_;
  ClientOptions options_;
  std::vector<ClientPtr> clients_;
};

}  // namespace zantor::transport::trusttunnel
