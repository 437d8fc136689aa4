// The Trojan packet connection in the connection contract suite: both ends
// of a TCP connection framed as Trojan UDP, the peer answering to the
// address it read, as a server relaying for that address would.
#include "platform/net/nettest/contract.h"

#include "platform/net/tcp.h"
#include "transport/trojan/trojan.h"

namespace zantor::transport::trojan {
namespace {

namespace pnet = platform::net;

runtime::Result<pnet::nettest::PacketPair> trojanPair() {
  auto tcp = pnet::nettest::TcpPair();
  if (!tcp) return tcp.error();
  auto conn = std::make_shared<PacketConn>(tcp->a);
  auto peer = std::make_shared<PacketConn>(tcp->b);
  return pnet::nettest::PacketPair{conn, peer, pnet::Addr::Udp(*pnet::AddrPort::Parse("192.0.2.7:53")),
                                   nullptr};
}

ZANTOR_PACKET_CONTRACT(TrojanPacketConn, trojanPair);

}  // namespace
}  // namespace zantor::transport::trojan
