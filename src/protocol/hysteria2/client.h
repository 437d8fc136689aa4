// The Hysteria2 client: at most one live QUIC connection to the server,
// dialled on the first stream or UDP session and again after it has ended,
// authenticated with one HTTP/3 request, then carrying TCP streams on raw
// bidirectional streams and UDP sessions in QUIC datagrams.
//
// The seams an adapter fills, each small so other QUIC-based protocols can
// share them: the QUIC dial (QuicDialFunc, the adapter's DialQuic), the
// packet dialer the dial opens its UDP socket with (wrapped here in the
// obfuscation layer), the congestion controller (Brutal of our own, or the
// adapter's BBR through SetCongestionControllerFunc), and PathDialFunc: a
// caller that has already prepared a socket and found the address to send to
// (a rendezvous with hole punching) hands both over through it, and the
// client dials QUIC over exactly that socket.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/quic/connection.h"
#include "platform/socksaddr/socksaddr.h"
#include "runtime/context.h"
#include "transport/tuic/common/quic.h"

namespace zantor::protocol::hysteria2 {

namespace net = platform::net;
using runtime::Context;
using runtime::Error;
using runtime::Result;
using Bytes = std::vector<uint8_t>;
using QuicConnPtr = std::shared_ptr<platform::quic::Connection>;
using transport::tuic::common::DialQuicResult;
using transport::tuic::common::PacketDialer;
using platform::socksaddr::Destination;

// The error of an operation this client does not offer in its state
// (UDP switched off, write deadlines on a UDP session).
extern const Error ErrInvalidArgument;  // "invalid argument"
// The default and the bounds of the UDP message size.
inline constexpr int kDefaultUDPMTU = 1197;
inline constexpr size_t kMaxUDPPayload = 4096;

// Dials the QUIC connection to address ("host:port") over a socket from
// packetDialer. early: the caller accepts a connection still in 0-RTT.
using QuicDialFunc = std::function<Result<DialQuicResult>(const Context& ctx, std::string_view address,
                                                          std::shared_ptr<PacketDialer> packetDialer,
                                                          platform::quic::Config config, bool early)>;
// Installs the controller the server asked for with "auto" (the adapter's
// BBR).
using SetCongestionControllerFunc = std::function<void(platform::quic::Connection&)>;

// A path prepared before the dial: the socket to run QUIC on (the client
// owns it from then on) and the server address to send to.
struct PreparedPath {
  net::PacketConnPtr conn;
  net::AddrPort remote;
};
// Called once per new connection, in place of the packet dialer and the
// server address.
using PathDialFunc = std::function<Result<PreparedPath>(const Context& ctx)>;

struct ClientOptions {
  QuicDialFunc quicDialer;
  std::shared_ptr<PacketDialer> packetDialer;
  bool brutalDebug = false;
  Destination serverAddress;
  std::vector<uint16_t> serverPorts;  // port hopping; empty: off
  runtime::Duration hopInterval{}, hopIntervalMax{};  // hopInterval 0: no hop loop
  uint64_t sendBPS = 0;
  uint64_t receiveBPS = 0;
  std::string salamanderPassword;
  std::string geckoPassword;
  int geckoMinPacketSize = 0, geckoMaxPacketSize = 0;
  std::string password;
  platform::quic::Config quicConfig;  // its tls member is the TLS configuration
  bool udpDisabled = false;
  PathDialFunc pathDialer;
  SetCongestionControllerFunc setBBRCongestion;
  int udpMTU = kDefaultUDPMTU;
};

class udpPacketConn;
class clientQUICConnection;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();

  // A stream to destination; nothing is sent until the first Write.
  Result<net::ConnPtr> DialConn(const Context& ctx, const Destination& destination);
  // A UDP session on the current connection.
  Result<net::PacketConnPtr> ListenPacket(const Context& ctx);
  // Closes the current connection; every later request fails with err.
  void CloseWithError(const Error& err);

  const ClientOptions& Options() const { return opts_; }
  // The current connection (for tests).
  QuicConnPtr CurrentConn();
  // The next hop delay (between hopInterval and hopIntervalMax).
  runtime::Duration NextHopInterval() const;
  // How many QUIC connections have been dialled and authenticated (for tests).
  uint64_t Connections() const { return connections_.load(); }

 private:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  Result<std::shared_ptr<clientQUICConnection>> offer(const Context& ctx);
  Result<std::shared_ptr<clientQUICConnection>> offerNew(const Context& ctx);
  Result<std::shared_ptr<clientQUICConnection>> authenticateAndWrap(const Context& ctx,
                                                                    std::shared_ptr<PacketDialer> dialer,
                                                                    const std::string& address);
  void startHopLoop(const std::shared_ptr<clientQUICConnection>& c);

  ClientOptions opts_;
  std::mutex connAccess_;
  Error connErr_;
  std::shared_ptr<clientQUICConnection> conn_;
  std::atomic<uint64_t> connections_{0};
};

// Checks the UDP message size: room for data behind the longest header, and
// at most 255 fragments for the largest payload.
Error CheckUDPMTU(int mtu);

}  // namespace zantor::protocol::hysteria2
