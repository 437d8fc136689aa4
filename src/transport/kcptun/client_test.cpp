#include "transport/kcptun/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/udp.h"
#include "transport/kcptun/comp_stream.h"

namespace zantor::transport::kcptun {
namespace {

using platform::net::AddrPort;
using platform::net::ListenUdp;

TEST(KcptunConfig, DefaultsAndPresets) {
  struct Case {
    std::string mode;
    int nodelay, interval, resend, nc;
  } cases[] = {{"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1},   {"fast2", 1, 20, 2, 1},
               {"fast3", 1, 10, 2, 1},  {"manual", 1, 50, 5, 0}, {"", 0, 30, 2, 1}};
  for (auto& c : cases) {
    Config cfg;
    cfg.Mode = c.mode;
    cfg.NoDelay = 1;
    cfg.Resend = 5;
    FillDefaults(cfg);
    EXPECT_EQ(cfg.NoDelay, c.nodelay) << c.mode;
    EXPECT_EQ(cfg.Interval, c.interval) << c.mode;
    EXPECT_EQ(cfg.Resend, c.resend) << c.mode;
    EXPECT_EQ(cfg.NoCongestion, c.nc) << c.mode;
  }
  Config cfg;
  cfg.SmuxVer = 3;
  FillDefaults(cfg);
  EXPECT_EQ(cfg.SmuxVer, 2);
  EXPECT_EQ(cfg.Key, "no one guesses");
  EXPECT_EQ(cfg.Crypt, "aes");
  EXPECT_EQ(cfg.Conn, 1);
  EXPECT_EQ(cfg.MTU, 1350);
}

TEST(KcptunConfig, RejectsUnusableCountsAtConstruction) {
  struct Case {
    int conn, keepalive;
    bool ok;
  } cases[] = {{0, 0, true}, {65535, 10, true}, {65536, 10, false}, {-1, 10, false}, {1, -1, false}};
  for (auto& c : cases) {
    Config cfg;
    cfg.Conn = c.conn;
    cfg.KeepAlive = c.keepalive;
    EXPECT_EQ(bool(Client::New(cfg)), c.ok) << c.conn << " " << c.keepalive;
  }
}

TEST(KcptunConfig, CipherNames) {
  struct Case {
    std::string name;
    size_t header;  // 0: no cipher
    std::string after;
  } cases[] = {{"null", 0, "null"},        {"none", 20, "none"}, {"aes-128-gcm", 12, "aes-128-gcm"},
               {"salsa20", 20, "salsa20"}, {"xor", 20, "xor"},   {"twofish", 20, "twofish"},
               {"sm4", 20, "sm4"},         {"AES", 20, "aes"},   {"rot13", 20, "aes"}};
  for (auto& c : cases) {
    Config cfg;
    cfg.Crypt = c.name;
    cfg.Key = "k";
    auto b = NewBlock(cfg);
    EXPECT_EQ(protocol::kcp::CryptHeaderSize(b.get()), c.header) << c.name;
    EXPECT_EQ(cfg.Crypt, c.after);
  }
}

// A kcptun server in the test: one KCP session per client socket, smux
// over it (with Snappy unless disabled), echoing every stream.
struct EchoServer {
  std::shared_ptr<platform::net::UdpConn> sock;
  std::shared_ptr<protocol::smux::Session> mux;
  std::thread th;

  EchoServer(const Config& cfg) {
    sock = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    Config c = cfg;
    FillDefaults(c);
    auto block = NewBlock(c);
    auto s = *protocol::kcp::UDPSession::New(0, c.DataShard, c.ParityShard, sock, Addr{}, block);
    s->SetStreamMode(true);
    s->SetNoDelay(1, 10, 2, 1);
    s->SetWindowSize(512, 512);
    protocol::smux::Config sc;
    sc.Version = c.SmuxVer;
    sc.MaxStreamBuffer = c.StreamBuf;
    platform::net::ConnPtr over = s;
    if (!c.NoComp) over = std::make_shared<CompStream>(s);
    auto m = protocol::smux::Session::Server(over, sc);
    EXPECT_TRUE(m) << m.error().Text();
    mux = *m;
    th = std::thread([m = mux] {
      for (;;) {
        auto st = m->AcceptStream();
        if (!st) return;
        std::thread([st = *st] {
          runtime::Copy(*st, *st);
          st->Close();
        }).detach();
      }
    });
  }
  ~EchoServer() {
    mux->Close();
    th.join();
  }
};

TEST(KcptunClient, EchoesOverEveryLayerAndSpreadsRoundRobin) {
  for (bool nocomp : {false, true}) {
    for (int ver : {1, 2}) {
      Config cfg;
      cfg.Key = "secret";
      cfg.NoComp = nocomp;
      cfg.SmuxVer = ver;
      cfg.Conn = 1;
      EchoServer server(cfg);
      auto client = *Client::New(cfg);
      client->SetConvSourceForTesting([] { return 0u; });  // the test server's id
      int dials = 0;
      DialFunc dial = [&](const runtime::Context&) -> runtime::Result<DialResult> {
        dials++;
        auto s = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
        if (!s) return s.error();
        return DialResult{*s, server.sock->LocalAddr()};
      };
      for (int i = 0; i < 3; i++) {
        auto st = client->OpenStream({}, dial);
        ASSERT_TRUE(st) << st.error().Text();
        std::vector<uint8_t> msg(50000, uint8_t('a' + i));
        ASSERT_FALSE((*st)->Write(msg).err);
        std::vector<uint8_t> got(msg.size());
        (*st)->SetReadDeadline(runtime::Clock::now() + std::chrono::seconds(20));
        auto r = runtime::ReadFull(**st, got);
        ASSERT_FALSE(r.err) << r.err.Text() << " nocomp=" << nocomp << " ver=" << ver;
        EXPECT_TRUE(got == msg);
        (*st)->Close();
      }
      EXPECT_EQ(dials, 1);  // one slot: the session is reused
      client->Close();
    }
  }
}

TEST(KcptunClient, ConnSlotsAreDialledInTurn) {
  Config cfg;
  cfg.Conn = 3;
  EchoServer server(cfg);  // only the first session's streams reach it
  auto client = *Client::New(cfg);
  std::vector<std::string> order;
  std::map<std::string, int> seen;
  DialFunc dial = [&](const runtime::Context&) -> runtime::Result<DialResult> {
    auto s = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    if (!s) return s.error();
    return DialResult{*s, server.sock->LocalAddr()};
  };
  for (int i = 0; i < 6; i++) {
    auto st = client->OpenStream({}, dial);
    ASSERT_TRUE(st);
    order.push_back((*st)->LocalAddr().String());
  }
  EXPECT_EQ(client->SessionsDialled(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(order[size_t(i)], order[size_t(i + 3)]);
  EXPECT_NE(order[0], order[1]);
  EXPECT_NE(order[1], order[2]);
}

// A refused smux configuration closes the KCP session it was made for.
TEST(KcptunClient, RefusedSmuxConfigClosesTheSession) {
  Config cfg;
  cfg.FrameSize = 70000;
  auto client = *Client::New(cfg);
  std::shared_ptr<platform::net::UdpConn> sock;
  DialFunc dial = [&](const runtime::Context&) -> runtime::Result<DialResult> {
    sock = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    return DialResult{sock, sock->LocalAddr()};
  };
  auto st = client->OpenStream({}, dial);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "max frame size must not be larger than 65535");
  uint8_t buf[10];
  EXPECT_EQ(sock->ReadFrom(buf).err, runtime::ErrClosed);
}

}  // namespace
}  // namespace zantor::transport::kcptun
