#include "adapter/outbound/mieru.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/net/nettest/wait.h"
#include "protocol/mieru/protocol/mux.h"
#include "protocol/mieru/protocol/session.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace zantor::adapter::outbound {
namespace {

MieruOption goodMieru() {
  MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 8964;
  o.Transport = "TCP";
  o.UserName = "u";
  o.Password = "p";
  return o;
}

TEST(MieruOptionCheck, RefusesMissingFieldsOutOfRangeValuesAndUnknownModes) {
  struct Case {
    const char* name;
    std::function<void(MieruOption&)> edit;
    const char* want;
  } cases[] = {
      {"good", [](MieruOption&) {}, ""},
      {"mtu 1279", [](MieruOption& o) { o.MTU = 1279; }, "mtu must be between 1280 and 1500"},
      {"mtu 1500", [](MieruOption& o) { o.MTU = 1500; }, ""},
      {"mtu 1501", [](MieruOption& o) { o.MTU = 1501; }, "mtu must be between 1280 and 1500"},
      {"no name", [](MieruOption& o) { o.Name.clear(); }, "name is empty"},
      {"no port", [](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {"both", [](MieruOption& o) { o.PortRange = "1-2"; }, "port and port-range cannot be set at the same time"},
      {"range one port", [](MieruOption& o) { o.Port = 0; o.PortRange = "2000-2000"; }, ""},
      {"range plus", [](MieruOption& o) { o.Port = 0; o.PortRange = "+2000-2001"; }, ""},
      {"range reversed", [](MieruOption& o) { o.Port = 0; o.PortRange = "2000-1000"; },
       "begin port must be less than or equal to end port"},
      {"range three", [](MieruOption& o) { o.Port = 0; o.PortRange = "1-2-3"; }, "invalid port-range format"},
      {"range bare", [](MieruOption& o) { o.Port = 0; o.PortRange = "2000"; }, "invalid port-range format"},
      {"range space", [](MieruOption& o) { o.Port = 0; o.PortRange = "1 -2"; }, "invalid port-range format"},
      {"range zero", [](MieruOption& o) { o.Port = 0; o.PortRange = "0-2"; }, "begin port must be between 1 and 65535"},
      {"lower tcp", [](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {"no password", [](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {"bad level", [](MieruOption& o) { o.Multiplexing = "HIGH"; }, "invalid multiplexing level: HIGH"},
      {"bad mode", [](MieruOption& o) { o.HandshakeMode = "x"; }, "invalid handshake mode: x"},
      {"pattern not base64", [](MieruOption& o) { o.TrafficPattern = "!!"; },
       "failed to decode traffic pattern \"!!\": decode base64 string failed: "},
      // minLen 8 > maxLen 4: 22 04 18 08 20 04.
      {"pattern invalid", [](MieruOption& o) { o.TrafficPattern = "IgQYCCAE"; },
       "invalid traffic pattern \"IgQYCCAE\": NoncePattern minLen 8 is greater than maxLen 4"},
  };
  for (const auto& c : cases) {
    MieruOption o = goodMieru();
    c.edit(o);
    Error e = validateMieruOption(o);
    if (!*c.want) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e.Text().rfind(c.want, 0), 0u) << c.name << ": " << e.Text();
    }
  }
}

TEST(MieruAdapter, ConfigAndAddress) {
  MieruOption o = goodMieru();
  o.Server = "::1";
  o.Port = 0;
  o.PortRange = "3000-3005";
  o.Multiplexing = "MULTIPLEXING_DEFAULT";
  auto cfg = buildMieruClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const auto& p = *(*cfg)->Profile;
  EXPECT_EQ(p.servers[0].ipAddress, "::1");
  EXPECT_EQ(p.servers[0].portBindings[0].portRange, "3000-3005");
  EXPECT_FALSE(p.mtu);
  EXPECT_FALSE(p.handshakeMode);
  ASSERT_TRUE(p.multiplexing);  // stored explicitly
  EXPECT_TRUE((*cfg)->DNSConfig && (*cfg)->DNSConfig->BypassDialerDNS);
  auto a = NewMieru(o);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->Addr(), "[::1]:3000");
  EXPECT_FALSE((*a)->Close());  // never started: nothing to do

  o.Server = "mieru.example";
  cfg = buildMieruClientConfig(o);
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Profile->servers[0].domainName, "mieru.example");
}

// Our multiplexer's server role in this process, for user "u": every
// session it accepts answers each read with "pong".
struct mieruTestServer {
  std::shared_ptr<protocol::mieru::protocol::Mux> mux = protocol::mieru::protocol::Mux::NewMux(false);
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> sessions;
  uint16_t port = 0;

  mieruTestServer() {
    protocol::mieru::appctl::User u;
    u.name = "u";
    u.password = "p";
    protocol::mieru::protocol::UnderlayProperties ep;
    ep.localAddr = platform::net::Addr::Tcp(*platform::net::AddrPort::Parse("127.0.0.1:0"));
    mux->SetEndpoints({ep}).SetServerUsers({u});
    EXPECT_FALSE(mux->Start());
    port = mux->ListenAddrs().at(0).addrPort.port;
    acceptor = std::thread([this] {
      while (true) {
        auto s = mux->Accept();
        if (!s) return;
        std::lock_guard lk(mu);
        sessions.emplace_back([s = *s] {
          // The SOCKS5-form request, then the success answer, then pongs.
          uint8_t buf[4096];
          bool answered = false;
          while (true) {
            auto r = s->Read(buf);
            if (r.err) break;
            if (!answered) {
              const uint8_t ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
              s->Write(ok);
              answered = true;
              continue;
            }
            if (s->Write(runtime::AsBytes("pong")).err) break;
          }
          s->Close();
        });
      }
    });
  }
  ~mieruTestServer() {
    mux->Close();
    acceptor.join();
    std::lock_guard lk(mu);
    for (auto& t : sessions) t.join();
  }
};

// Close of the adapter ends every task its client started (underlays,
// sessions, maintenance): the count of running tasks falls back to where it was
// before the dials. The TSan build runs this too.
TEST(MieruAdapter, CloseLeavesNoTaskBehind) {
  mieruTestServer srv;
  MieruOption o = goodMieru();
  o.Port = srv.port;
  o.HandshakeMode = "HANDSHAKE_STANDARD";
  constant::Metadata m;
  m.DstIP = platform::net::IP::V4(127, 0, 0, 1);
  m.DstPort = 80;
  auto ping = [](const platform::net::ConnPtr& c) {
    ASSERT_FALSE(c->Write(runtime::AsBytes("ping")).err);
    uint8_t buf[4];
    c->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
    auto r = runtime::ReadFull(*c, buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(buf, buf + 4), "pong");
  };
  {
    // Warm-up: helpers that live for the whole process start once.
    auto a = NewMieru(o);
    ASSERT_TRUE(a);
    auto c = (*a)->DialContext(runtime::Background(), m);
    ASSERT_TRUE(c) << c.error().Text();
    ping(*c);
    (*c)->Close();
    (*a)->Close();
  }
  // A task counts as ended only once its captures are gone, a moment after
  // whatever it signals last, and the server in this process ends its side
  // of each connection on its own: no event marks the count settled. Both
  // waits poll it, each bounded by its deadline.
  using clock = std::chrono::steady_clock;
  // The warm-up's tasks (the server's for its session too) end a moment
  // after it: the baseline is the count once it has held still for half a
  // second (within 20 s).
  size_t before = runtime::RunningTasks();
  auto still = clock::now();
  EXPECT_TRUE(platform::net::nettest::Eventually(
      [&] {
        const size_t n = runtime::RunningTasks();
        if (n != before) still = clock::now();
        before = n;
        return clock::now() - still >= std::chrono::milliseconds(500);
      },
      "the task count to hold still for half a second"));
  auto a = NewMieru(o);
  ASSERT_TRUE(a);
  std::vector<platform::net::ConnPtr> conns;
  for (int i = 0; i < 4; i++) {
    auto c = (*a)->DialContext(runtime::Background(), m);
    ASSERT_TRUE(c) << c.error().Text();
    ping(*c);
    conns.push_back(*c);
  }
  EXPECT_GT(runtime::RunningTasks(), before);
  // Closed with its connections still open: the adapter ends them.
  EXPECT_FALSE((*a)->Close());
  for (auto& c : conns) {
    uint8_t b[1];
    EXPECT_TRUE(c->Read(b).err);
  }
  EXPECT_TRUE(platform::net::nettest::TasksBackTo(before));
}

}  // namespace
}  // namespace zantor::adapter::outbound
