// The in-memory pipe and the read-deadline wrapper in the connection
// contract suite.
#include "platform/net/nettest/contract.h"

#include "common/net/deadline/conn.h"
#include "common/net/deadline/packet_conn.h"
#include "common/net/deadline/pipe.h"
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

// The packet form of the wrapper over a UDP socket; the peer is a plain one.
runtime::Result<pnet::nettest::PacketPair> deadlinePacketPair() {
  auto a = pnet::ListenUdp(*pnet::AddrPort::Parse("127.0.0.1:0"));
  if (!a) return a.error();
  auto b = pnet::ListenUdp(*pnet::AddrPort::Parse("127.0.0.1:0"));
  if (!b) return b.error();
  return pnet::nettest::PacketPair{NewNetPacketConn(*a), *b, (*b)->LocalAddr(), nullptr};
}

ZANTOR_CONN_CONTRACT(Pipe, pipePair);
ZANTOR_CONN_CONTRACT(DeadlineConnOverPipe, [] { return deadlineOver(pipePair()); });
ZANTOR_CONN_CONTRACT(DeadlineConnOverTcp, [] { return deadlineOver(pnet::nettest::TcpPair()); });
ZANTOR_PACKET_CONTRACT(DeadlinePacketConn, deadlinePacketPair);

}  // namespace
}  // namespace zantor::common::net::deadline
