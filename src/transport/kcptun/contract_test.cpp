// A kcptun stream (smux over KCP, with and without Snappy, both smux
// versions) in the connection contract suite: the client's stream against
// the stream a kcptun server side accepts for it, over loopback UDP; and the
// Snappy framing by itself.
#include "platform/net/nettest/contract.h"

#include "platform/net/udp.h"
#include "transport/kcptun/client.h"
#include "transport/kcptun/comp_stream.h"

namespace zantor::transport::kcptun {
namespace {

namespace net = platform::net;

struct Side {
  std::shared_ptr<net::UdpConn> serverSock, clientSock;
  std::shared_ptr<protocol::kcp::UDPSession> serverKcp;
  std::shared_ptr<protocol::smux::Session> serverMux;
  std::shared_ptr<Client> client;
  ~Side() {
    if (serverMux) serverMux->Close();
    if (serverKcp) serverKcp->Close();
    // The client's session lives on its socket; closing it ends the session.
    if (clientSock) clientSock->Close();
    if (client) client->Close();
  }
};

runtime::Result<net::nettest::ConnPair> kcptunPair(bool nocomp, int version) {
  Config cfg;
  cfg.Key = "contract";
  cfg.NoComp = nocomp;
  cfg.SmuxVer = version;
  cfg.Mode = "fast3";
  auto side = std::make_shared<Side>();
  auto s = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!s) return s.error();
  side->serverSock = *s;
  Config filled = cfg;
  FillDefaults(filled);
  auto kcp = protocol::kcp::UDPSession::New(0, filled.DataShard, filled.ParityShard, side->serverSock, net::Addr{},
                                            NewBlock(filled));
  if (!kcp) return kcp.error();
  side->serverKcp = *kcp;
  side->serverKcp->SetStreamMode(true);
  side->serverKcp->SetNoDelay(1, 10, 2, 1);
  side->serverKcp->SetWindowSize(512, 512);
  protocol::smux::Config sc;
  sc.Version = filled.SmuxVer;
  sc.MaxStreamBuffer = filled.StreamBuf;
  net::ConnPtr over = side->serverKcp;
  if (!nocomp) over = std::make_shared<CompStream>(side->serverKcp);
  auto mux = protocol::smux::Session::Server(over, sc);
  if (!mux) return mux.error();
  side->serverMux = *mux;

  auto client = Client::New(cfg);
  if (!client) return client.error();
  side->client = *client;
  side->client->SetConvSourceForTesting([] { return 0u; });  // the server side's id
  DialFunc dial = [side](const runtime::Context&) -> runtime::Result<DialResult> {
    auto c = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!c) return c.error();
    side->clientSock = *c;
    return DialResult{*c, side->serverSock->LocalAddr()};
  };
  auto a = side->client->OpenStream({}, dial);
  if (!a) return a.error();
  auto b = side->serverMux->AcceptStream();
  if (!b) return b.error();
  return net::nettest::ConnPair{*a, *b, side};
}

ZANTOR_CONN_CONTRACT(KcptunSmuxV1, [] { return kcptunPair(false, 1); });
ZANTOR_CONN_CONTRACT(KcptunSmuxV2, [] { return kcptunPair(false, 2); });
ZANTOR_CONN_CONTRACT(KcptunSmuxV1NoComp, [] { return kcptunPair(true, 1); });

// The Snappy framing alone, on both ends of a TCP connection (with small
// socket buffers: the suite's pattern compresses to little, so default
// buffers would hold hundreds of MiB of it).
ZANTOR_CONN_CONTRACT(KcptunCompStream, []() -> runtime::Result<net::nettest::ConnPair> {
  auto p = net::nettest::TcpPair(32 * 1024);
  if (!p) return p;
  return net::nettest::ConnPair{std::make_shared<CompStream>(p->a), std::make_shared<CompStream>(p->b), nullptr};
});

}  // namespace
}  // namespace zantor::transport::kcptun
