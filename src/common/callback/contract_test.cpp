// The close-callback wrappers in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include "common/callback/callback.h"
#include "constant/constanttest/engine_conn.h"

namespace zantor::common::callback {
namespace {

namespace nettest = platform::net::nettest;
using constant::constanttest::NewEngineConn;
using constant::constanttest::NewEnginePacketConn;

// Only the a end is wrapped. It becomes an engine connection first, because the wrapper takes a
// constant::ConnPtr.
runtime::Result<nettest::ConnPair> connPair() {
  auto p = nettest::TcpPair();
  // A failed pair goes back as it is, before p->a is touched.
  if (!p) return p;
  p->a = NewCloseCallbackConn(NewEngineConn(p->a), [] {});
  return p;
}

runtime::Result<nettest::PacketPair> packetPair() {
  auto p = nettest::UdpPair();
  if (!p) return p;
  // The empty callback leaves forwarding as the thing under test, here for packets.
  p->conn = NewCloseCallbackPacketConn(NewEnginePacketConn(p->conn), [] {});
  return p;
}

ZANTOR_CONN_CONTRACT(CloseCallbackConn, connPair);
ZANTOR_PACKET_CONTRACT(CloseCallbackPacketConn, packetPair);

}  // namespace
}  // namespace zantor::common::callback
