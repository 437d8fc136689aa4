// End-to-end proof of the kcptun plug-in: the binary fetches through
// kcptun-server (Debian's, standalone: its plug-in mode ignores the plug-in
// environment) which forwards to ss-server. One kcptun-server per row of
// the table; FEC 10+3 is both sides' default. Everything on 127.0.0.1.
#include <gtest/gtest.h>


#include <thread>

#include "platform/net/nettest/lossy.h"
#include "platform/net/udp.h"
#include "interop.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;

std::string gFetch, gOrigin;

struct Row {
  std::string crypt, mode;
  bool nocomp;
  int smuxver;
};

std::string label(const Row& r) {
  return r.crypt + "-" + r.mode + (r.nocomp ? "-nocomp" : "") + "-smux" + std::to_string(r.smuxver);
}

std::vector<Row> rows() {
  std::vector<Row> out;
  // Every crypt name the server and the client share, in the default mode.
  for (const char* c : {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5", "3des", "tea",
                        "xtea", "sm4", "xor", "none"})
    out.push_back({c, "fast", false, 1});
  for (const char* m : {"normal", "fast2", "fast3"}) out.push_back({"aes", m, false, 1});
  out.push_back({"aes", "fast", true, 1});
  out.push_back({"aes", "fast", false, 2});
  out.push_back({"salsa20", "fast3", true, 2});
  return out;
}

class KcptunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new pp::ScratchDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static pp::ScratchDir* dir_;
};
pp::ScratchDir* KcptunTest::dir_ = nullptr;

