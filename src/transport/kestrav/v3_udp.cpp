#include "transport/kestrav/v3_udp.h"

#include "runtime/task.h"
#include "transport/kestrav/v3.h"

namespace zantor::transport::kestrav {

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

Result<net::PacketConnPtr> KestravV3Core::listenPacket(const Context& ctx, const Metadata& m) const {
  auto target = m.UDPAddr();
  if (!target) return Error::New("KestravV2 target address is missing");
  auto carrier = openFlow(ctx, m, kKestravV3PacketFlow);
  if (!carrier) return carrier.error();
  auto pc = newKestravV3PacketConn(std::move(carrier).value(), *target);
  if (!pc) return pc.error();
  return net::PacketConnPtr(std::move(pc).value());
}

}  // namespace zantor::transport::kestrav
