// Kestrav version 3 packet flows: after READY the carrier carries the UDP
// packets of one destination, as length-prefixed packets on a TLS
// carrier's stream, or as DATAGRAM frames of flow id 1 on a QUIC carrier,
// whose stream 0 then stays silent: any byte, end or error on it ends the
// flow.
#pragma once

#include <memory>

#include "transport/kestrav/kestrav.h"
#include "transport/kestrav/packet.h"

namespace zantor::transport::kestrav {

// The packet connection over an opened carrier, which it owns from here
// on; on a QUIC carrier a task watches stream 0 and closes the carrier at
// its first sign of life.
Result<std::shared_ptr<KestravFlowPacketConn>> newKestravV3PacketConn(KestravLanePtr carrier,
                                                                      platform::net::Addr target);

}  // namespace zantor::transport::kestrav