TEST_F(KcptunTest, FetchesThroughKcptunServerWithEveryRow) {
  std::vector<pp::DaemonPtr> daemons;
  auto start = [&](const std::string& name, std::vector<std::string> argv, uint16_t port, bool udp) {
    std::string prog = argv[0].starts_with("/") ? argv[0] : pp::FindProgram(argv[0]);
    ASSERT_FALSE(prog.empty()) << argv[0] << " not found (install its Debian package)";
    argv[0] = prog;
    daemons.push_back(std::make_unique<pp::Daemon>(argv, dir_->File(name + ".log")));
    ASSERT_TRUE(udp ? pp::WaitUdp(port) : pp::WaitTcp(port)) << name << ": " << daemons.back()->Log();
  };
  uint16_t origin = pp::FreePort(), originTls = pp::FreePort();
  auto pki = pp::MakePki(*dir_);
  ASSERT_NO_FATAL_FAILURE(start(
      "origin",
      {"/usr/bin/python3", gOrigin, std::to_string(origin), std::to_string(originTls), pki.cert, pki.key},
      originTls, false));
  uint16_t ss = pp::FreePort();
  ASSERT_NO_FATAL_FAILURE(start(
      "ss", {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "testpass", "-m", "aes-256-gcm"},
      ss, false));

  for (const Row& r : rows()) {
    SCOPED_TRACE(label(r));
    uint16_t port = pp::FreePort(true);
    std::vector<std::string> argv = {"kcptun-server",
                                     "-l",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-t",
                                     "127.0.0.1:" + std::to_string(ss),
                                     "--key",
                                     "kcp secret",
                                     "--crypt",
                                     r.crypt,
                                     "--mode",
                                     r.mode,
                                     "--smuxver",
                                     std::to_string(r.smuxver)};
    if (r.nocomp) argv.push_back("--nocomp");
    ASSERT_NO_FATAL_FAILURE(start("kcp-" + label(r), argv, port, true));
    std::string opts = "{\"key\":\"kcp secret\",\"crypt\":\"" + r.crypt + "\",\"mode\":\"" + r.mode +
                       "\",\"smuxver\":" + std::to_string(r.smuxver) + (r.nocomp ? ",\"nocomp\":true" : "") +
                       "}";
    std::string proxy =
        "{\"type\":\"ss\",\"name\":\"k\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
        ",\"cipher\":\"aes-256-gcm\",\"password\":\"testpass\",\"plugin\":\"kcptun\",\"plugin-opts\":" +
        opts + "}";
    std::string url = "http://127.0.0.1:" + std::to_string(origin) + "/kcp-" + label(r);
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
    auto res = pp::Run({gFetch}, req, {}, 30s);
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_NE(res.out.find("\"ok\":true"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("/kcp-" + label(r)), std::string::npos) << res.out;
    daemons.pop_back();  // this row's kcptun-server
  }
}

// A megabyte fetched through kcptun-server over a link that loses 5 % of
// the datagrams each way and reorders 5 %: the body arrives whole, with
// the default FEC and without it, the same shape at both ends: the
// client reads a shard count of 0 as the default (10+3) and turns FEC off
// with a negative one, the server reads 0 as off. (Sent 10+3, a server
// without FEC learns the shape from the datagrams, and on this link it
// sometimes stopped resending every segment the client had not
// acknowledged, as if a made-up acknowledgement had reached it: about one
// fetch in fifteen stalled on a loaded machine.)
TEST_F(KcptunTest, FetchesThroughALossyLink) {
  std::vector<pp::DaemonPtr> daemons;
  auto start = [&](const std::string& name, std::vector<std::string> argv, uint16_t port, bool udp) {
    std::string prog = argv[0].starts_with("/") ? argv[0] : pp::FindProgram(argv[0]);
    ASSERT_FALSE(prog.empty()) << argv[0] << " not found (install its Debian package)";
    argv[0] = prog;
    daemons.push_back(std::make_unique<pp::Daemon>(argv, dir_->File(name + ".log")));
    ASSERT_TRUE(udp ? pp::WaitUdp(port) : pp::WaitTcp(port)) << name << ": " << daemons.back()->Log();
  };
  uint16_t origin = pp::FreePort(), originTls = pp::FreePort();
  auto pki = pp::MakePki(*dir_);
  ASSERT_NO_FATAL_FAILURE(start(
      "lossy-origin",
      {"/usr/bin/python3", gOrigin, std::to_string(origin), std::to_string(originTls), pki.cert, pki.key},
      originTls, false));
  uint16_t ss = pp::FreePort();
  ASSERT_NO_FATAL_FAILURE(start(
      "lossy-ss", {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "testpass", "-m", "aes-256-gcm"},
      ss, false));
  struct Shape {
    int serverData, serverParity, clientData, clientParity;
  };
  for (auto [data, parity, clientData, clientParity] : {Shape{10, 3, 10, 3}, Shape{0, 0, -1, -1}}) {
    std::string fec = std::to_string(data) + "+" + std::to_string(parity);
    SCOPED_TRACE(fec);
    uint16_t port = pp::FreePort(true);
    ASSERT_NO_FATAL_FAILURE(start("lossy-kcp-" + fec,
                                  {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                   "127.0.0.1:" + std::to_string(ss), "--key", "kcp secret", "--crypt", "aes",
                                   "--mode", "fast2", "--datashard", std::to_string(data), "--parityshard",
                                   std::to_string(parity)},
                                  port, true));
    net::nettest::LossyRelay relay(port, {.drop = 0.05, .reorder = 0.05, .duplicate = 0.01, .seed = 29});
    std::string opts = "{\"key\":\"kcp secret\",\"crypt\":\"aes\",\"mode\":\"fast2\",\"datashard\":" +
                       std::to_string(clientData) + ",\"parityshard\":" + std::to_string(clientParity) + "}";
    std::string proxy =
        "{\"type\":\"ss\",\"name\":\"k\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(relay.Port()) +
        ",\"cipher\":\"aes-256-gcm\",\"password\":\"testpass\",\"plugin\":\"kcptun\",\"plugin-opts\":" + opts +
        "}";
    constexpr int n = 1000000;
    std::string req = "{\"url\":\"http://127.0.0.1:" + std::to_string(origin) + "/big?n=" + std::to_string(n) +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":60000,\"maxBodyBytes\":2000000,\"proxy\":" +
                      proxy + "}";
    auto res = pp::Run({gFetch}, req, {}, 90s);
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_NE(res.out.find("\"ok\":true"), std::string::npos) << res.out.substr(0, 300);
    EXPECT_NE(res.out.find(std::string(n, 'x')), std::string::npos) << res.out.substr(0, 300);
    EXPECT_GT(relay.toServer->Dropped() + relay.toClient->Dropped(), 0u);
    daemons.pop_back();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}});
}
