#include "common/net/bind.h"

namespace zantor::common::net {

IoResult bindPacketConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  for (;;) {
    platform::net::PacketResult r = pc_->ReadFrom(p);
    if (r.err) return {0, r.err};
    // An empty datagram carries nothing a stream read can give; a read of
    // nothing without an error would look like a broken reader.
    if (r.n > 0) return {r.n, {}};
  }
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
