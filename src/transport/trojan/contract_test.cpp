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
  auto ln = pnet::ListenTcp(*pnet::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto c = pnet::DialTcp(runtime::Background(), (*ln)->Addr());
  if (!c) return c.error();
  auto s = (*ln)->Accept();
  if (!s) return s.error();
  (*ln)->Close();
  auto conn = std::make_shared<PacketConn>(*c);
  auto peer = std::make_shared<PacketConn>(*s);
  return pnet::nettest::PacketPair{conn, peer, pnet::Addr::Udp(*pnet::AddrPort::Parse("192.0.2.7:53")),
                                   nullptr};
}

ZANTOR_PACKET_CONTRACT(TrojanPacketConn, trojanPair);

}  // namespace
}  // namespace zantor::transport::trojan
