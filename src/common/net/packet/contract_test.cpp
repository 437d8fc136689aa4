// The packet wrappers in the connection contract suite: each over a UDP
// socket, as the socket itself (which keeps its own face), over a plain
// packet connection and over one with buffer operations.
#include "platform/net/nettest/contract.h"

#include "common/net/packet/packet.h"
#include "platform/net/udp.h"

namespace zantor::common::net::packet {
namespace {

namespace pnet = platform::net;
using pnet::nettest::PacketPair;

// A packet connection that is neither the system's socket nor a buffer
// packet connection.
struct plainForwarder final : platform::bufio::ForwardingPacketConn<> {
  using ForwardingPacketConn::ForwardingPacketConn;
};

enum class Under { Socket, Plain, Buffers };

// conn is wrap() over a UDP socket of the kind `under`.
runtime::Result<PacketPair> wrapOver(Under under, EnhancePacketConnPtr (*wrap)(pnet::PacketConnPtr)) {
  auto p = pnet::nettest::UdpPair();
  if (!p) return p;
  pnet::PacketConnPtr inner = p->conn;
  if (under == Under::Plain) inner = std::make_shared<plainForwarder>(inner);
  if (under == Under::Buffers) inner = pnet::nettest::WithBufferOps(inner);
  p->conn = wrap(inner);
  return p;
}

EnhancePacketConnPtr withRef(pnet::PacketConnPtr pc) {
  return NewRefPacketConn(std::move(pc), std::make_shared<int>(1));
}

// The UDP socket wrapped keeps its stream face, one datagram a read.
runtime::Result<pnet::nettest::DatagramPair> udpStreamPair() {
  auto peer = pnet::ListenUdp(*pnet::AddrPort::Parse("127.0.0.1:0"));
  if (!peer) return peer.error();
  auto c = pnet::DialUdp((*peer)->LocalAddr().addrPort);
  if (!c) return c.error();
  auto conn = std::dynamic_pointer_cast<pnet::Conn>(NewEnhancePacketConn(*c));
  if (!conn) return Error::New("the socket's stream face is lost");
  return pnet::nettest::DatagramPair{conn, *peer, nullptr};
}

ZANTOR_PACKET_CONTRACT(EnhanceUDPConn, [] { return wrapOver(Under::Socket, NewEnhancePacketConn); });
ZANTOR_DATAGRAM_CONTRACT(EnhanceUDPConnStream, udpStreamPair);
ZANTOR_PACKET_CONTRACT(EnhancePacketConn, [] { return wrapOver(Under::Plain, NewEnhancePacketConn); });
ZANTOR_PACKET_CONTRACT(EnhanceSingPacketConn, [] { return wrapOver(Under::Buffers, NewEnhancePacketConn); });
ZANTOR_PACKET_CONTRACT(RefPacketConn, [] { return wrapOver(Under::Plain, withRef); });
ZANTOR_PACKET_CONTRACT(RefSingPacketConn, [] { return wrapOver(Under::Buffers, withRef); });
ZANTOR_PACKET_CONTRACT(ThreadSafePacketConn, [] { return wrapOver(Under::Plain, NewThreadSafePacketConn); });
ZANTOR_PACKET_CONTRACT(ThreadSafeSingPacketConn, [] { return wrapOver(Under::Buffers, NewThreadSafePacketConn); });

}  // namespace
}  // namespace zantor::common::net::packet
