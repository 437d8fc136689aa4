// The counting trackers in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include "constant/constanttest/engine_conn.h"
#include "tunnel/statistic/statistic.h"

namespace zantor::tunnel::statistic {
namespace {

namespace nettest = platform::net::nettest;
using constant::constanttest::NewEngineConn;
using constant::constanttest::NewEnginePacketConn;

// Wraps one end of a TCP pair in a tracker and leaves the other end bare, so the suite sees the
// tracker's behaviour against a plain peer.
runtime::Result<nettest::ConnPair> connPair() {
  auto p = nettest::TcpPair();
  if (!p) return p;
  auto manager = std::make_shared<Manager>();
  auto t = NewTCPTracker(NewEngineConn(p->a), *manager, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  if (!t) return t.error();
  // The tracker holds only a raw pointer to its manager, so the pair carries the manager to keep
  // it alive as long as the connection.
  return nettest::ConnPair{*t, p->b, manager};
}

runtime::Result<nettest::PacketPair> packetPair() {
  auto p = nettest::UdpPair();
  if (!p) return p;
  auto manager = std::make_shared<Manager>();
  auto t = NewUDPTracker(NewEnginePacketConn(p->conn), *manager, std::make_shared<constant::Metadata>(), nullptr,
                         0, 0, true);
  if (!t) return t.error();
  p->conn = *t;
  // Same lifetime rule as in connPair: the manager must outlive the tracker.
  p->keep = manager;
  return p;
}

ZANTOR_CONN_CONTRACT(TcpTracker, connPair);
ZANTOR_PACKET_CONTRACT(UdpTracker, packetPair);

}  // namespace
}  // namespace zantor::tunnel::statistic
