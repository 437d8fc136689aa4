// The buffered, early and reference-holding connections and the bound
// packet connection in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include "common/net/bind.h"
#include "common/net/bufconn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/early.h"
#include "common/net/refconn.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"

namespace zantor::common::net {
namespace {

namespace pnet = platform::net;

// Buffered on both ends, so every read goes through the read-ahead.
runtime::Result<pnet::nettest::ConnPair> bufferedPair() {
  auto p = pnet::nettest::TcpPair();
  if (!p) return p;
  return pnet::nettest::ConnPair{NewBufferedConn(p->a), NewBufferedConn(p->b), nullptr};
}

// The early end's answer is taken lazily, on its first read, as in use. It
// comes over a side channel: an answer byte left unread in the socket would
// make a close reset the connection and drop what was sent.
runtime::Result<pnet::nettest::ConnPair> earlyPair() {
  auto p = pnet::nettest::TcpPair();
  if (!p) return p;
  auto [answerIn, answerOut] = deadline::Pipe();
  std::thread([w = answerOut] { w->Write(runtime::AsBytes("!")); }).detach();
  auto early = NewEarlyConn(p->a, [in = answerIn]() -> runtime::Error {
    uint8_t answer;
    if (auto r = runtime::ReadFull(*in, std::span(&answer, 1)); r.err) return r.err;
    return answer == '!' ? runtime::Error{} : runtime::Error::New("bad answer");
  });
  return pnet::nettest::ConnPair{early, p->b, nullptr};
}

// Both ends hold a reference to something that must outlive them.
runtime::Result<pnet::nettest::ConnPair> refPair() {
  auto p = pnet::nettest::TcpPair();
  if (!p) return p;
  auto ref = std::make_shared<int>(1);
  return pnet::nettest::ConnPair{NewRefConn(p->a, ref), NewRefConn(p->b, ref), nullptr};
}

// A UDP socket bound to its peer: the stream face writes to the peer and
// reads one datagram at a time; the packet face stays a packet connection.
runtime::Result<pnet::nettest::DatagramPair> bindDatagramPair() {
  auto p = pnet::nettest::UdpPair();
  if (!p) return p.error();
  return pnet::nettest::DatagramPair{NewBindPacketConn(p->conn, p->peerAddr), p->peer, nullptr};
}

runtime::Result<pnet::nettest::PacketPair> bindPacketPair() {
  auto p = pnet::nettest::UdpPair();
  if (!p) return p;
  p->conn = NewBindPacketConn(p->conn, p->peerAddr);
  return p;
}

ZANTOR_CONN_CONTRACT(BufferedConn, bufferedPair);
ZANTOR_CONN_CONTRACT(EarlyConn, earlyPair);
ZANTOR_CONN_CONTRACT(RefConn, refPair);
ZANTOR_DATAGRAM_CONTRACT(BindPacketConnStream, bindDatagramPair);
ZANTOR_PACKET_CONTRACT(BindPacketConn, bindPacketPair);

}  // namespace
}  // namespace zantor::common::net
