// The Mieru adapter called directly, against the Go peer in server mode:
// how the multiplexing level places sessions on underlays, and that an
// answer arriving 15 s after the request reaches a caller who set a read
// deadline of its own. (That Close of the adapter leaves no task behind is
// a unit test of the adapter, which also runs under ThreadSanitizer.)
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "adapter/parser.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "proxy_peers.h"
#include "runtime/io.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;

std::string gPeer;

struct AdapterPeers {
  pp::ScratchDir dir;
  std::vector<pp::DaemonPtr> daemons;
  uint16_t plain = 0, slow = 0;
  std::shared_ptr<net::TcpListener> origin;
  std::thread originTask;
  std::string failure;

  void peer(uint16_t& port, std::vector<std::string> extra) {
    port = pp::FreePort();
    std::vector<std::string> argv = {gPeer, "serve", "-listen", "127.0.0.1:" + std::to_string(port), "-users",
                                     "alice:s3cret"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemons.push_back(std::make_unique<pp::Daemon>(argv, dir.File(std::to_string(port) + ".log")));
    if (failure.empty() && !pp::WaitTcp(port)) failure = "peer did not start: " + daemons.back()->Log();
  }
  void Start() {
    peer(plain, {});
    peer(slow, {"-slow-ms", "15000"});
    // An origin that answers every line with "pong".
    auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!ln) {
      failure = ln.error().Text();
      return;
    }
    origin = *ln;
    originTask = std::thread([ln = origin] {
      std::vector<std::thread> conns;
      while (true) {
        auto c = ln->Accept();
        if (!c) break;
        conns.emplace_back([c = *c] {
          uint8_t buf[4096];
          while (true) {
            auto r = c->Read(buf);
            if (r.err) break;
            if (c->Write(zantor::runtime::AsBytes("pong")).err) break;
          }
          c->Close();
        });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~AdapterPeers() {
    daemons.clear();
    if (origin) origin->Close();
    if (originTask.joinable()) originTask.join();
  }
};

AdapterPeers* gPeers = nullptr;
using MieruAdapter = peers::PeersTest<AdapterPeers, &gPeers>;

zantor::constant::ProxyPtr adapterFor(uint16_t port, const std::string& extra = "") {
  auto v = zantor::platform::json::ReadValue(R"({"type":"mieru","name":"m","server":"127.0.0.1","port":)" +
                                             std::to_string(port) +
                                             R"(,"transport":"TCP","username":"alice","password":"s3cret")" + extra +
                                             "}");
  EXPECT_TRUE(v.ok());
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  return p.ok() ? *p : nullptr;
}

zantor::constant::Metadata toOrigin() {
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = gPeers->origin->Addr().port;
  return m;
}

// One round trip on a dialled connection.
void adapterPing(const net::ConnPtr& c) {
  ASSERT_FALSE(c->Write(zantor::runtime::AsBytes("ping")).err);
  uint8_t buf[4];
  c->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
  auto r = zantor::runtime::ReadFull(*c, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + 4), "pong");
}

// Sessions share underlays as the multiplexing level says: each session's
// local address is its underlay's.
TEST_F(MieruAdapter, MultiplexingLevelPlacesSessions) {
  struct Case {
    const char* level;
    bool shared;
  } cases[] = {{"MULTIPLEXING_OFF", false}, {"MULTIPLEXING_HIGH", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto p = adapterFor(P().plain, std::string(R"(,"multiplexing":")") + c.level + "\"");
    ASSERT_TRUE(p);
    std::vector<net::ConnPtr> conns;
    std::set<std::string> underlays;
    constexpr int kDials = 8;
    for (int i = 0; i < kDials; i++) {
      auto m = toOrigin();
      auto conn = p->DialContext(zantor::runtime::Background(), m);
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      adapterPing(*conn);
      underlays.insert((*conn)->LocalAddr().String());
      conns.push_back(*conn);
    }
    // High: an existing underlay is taken with probability 3j/(3j+1); eight
    // dials on eight underlays would be a chance below one in 10^4.
    if (c.shared)
      EXPECT_LT(underlays.size(), size_t{kDials});
    else
      EXPECT_EQ(underlays.size(), size_t{kDials});
    for (auto& conn : conns) conn->Close();
    EXPECT_FALSE(p->Close());
  }
}

// The origin's answer comes 15 s after the request: the 10 s watchdog of a
// client read must not fire while the caller has a deadline of its own.
TEST_F(MieruAdapter, SlowAnswerReachesACallerWithItsOwnDeadline) {
  auto p = adapterFor(P().slow);
  auto m = toOrigin();
  auto conn = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE((*conn)->Write(zantor::runtime::AsBytes("ping")).err);
  (*conn)->SetReadDeadline(zantor::runtime::DeadlineAfter(60s));
  uint8_t buf[4];
  auto r = zantor::runtime::ReadFull(**conn, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + 4), "pong");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
  (*conn)->Close();
  p->Close();
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--peer=", &gPeer}});
}
