// The relay's connection kinds in the connection contract suite: the
// single-stream smux connection against an answering session,
// and the UDP relay framing with both ends framed over TCP, the peer
// answering to the bound target as the relay does.
#include "platform/net/nettest/contract.h"

#include "protocol/smux/stream_pair.h"
#include "transport/gost/relay.h"

namespace zantor::transport::gost {
namespace {

namespace pnet = platform::net;

struct muxKeep {
  std::shared_ptr<protocol::smux::Session> server;
  ~muxKeep() {
    server->Close();
    server->Done()->Wait(runtime::DeadlineAfter(std::chrono::seconds(10)));
  }
};

runtime::Result<pnet::nettest::ConnPair> muxPair() {
  auto [x, y] = protocol::smux::testing::TcpPair();
  auto keep = std::make_shared<muxKeep>();
  // The client's settings, but this end takes the streams the client opens.
  auto cfg = protocol::smux::ClientConfig();
  cfg.AcceptBacklog = protocol::smux::Config{}.AcceptBacklog;
  auto s = protocol::smux::Session::Server(y, cfg);
  if (!s) return s.error();
  keep->server = *s;
  auto c = NewSingleStreamMux(x);
  if (!c) return c.error();
  auto b = keep->server->AcceptStream();
  if (!b) return b.error();
  return pnet::nettest::ConnPair{*c, *b, keep};
}

runtime::Result<pnet::nettest::PacketPair> relayPacketPair() {
  auto [x, y] = protocol::smux::testing::TcpPair();
  auto target = *pnet::AddrPort::Parse("192.0.2.7:53");
  return pnet::nettest::PacketPair{std::make_shared<RelayPacketConn>(x, target),
                                   std::make_shared<RelayPacketConn>(y, target), pnet::Addr::Udp(target), nullptr};
}

ZANTOR_CONN_CONTRACT(GostMuxConn, muxPair);
ZANTOR_PACKET_CONTRACT(GostRelayPacketConn, relayPacketPair);

}  // namespace
}  // namespace zantor::transport::gost
