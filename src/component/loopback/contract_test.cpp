// The loopback detector's registering wrappers in the connection contract
// suite.
#include "platform/net/nettest/contract.h"

#include "component/loopback/detector.h"
#include "constant/constanttest/engine_conn.h"

namespace zantor::component::loopback {
namespace {

namespace nettest = platform::net::nettest;
using constant::constanttest::NewEngineConn;
using constant::constanttest::NewEnginePacketConn;

// Only side a is wrapped; b stays the plain TCP end that drives it. The Detector is a temporary,
// which works because the wrapper's close callback shares ownership of the detector's state.
runtime::Result<nettest::ConnPair> connPair() {
  auto p = nettest::TcpPair();
  if (!p) return p;
  p->a = NewDetector().NewConn(NewEngineConn(p->a));
  return p;
}

runtime::Result<nettest::PacketPair> packetPair() {
  auto p = nettest::UdpPair();
  if (!p) return p;
  // The raw socket is first adapted to the engine's packet interface, since that is the type
  // NewPacketConn takes and returns.
  p->conn = NewDetector().NewPacketConn(NewEnginePacketConn(p->conn));
  return p;
}

ZANTOR_CONN_CONTRACT(LoopbackCallbackConn, connPair);
ZANTOR_PACKET_CONTRACT(LoopbackCallbackPacketConn, packetPair);

}  // namespace
}  // namespace zantor::component::loopback
