// bindPacketConn: a packet connection used as a stream-style connection to
// one fixed remote address. Reads take one datagram from any source; writes
// send one datagram to the remote. The packet operations stay offered.
#pragma once

#include "common/net/conn.h"
#include "common/net/packet/packet.h"

namespace zantor::common::net {

class bindPacketConn final : public ExtendedConn, public packet::EnhancePacketConn, public WithUpstream {
 public:
  bindPacketConn(packet::EnhancePacketConnPtr pc, Addr rAddr)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)) {}

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override { return pc_->WriteTo(p, rAddr_); }
  Error ReadBuffer(platform::buf::Buffer& b) override { return platform::bufio::ReadBufferFrom(*this, b); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return platform::bufio::WriteBufferTo(*this, b); }
  Addr RemoteAddr() const override { return rAddr_; }
  // The packet connection's address, or the UDP address 0.0.0.0:0 when it
  // has none.
  Addr LocalAddr() const override;

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) override { return pc_->WriteTo(p, addr); }
  packet::WaitReadFromResult WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Error Close() override { return pc_->Close(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

  // A stream read and a datagram read differ in shape: no replaceability.
  Layer Upstream() const override { return pc_; }

 private:
  packet::EnhancePacketConnPtr pc_;
  Addr rAddr_;
};

std::shared_ptr<bindPacketConn> NewBindPacketConn(platform::net::PacketConnPtr pc, Addr rAddr);

}  // namespace zantor::common::net
