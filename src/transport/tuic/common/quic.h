// The one way the engine's QUIC-based adapters dial their server: the
// engine dialer resolves and races addresses as for any server, and only
// its last step, the connection to one address, becomes a UDP socket from
// the adapter's packet dialer with a QUIC handshake on it. Beside it, the
// choice of a connection's congestion controller by name.
//
// Every QUIC-based type uses it, not TUIC alone: TUIC, Hysteria, Hysteria2,
// MASQUE, XHTTP's HTTP/3 mode, TrustTunnel's QUIC lanes and Kestrav's QUIC
// carriers all dial here. It sits under transport/tuic because TUIC was the
// first of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/dialer/dialer.h"
#include "platform/quic/connection.h"
#include "runtime/context.h"

namespace zantor::transport::tuic::common {

using platform::net::AddrPort;
using platform::net::PacketConnPtr;

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual runtime::Result<PacketConnPtr> ListenPacket(const runtime::Context& ctx, std::string_view network,
                                                      std::string_view address, const AddrPort& remote) = 0;
};

struct DialQuicResult {
  PacketConnPtr packetConn;
  std::shared_ptr<platform::quic::Connection> conn;
};

// Dials address ("host:port") through the engine dialer built from
// options. With early set the caller accepts a connection that can only
// carry early data yet: when config.tls holds a ticket that allows 0-RTT,
// the connection is handed back before the handshake completes (wait for
// it with WaitHandshake before reading its TLS state). A failed dial
// leaves no socket open.
runtime::Result<DialQuicResult> DialQuic(const runtime::Context& ctx, std::string_view address,
                                         const std::vector<component::dialer::Option>& options,
                                         std::shared_ptr<PacketDialer> packetDialer, platform::quic::Config config,
                                         bool early);

// The engine's controller a name stands for ("cubic", "new_reno",
// "zad_ezed_o1", "bbr", "ved_odor_o2"), or null for a name that names none
// (the transport's own NewReno stays).
platform::quic::SendAlgorithmPtr NewCongestionController(std::string_view name, int cwnd,
                                                         std::string_view bbrProfile, size_t packetSize);
// Installs the named controller on conn (no change for an unknown name).
void SetCongestionController(platform::quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbrProfile);

}  // namespace zantor::transport::tuic::common
