#include "common/net/bind.h"

namespace zantor::common::net {

IoResult bindPacketConn::Read(std::span<uint8_t> p) {
  platform::net::PacketResult r = pc_->ReadFrom(p);
  return {r.n, r.err};
}

Addr bindPacketConn::LocalAddr() const {
  Addr a = pc_->LocalAddr();
  if (a.network.empty() && a.name.empty() && !a.addrPort.IsValid()) {
    return Addr::Udp({platform::net::IP::V4(0, 0, 0, 0), 0});
  }
  return a;
}

std::shared_ptr<bindPacketConn> NewBindPacketConn(platform::net::PacketConnPtr pc, Addr rAddr) {
  return std::make_shared<bindPacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(rAddr));
}

}  // namespace zantor::common::net
