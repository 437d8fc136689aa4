#include "transport/tuic/common/quic.h"

#include <gtest/gtest.h>

#include <thread>

#include "component/dialer/dialer_testutil.h"
#include "platform/net/udp.h"

namespace zantor::transport::tuic::common {
namespace {

using namespace std::chrono_literals;

TEST(SetCongestionController, NamesMapToWindows) {
  struct Case {
    const char* name;
    int cwnd;
    size_t p;
    uint64_t want;  // 0: no controller
  } cases[] = {
      {"cubic", 0, 1280, 32 * 1280},     {"cubic", 10, 1452, 32 * 1452},  {"new_reno", 99, 1200, 32 * 1200},
      {"bbr", 0, 1280, 32 * 1280},       {"bbr", 10, 1400, 14000},        {"ved_odor_o2", 5, 1300, 6500},
      {"zad_ezed_o1", 10, 1452, 12800},  {"zad_ezed_o1", 10, 1200, 12800}, {"BBR", 10, 1280, 0},
      {"Cubic", 10, 1280, 0},            {"", 10, 1280, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cwnd));
    auto cc = NewCongestionController(c.name, c.cwnd, "standard", c.p);
    if (c.want == 0) {
      EXPECT_EQ(cc, nullptr);
      continue;
    }
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->GetCongestionWindow(), c.want);
  }
}

// Records the sockets it hands out, so the test can see they were closed.
class RecordingDialer : public PacketDialer {
 public:
  runtime::Result<PacketConnPtr> ListenPacket(const runtime::Context&, std::string_view, std::string_view,
                                              const AddrPort&) override {
    auto pc = platform::net::ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    if (!pc) return pc.error();
    sockets.push_back(*pc);
    return PacketConnPtr(*pc);
  }
  std::vector<std::shared_ptr<platform::net::UdpConn>> sockets;
};

TEST(DialQuic, FailuresLeaveNoSocketOpen) {
  auto pd = std::make_shared<RecordingDialer>();
  platform::quic::Config cfg;
  cfg.tls.serverName = "localhost";
  cfg.tls.insecureSkipVerify = true;
  cfg.handshakeTimeout = 200ms;
  // Nothing listens on the discard port of loopback: the handshake times out.
  auto r = DialQuic(runtime::Background(), "127.0.0.1:9", {}, pd, cfg, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Text();
  ASSERT_EQ(pd->sockets.size(), 1u);
  uint8_t b[4];
  EXPECT_TRUE(pd->sockets[0]->ReadFrom(b).err);  // closed

  // An ended context ends the dial with its cause, the socket closed too.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 100ms);
  cfg.handshakeTimeout = 10s;
  r = DialQuic(ctx, "127.0.0.1:9", {}, pd, cfg, false);
  cancel();
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(pd->sockets.size(), 2u);
  EXPECT_TRUE(pd->sockets[1]->ReadFrom(b).err);
}

// Opens its sockets as the adapters' dialers do: through the engine's
// ListenPacket, under the dial's context.
class EngineDialer : public PacketDialer {
 public:
  runtime::Result<PacketConnPtr> ListenPacket(const runtime::Context& ctx, std::string_view network,
                                              std::string_view address, const AddrPort& remote) override {
    return component::dialer::ListenPacket(ctx, network, address, remote);
  }
};

// A server name with two addresses, the first where nothing listens: its
// port unreachable fails that handshake at once, and the next address
// hears the first flight long before the first handshake's timeout (a
// minute) would have let it.
TEST(DialQuic, ARefusedAddressPassesToTheNext) {
  auto silent = *platform::net::ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  std::string port = std::to_string(silent->LocalAddr().addrPort.port);
  auto stub = std::make_shared<component::dialer::testing::StubResolver>();
  stub->v4["two.test"] = {component::dialer::testing::ip("127.0.0.2"),
                          component::dialer::testing::ip("127.0.0.1")};
  platform::quic::Config cfg;
  cfg.tls.serverName = "localhost";
  cfg.tls.insecureSkipVerify = true;
  cfg.handshakeTimeout = 60s;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  runtime::Result<DialQuicResult> r = runtime::Error::New("not dialled");
  std::thread dial([&, ctx = ctx] {
    r = DialQuic(ctx, "two.test:" + port, {component::dialer::WithResolver(stub)},
                 std::make_shared<EngineDialer>(), cfg, false);
  });
  uint8_t b[2048];
  silent->SetReadDeadline(runtime::DeadlineAfter(20s));
  auto got = silent->ReadFrom(b);
  cancel();
  dial.join();
  EXPECT_FALSE(got.err) << "the second address heard nothing: " << got.err.Text();
  ASSERT_FALSE(r.ok());
  auto* refused = runtime::As<runtime::ErrnoDetail>(r.error());
  ASSERT_NE(refused, nullptr) << r.error().Text();
  EXPECT_EQ(refused->code, ECONNREFUSED) << r.error().Text();
}

}  // namespace
}  // namespace zantor::transport::tuic::common
