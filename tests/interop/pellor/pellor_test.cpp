// The Pellor adapter's runtime contract against a fake runtime embedded as
// its image (tests/peers/pellor_fake_runtime.py: it checks the JSON it is
// given on its own and runs microsocks with the adapter's credentials).
// A dial through an adapter built by the proxy parser reaches the origin;
// the fake's other behaviours (chosen by the identity) show each way a
// start can fail and what is left behind: nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "adapter/outbound/pellor.h"
#include "adapter/parser.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/wait.h"
#include "proxy_peers.h"
#include "runtime/context.h"
#include "transport/pellor/pellor.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
namespace outbound = zantor::adapter::outbound;
namespace pellor = zantor::transport::pellor;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gOrigin;

struct Peers : pp::SuitePeers {
  void Start() {
    StartOrigin(gOrigin);
    if (pp::FindProgram("microsocks").empty()) failure = "microsocks is not installed";
    // The runtime's folders go below the suite's own scratch folder, where
    // the tests can see that none is left behind.
    setenv("TMPDIR", dir.Path().c_str(), 1);
  }
};

Peers* gPeers = nullptr;

class PellorTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  static std::string proxyMap(const std::string& identity) {
    return R"({"type":"qz","name":"p","server":"127.0.0.1","port":443,"password":")" + identity +
           R"(","network":"pellorrdp","tls":true,"certificateFingerprint":")" + std::string(64, 'a') + "\"}";
  }
  static json::Map mapOf(const std::string& identity) {
    return *json::ReadValue(proxyMap(identity))->AsMap();
  }
  std::shared_ptr<outbound::Pellor> adapter(const std::string& identity,
                                            const pellor::Images& images = pellor::CarriedImages()) {
    auto a = outbound::NewPellorWithImages(mapOf(identity), {}, images);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? *a : nullptr;
  }
  Metadata origin() {
    Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().originHttp;
    return m;
  }
  // The runtime folders present now.
  int folders() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(P().dir.Path()))
      if (e.path().filename().string().starts_with("brisel-torvel-quaylets-pellor-")) n++;
    return n;
  }
  static std::string get(zantor::constant::Conn& c, const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (c.Write(zantor::runtime::AsBytes(req)).err) return "write failed";
    c.SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    std::string answer;
    uint8_t buf[4096];
    for (;;) {
      auto r = c.Read(buf);
      if (r.err) break;
      answer.append(reinterpret_cast<char*>(buf), r.n);
    }
    return answer;
  }
};

TEST_F(PellorTest, DialsThroughTheRuntime) {
  auto v = json::ReadValue(proxyMap("normal"));
  auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  Metadata m = origin();
  auto c = (*p)->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_NE(get(**c, "/through-pellor").find("/through-pellor"), std::string::npos);
  EXPECT_EQ(folders(), 1);
  // A second dial uses the running runtime.
  Metadata m2 = origin();
  auto c2 = (*p)->DialContext(zantor::runtime::Background(), m2);
  ASSERT_TRUE(c2.ok()) << c2.error().Text();
  EXPECT_NE(get(**c2, "/again").find("/again"), std::string::npos);
  (*c)->Close();
  (*c2)->Close();
  (*p)->Close();
  EXPECT_EQ(folders(), 0);
}

TEST_F(PellorTest, ARuntimeThatDiesIsStartedAfreshAndCloseEndsIt) {
  auto a = adapter("normal");
  ASSERT_TRUE(a);
  Metadata m = origin();
  auto c = a->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->Close();
  auto first = a->running();
  ASSERT_GT(first.pid, 0);
  struct stat st{};
  ASSERT_EQ(stat((first.folder + "/pellorproxy.dylib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  kill(first.pid, SIGTERM);
  ASSERT_TRUE(zantor::platform::net::nettest::Eventually([&] { return a->running().exited; }, "the runtime's end"));
  Metadata m2 = origin();
  auto again = a->DialContext(zantor::runtime::Background(), m2);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto second = a->running();
  EXPECT_NE(second.port, first.port);
  EXPECT_NE(second.folder, first.folder);
  EXPECT_FALSE(std::filesystem::exists(first.folder));
  EXPECT_NE(get(**again, "/second").find("/second"), std::string::npos);

  a->Close();
  EXPECT_FALSE(std::filesystem::exists(second.folder));
  EXPECT_EQ(kill(second.pid, 0), -1);
  Metadata m3 = origin();
  auto closed = a->DialContext(zantor::runtime::Background(), m3);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text(), "Pellor: adapter is closed");
}

// Each failed start leaves no folder and no process behind.
TEST_F(PellorTest, FailedStarts) {
  struct Case {
    std::string identity, want;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"exit", "Pellor: native runtime rejected configuration or exited", 0ms},
      {"no-listen", "Pellor: native listener startup timed out", 7900ms},
      // Killed 2 s after its input closed.
      {"stubborn", "Pellor: native listener startup timed out", 9900ms},
      // A listener that is not the runtime's own never counts as ready.
      {"foreign", "Pellor: native listener startup timed out", 7900ms},
  };
  // The cases wait out the listener's time limit side by side: each
  // adapter starts a runtime of its own in a folder of its own.
  struct Outcome {
    bool built = false, failed = false;
    std::string text;
    std::chrono::steady_clock::duration took{};
    int pid = -1;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      auto a = adapter(cases[i].identity);
      if (!a) return;
      Outcome& o = outcomes[i];
      o.built = true;
      Metadata m = origin();
      auto start = std::chrono::steady_clock::now();
      auto r = a->DialContext(zantor::runtime::Background(), m);
      o.took = std::chrono::steady_clock::now() - start;
      o.failed = !r.ok();
      if (!r.ok()) o.text = r.error().Text();
      o.pid = a->running().pid;
    });
  }
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& o = outcomes[i];
    SCOPED_TRACE(c.identity);
    ASSERT_TRUE(o.built);
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.text, c.want);
    EXPECT_GE(o.took, c.atLeast);
    EXPECT_LT(o.took, 40s);
    EXPECT_EQ(o.pid, 0);
  }
  EXPECT_EQ(folders(), 0);

  // An image that does not read back as built.
  pellor::Images tampered = pellor::CarriedImages();
  tampered.librarySha256[0] ^= 1;
  auto t = adapter("normal", tampered);
  Metadata m = origin();
  auto r = t->DialContext(zantor::runtime::Background(), m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Pellor: native asset integrity check failed");
  EXPECT_EQ(folders(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--origin=", &gOrigin}});
}
