// Packet addresses: datagrams for many destinations over one UDP stream
// that was opened to a fixed placeholder domain; each datagram carries its
// destination (or source) in front: family (1 IPv4, 2 IPv6), address, port.
#pragma once

#include <string_view>

#include "platform/bufio/conn.h"
#include "platform/net/conn.h"

namespace zantor::protocol::vmess::packetaddr {

// The placeholder domain the stream is opened to; servers of this encoding
// recognise it.
inline constexpr std::string_view SeqPacketMagicAddress = "sp.packet-addr.v2fly.arpa";

extern const runtime::Error ErrFqdnUnsupported;  // "packetaddr: fqdn unsupported"

class PacketConn final : public platform::net::PacketConn, public platform::bufio::WithUpstream {
 public:
  PacketConn(platform::net::PacketConnPtr inner, platform::net::Addr bindAddr)
      : inner_(std::move(inner)), bindAddr_(std::move(bindAddr)) {}

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  // Reports the payload's length on success.
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;
  runtime::Error Close() override { return inner_->Close(); }
  platform::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  platform::net::Addr RemoteAddr() const { return bindAddr_; }
  runtime::Error SetDeadline(runtime::TimePoint t) override { return inner_->SetDeadline(t); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  platform::bufio::Layer Upstream() const override { return platform::bufio::Layer(inner_); }
  static constexpr size_t FrontHeadroom = 19;

 private:
  platform::net::PacketConnPtr inner_;
  platform::net::Addr bindAddr_;
};

}  // namespace zantor::protocol::vmess::packetaddr
