// The operating system's sockets in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include "platform/net/tcp.h"
#include "platform/net/udp.h"

namespace zantor::platform::net {
namespace {

// A dialled UDP socket's stream face: one datagram a read or a write.
runtime::Result<nettest::DatagramPair> dialedUdpPair() {
  auto peer = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  if (!peer) return peer.error();
  auto c = DialUdp((*peer)->LocalAddr().addrPort);
  if (!c) return c.error();
  return nettest::DatagramPair{*c, *peer, nullptr};
}

ZANTOR_CONN_CONTRACT(Tcp, [] { return nettest::TcpPair(); });
ZANTOR_PACKET_CONTRACT(Udp, nettest::UdpPair);
ZANTOR_DATAGRAM_CONTRACT(UdpDialed, dialedUdpPair);

}  // namespace
}  // namespace zantor::platform::net
