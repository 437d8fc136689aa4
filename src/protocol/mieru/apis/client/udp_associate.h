// UDP through a Mieru session opened with the UDP-association command: the
// tunnel frames packets on the session stream (00, length, packet, FF) and
// the wrapper puts a SOCKS5-style UDP header with the peer's address in
// front of each packet.
#pragma once

#include <mutex>

#include "platform/bufio/forward.h"
#include "platform/net/conn.h"

namespace zantor::protocol::mieru::apis::client {

namespace net = platform::net;

class PacketOverStreamTunnel final : public platform::bufio::StreamPacketConn<> {
 public:
  explicit PacketOverStreamTunnel(net::ConnPtr conn) : StreamPacketConn(std::move(conn)) {}
  runtime::IoResult Write(std::span<const uint8_t> p);
  runtime::IoResult Read(std::span<uint8_t> p);
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override { return Write(p); }

 private:
  std::mutex readMu_;  // one frame at a time
};

class UDPAssociateWrapper final
    : public platform::bufio::ForwardingPacketConn<net::PacketConn, PacketOverStreamTunnel> {
 public:
  explicit UDPAssociateWrapper(std::shared_ptr<PacketOverStreamTunnel> inner)
      : ForwardingPacketConn(std::move(inner)) {}
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
};

}  // namespace zantor::protocol::mieru::apis::client
