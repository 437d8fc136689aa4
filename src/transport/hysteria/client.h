// The Hysteria (version 1) client: at most one QUIC connection to the
// server, dialled on the first stream or UDP session and again after it has
// failed, opened with a hello on a control stream (the server grants the
// rate the client may send at), then carrying each TCP connection on a
// bidirectional stream and each UDP session's packets in QUIC datagrams.
//
// The client opens no socket itself: every dial hands it a packet dialer,
// and it builds the socket layer its protocol setting asks for on top
// (plain, XPlus-obfuscated, port-hopping, or with the video-call header)
// and dials QUIC over it through the adapter's QUIC dial.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/quic/connection.h"
#include "runtime/context.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/tuic/common/quic.h"

namespace zantor::transport::hysteria {

namespace net = platform::net;
using runtime::Context;
using runtime::Error;
using runtime::Result;
using Bytes = std::vector<uint8_t>;
using QuicConnPtr = std::shared_ptr<platform::quic::Connection>;
using transport::tuic::common::DialQuicResult;
using transport::tuic::common::PacketDialer;

inline constexpr size_t kUDPSessionQueue = 1024;
inline constexpr runtime::Duration kDefaultHopInterval = std::chrono::seconds(10);

// Dials QUIC to address ("host:port") over a socket from packetDialer.
using QuicDialFunc = std::function<Result<DialQuicResult>(const Context& ctx, std::string_view address,
                                                          std::shared_ptr<PacketDialer> packetDialer,
                                                          platform::quic::Config config)>;
// The congestion controller for the rate (bytes per second) the server
// granted.
using CongestionFactory = std::function<platform::quic::SendAlgorithmPtr(uint64_t bps)>;

struct ClientOptions {
  QuicDialFunc quicDialer;
  std::string serverAddr;   // "host:port"
  std::string serverPorts;  // port list for hopping; empty: none
  std::string protocol;     // "udp" (or empty), "wechat-video", "faketcp"
  uint64_t sendBPS = 0;
  uint64_t recvBPS = 0;
  Bytes auth;
  CongestionFactory congestionFactory;
  obfs::ObfuscatorPtr obfuscator;
  platform::quic::Config quicConfig;  // its tls member is the TLS configuration
  runtime::Duration hopInterval = kDefaultHopInterval;
  bool fastOpen = false;
};

struct hyConnection;

class Client {
 public:
  // Checks the protocol setting; connects on the first dial.
  static Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();

  Result<net::ConnPtr> DialTCP(const Context& ctx, const std::string& host, uint16_t port,
                               std::shared_ptr<PacketDialer> packetDialer);
  Result<net::PacketConnPtr> DialUDP(const Context& ctx, std::shared_ptr<PacketDialer> packetDialer);
  // Closes the connection for good: every later dial fails with "closed".
  Error Close();

  const ClientOptions& Options() const { return opts_; }
  // The current QUIC connection (for tests).
  QuicConnPtr CurrentConn();
  // How many connections completed their hello (for tests).
  uint64_t Connections() const { return connections_.load(); }

  // Builds the socket layer over packetDialer and dials QUIC over it.
  Result<DialQuicResult> QUICDial(const Context& ctx, std::shared_ptr<PacketDialer> packetDialer);

 private:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  struct opened {
    std::shared_ptr<hyConnection> conn;
    platform::quic::StreamPtr stream;
  };
  Result<opened> openStreamWithReconnect(const Context& ctx, const std::shared_ptr<PacketDialer>& pd);
  Error connectToServer(const Context& ctx, const std::shared_ptr<PacketDialer>& pd);

  ClientOptions opts_;
  std::mutex reconnectMutex_;
  std::shared_ptr<hyConnection> quicSession_;
  bool closed_ = false;
  std::atomic<uint64_t> connections_{0};
};

}  // namespace zantor::transport::hysteria
