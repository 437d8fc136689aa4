// The operating system's sockets in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include "platform/net/tcp.h"
#include "platform/net/udp.h"

namespace zantor::platform::net {
namespace {

runtime::Result<nettest::ConnPair> tcpPair() {
  auto ln = ListenTcp(*AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto c = DialTcp(runtime::Background(), (*ln)->Addr());
  if (!c) return c.error();
  auto s = (*ln)->Accept();
  if (!s) return s.error();
  (*ln)->Close();
  return nettest::ConnPair{*c, *s, nullptr};
}

runtime::Result<nettest::PacketPair> udpPair() {
  auto a = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  if (!a) return a.error();
  auto b = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  if (!b) return b.error();
  return nettest::PacketPair{*a, *b, (*b)->LocalAddr(), nullptr};
}

ZANTOR_CONN_CONTRACT(Tcp, tcpPair);
ZANTOR_PACKET_CONTRACT(Udp, udpPair);

}  // namespace
}  // namespace zantor::platform::net
