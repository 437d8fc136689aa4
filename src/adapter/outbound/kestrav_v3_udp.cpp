#include "adapter/outbound/kestrav_v3_udp.h"

#include "adapter/outbound/kestrav_v3.h"
#include "runtime/task.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;

Result<std::shared_ptr<KestravFlowPacketConn>> newKestravV3PacketConn(KestravLanePtr carrier, net::Addr target) {
  constexpr uint32_t kFlowID = 1;
  auto direction = newKestravPacketDirection(KestravPacketWire::V3, *carrier, kFlowID);
  net::Addr local = carrier->stream->LocalAddr();
  auto pc = std::make_shared<KestravFlowPacketConn>(direction, direction, std::move(target), std::move(local),
                                                    std::vector<KestravLanePtr>{carrier});
  if (carrier->mode == KestravCarrier::UDP) {
    // The server says nothing more on stream 0 while the flow lives: a
    // byte, its end or an error there ends the flow. A local close of the
    // packet connection closes the carrier, which ends this read too.
    Error started = runtime::Go([carrier] {
      uint8_t b[1];
      (void)carrier->stream->Read(b);
      carrier->Close();
    });
    if (started) {
      pc->Close();
      return started;
    }
  }
  return pc;
}

Result<constant::PacketConnPtr> KestravV3::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto target = m.UDPAddr();
  if (!target) return Error::New("KestravV2 target address is missing");
  auto carrier = openFlow(ctx, m, kKestravV3PacketFlow);
  if (!carrier) return carrier.error();
  auto pc = newKestravV3PacketConn(std::move(carrier).value(), *target);
  if (!pc) return pc.error();
  return NewPacketConn(std::move(pc).value(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

}  // namespace zantor::adapter::outbound
