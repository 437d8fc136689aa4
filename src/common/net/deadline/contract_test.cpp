// The in-memory pipe and the read-deadline wrapper in the connection
// contract suite.
#include "platform/net/nettest/contract.h"

#include "common/net/deadline/conn.h"
#include "common/net/deadline/packet_conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/packet/packet.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"

namespace zantor::common::net::deadline {
namespace {

namespace pnet = platform::net;

runtime::Result<pnet::nettest::ConnPair> pipePair() {
  auto [a, b] = Pipe();
  return pnet::nettest::ConnPair{a, b, nullptr};
}

// Both ends wrapped, over a pipe (whose writes block until read) and over TCP.
runtime::Result<pnet::nettest::ConnPair> deadlineOver(runtime::Result<pnet::nettest::ConnPair> p) {
  if (!p) return p;
  return pnet::nettest::ConnPair{NewConn(p->a), NewConn(p->b), nullptr};
}

// The packet forms of the wrapper over a UDP socket (the peer is a plain
// one): the plain and the extended shape, each with and without the buffer
// operations underneath.
runtime::Result<pnet::nettest::PacketPair> deadlinePacketPair(bool enhanced, bool buffers) {
  auto p = pnet::nettest::UdpPair();
  if (!p) return p;
  pnet::PacketConnPtr inner = p->conn;
  if (buffers) inner = pnet::nettest::WithBufferOps(inner);
  p->conn = enhanced ? NewEnhancePacketConn(packet::NewEnhancePacketConn(inner)) : NewNetPacketConn(inner);
  return p;
}

ZANTOR_CONN_CONTRACT(Pipe, pipePair);
ZANTOR_CONN_CONTRACT(DeadlineConnOverPipe, [] { return deadlineOver(pipePair()); });
ZANTOR_CONN_CONTRACT(DeadlineConnOverTcp, [] { return deadlineOver(pnet::nettest::TcpPair()); });
ZANTOR_PACKET_CONTRACT(DeadlinePacketConn, [] { return deadlinePacketPair(false, false); });
ZANTOR_PACKET_CONTRACT(DeadlineSingPacketConn, [] { return deadlinePacketPair(false, true); });
ZANTOR_PACKET_CONTRACT(DeadlineEnhancePacketConn, [] { return deadlinePacketPair(true, false); });
ZANTOR_PACKET_CONTRACT(DeadlineEnhanceSingPacketConn, [] { return deadlinePacketPair(true, true); });

}  // namespace
}  // namespace zantor::common::net::deadline
