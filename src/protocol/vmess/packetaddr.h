// Packet addresses: datagrams for many destinations over one UDP stream
// that was opened to a fixed placeholder domain; each datagram carries its
// destination (or source) in front: family (1 IPv4, 2 IPv6), address, port.
#pragma once

#include <string_view>

#include "platform/bufio/conn.h"
#include "platform/bufio/forward.h"
#include "platform/net/conn.h"

namespace zantor::protocol::vmess::packetaddr {

// The placeholder domain the stream is opened to; servers of this encoding
// recognise it.
inline constexpr std::string_view SeqPacketMagicAddress = "sp.packet-addr.v2fly.arpa";

extern const runtime::Error ErrFqdnUnsupported;  // "packetaddr: fqdn unsupported"

class PacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  PacketConn(platform::net::PacketConnPtr inner, platform::net::Addr bindAddr)
      : ForwardingPacketConn(std::move(inner)), bindAddr_(std::move(bindAddr)) {}

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  // Reports the payload's length on success.
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;
  platform::net::Addr RemoteAddr() const { return bindAddr_; }
  static constexpr size_t FrontHeadroom = 19;

 private:
  platform::net::Addr bindAddr_;
};

}  // namespace zantor::protocol::vmess::packetaddr
