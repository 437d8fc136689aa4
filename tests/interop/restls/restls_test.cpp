// End-to-end proof of the restls plug-in: the binary fetches through the
// restls server of tests/peers, which relays the handshake to openssl
// s_server (TLS 1.3; TLS 1.2 with an ECDHE AES-GCM suite) and carries the
// Shadowsocks stream to ss-server, for every restls preset, the default
// record script and one with "?" and "<". Servers that do not prove
// themselves, and records whose tag does not verify, end the fetch.
// Everything listens on 127.0.0.1, on free ports.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "interop.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "proxy_peers.h"
#include "transport/restls/restls.h"

namespace {

namespace pp = proxy_peers;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gServer;

struct Peers : pp::SuitePeers {
  uint16_t ss = 0;
  std::map<std::string, uint16_t> restls;  // restls servers by name

  uint16_t tlsServer(const std::string& name, std::vector<std::string> extra) {
    uint16_t port = pp::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", pki.cert, "-key", pki.key, "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, port);
    return port;
  }

  void Start() {
    StartOrigin(gOrigin);
    ss = pp::FreePort();
    start("ss", {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "testpass", "-m", "aes-128-gcm"},
          ss);
    std::map<std::string, uint16_t> tls;
    tls["13"] = tlsServer("tls13", {"-tls1_3"});
    const std::string gcm = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
    tls["12"] = tlsServer("tls12", {"-tls1_2", "-cipher", gcm});
    for (const char* curve : {"P-256", "P-384", "P-521"})
      tls[std::string("12-") + curve] = tlsServer(std::string("tls12-") + curve, {"-tls1_2", "-cipher", gcm, "-groups", curve});
    struct R {
      const char* name;
      const char* tls;
      const char* mode;
    } servers[] = {{"13", "13", ""},          {"12", "12", ""},          {"13-forge", "13", "forge"},
                   {"12-forge", "12", "forge"}, {"13-badtag", "13", "badtag"}, {"12-badtag", "12", "badtag"},
                   {"13-ask2", "13", "ask2"}, {"12-ask2", "12", "ask2"},
                   {"12-P-256", "12-P-256", ""}, {"12-P-384", "12-P-384", ""}, {"12-P-521", "12-P-521", ""}};
    for (const R& r : servers) {
      uint16_t port = pp::FreePort();
      restls[r.name] = port;
      std::vector<std::string> argv = {"/usr/bin/python3", gServer, std::to_string(port),
                                       std::to_string(tls[r.tls]), std::to_string(ss), "rlpass"};
      if (*r.mode) argv.push_back(r.mode);
      start(std::string("restls-") + r.name, argv, port);
    }
  }
};

Peers* gPeers = nullptr;

class RestlsTest : public peers::PeersTest<Peers, &gPeers> {
 protected:

  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000) {
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":" + std::to_string(timeoutMs) +
                      ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }

  void fetchAll(const std::string& name, const std::string& proxy) {
    for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      std::string url = std::string(scheme) + "://localhost:" + std::to_string(port) + "/" + name;
      auto r = fetch(url, proxy);
      EXPECT_EQ(r.exitCode, 0) << name << " " << url;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << " " << url << ": " << r.out;
      EXPECT_NE(r.out.find("/" + name), std::string::npos) << name << " " << url << ": " << r.out;
    }
  }

  void fails(const std::string& name, const std::string& proxy) {
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/" + name, proxy, 4000);
    EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << name << ": " << r.out;
  }
};

std::string restls(uint16_t port, const std::string& hint, const std::string& fp = "",
                   const std::string& script = "", const std::string& password = "rlpass") {
  std::string s = "{\"type\":\"ss\",\"name\":\"r\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                   ",\"cipher\":\"aes-128-gcm\",\"password\":\"testpass\",\"plugin\":\"restls\"";
  if (!fp.empty()) s += ",\"client-fingerprint\":\"" + fp + "\"";
  s += ",\"plugin-opts\":{\"host\":\"localhost\",\"password\":\"" + password + "\",\"version-hint\":\"" + hint +
       "\"";
  if (!script.empty()) s += ",\"restls-script\":\"" + script + "\"";
  return s + "}}";
}

TEST_F(RestlsTest, Tls13EveryPreset) {
  for (const char* fp : {"", "chrome", "firefox", "safari", "ios"})
    fetchAll(std::string("r13-") + fp, restls(P().restls["13"], "tls13", fp));
}

TEST_F(RestlsTest, Tls12GcmEveryPreset) {
  for (const char* fp : {"", "chrome", "firefox", "safari", "ios"})
    fetchAll(std::string("r12-") + fp, restls(P().restls["12"], "tls12", fp));
}

// The key exchange uses the eager key that the session id committed to, on
// each curve the server may pick; on P-521, which the session id cannot
// commit to, the server cannot check the client and does not prove itself.
TEST_F(RestlsTest, Tls12EagerKeysOnEachCurve) {
  fetchAll("r12-p256", restls(P().restls["12-P-256"], "tls12", "firefox"));
  fetchAll("r12-p384", restls(P().restls["12-P-384"], "tls12", "safari"));
  fails("r12-p521", restls(P().restls["12-P-521"], "tls12", "safari"));
}

// Records sized once per configuration ("?"), records that wait for the
// server ("<"), a record of padding alone (0) and a script that ends.
TEST_F(RestlsTest, ScriptWithOnceDrawnLengthsAndResponses) {
  const std::string script = "60?40<2,0<1,100~50,20";
  fetchAll("r13-script", restls(P().restls["13"], "tls13", "", script));
  fetchAll("r12-script", restls(P().restls["12"], "tls12", "safari", script));
}

// The server asks for two responses in its first record; the client
// answers with two forced records before its data goes on.
TEST_F(RestlsTest, ServerAsksForResponses) {
  fetchAll("r13-ask2", restls(P().restls["13-ask2"], "tls13"));
  fetchAll("r12-ask2", restls(P().restls["12-ask2"], "tls12"));
}

// A server that relays the handshake without proving itself (the real
// site, or a man in the middle) is refused, as is a client password the
// server does not share: the server then relays without masking.
TEST_F(RestlsTest, UnprovenServerIsRefused) {
  fails("forge13", restls(P().restls["13-forge"], "tls13"));
  fails("forge12", restls(P().restls["12-forge"], "tls12"));
  fails("wrongpw13", restls(P().restls["13"], "tls13", "", "", "other"));
  fails("wrongpw12", restls(P().restls["12"], "tls12", "", "", "other"));
  fetchAll("r13-after-refusals", restls(P().restls["13"], "tls13"));
}

// A server record whose tag does not verify is taken for a relayed record
// of the real site; it does not open as one, so the connection ends.
TEST_F(RestlsTest, BrokenTagEndsTheConnection) {
  fails("badtag13", restls(P().restls["13-badtag"], "tls13"));
  fails("badtag12", restls(P().restls["12-badtag"], "tls12"));
}

TEST_F(RestlsTest, BadSettingsAreInputErrors) {
  for (const auto& proxy : {restls(P().restls["13"], "tls1.3"), restls(P().restls["13"], "tls13", "", "32769"),
                            restls(P().restls["13"], "tls13", "", "100x")}) {
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x", proxy);
    EXPECT_NE(r.out.find("\"code\":\"INPUT\""), std::string::npos) << proxy << ": " << r.out;
  }
}

// The restls connection in the connection contract suite: its peer end is
// what the restls server (over openssl s_server, TLS 1.3) hands to a
// target listener of this process.
struct ContractPeers {
  pp::ScratchDir dir;
  pp::Pki pki;
  std::vector<pp::DaemonPtr> daemons;
  std::shared_ptr<zantor::platform::net::TcpListener> target;
  uint16_t port = 0, port12 = 0;
  std::shared_ptr<const zantor::transport::restls::Config> cfg;
  std::string failure;

  ContractPeers() {
    namespace net = zantor::platform::net;
    pki = pp::MakePki(dir);
    // the TLS client checks the relayed certificate against the system store
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!ln) {
      failure = ln.error().Text();
      return;
    }
    target = *ln;
    uint16_t tls = pp::FreePort();
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{pp::FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(tls),
                                 "-cert", pki.cert, "-key", pki.key, "-www", "-tls1_3"},
        dir.File("tls.log")));
    if (!pp::WaitTcp(tls)) failure = "openssl s_server did not start: " + daemons.back()->Log();
    port = pp::FreePort();
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{"/usr/bin/python3", gServer, std::to_string(port), std::to_string(tls),
                                 std::to_string(target->Addr().port), "rlpass"},
        dir.File("restls.log")));
    if (failure.empty() && !pp::WaitTcp(port)) failure = "restls server did not start: " + daemons.back()->Log();
    // A script without "<": the suite writes without reading, and a record
    // asking for an answer would hold every later write until a read
    // brings the answer in (the default script runs in the fetches above).
    uint16_t tls12 = pp::FreePort();
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{pp::FindProgram("openssl"), "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(tls12), "-cert", pki.cert, "-key", pki.key, "-www",
                                 "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        dir.File("tls12.log")));
    if (failure.empty() && !pp::WaitTcp(tls12)) failure = "openssl s_server did not start: " + daemons.back()->Log();
    port12 = pp::FreePort();
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{"/usr/bin/python3", gServer, std::to_string(port12), std::to_string(tls12),
                                 std::to_string(target->Addr().port), "rlpass"},
        dir.File("restls12.log")));
    if (failure.empty() && !pp::WaitTcp(port12)) failure = "restls server did not start: " + daemons.back()->Log();
    auto c = zantor::transport::restls::NewRestlsConfig("localhost", "rlpass", "tls13", "250?100,350~100,600~100", "");
    if (c) cfg = *c;
  }
};

// Made on first use and stopped at exit with the other statics, so no
// server outlives the test.
ContractPeers& contractPeers() {
  static ContractPeers peers;
  return peers;
}

std::pair<uint16_t, std::shared_ptr<zantor::platform::net::TcpListener>> contractEndpoints(bool tls12 = false) {
  return {tls12 ? contractPeers().port12 : contractPeers().port, contractPeers().target};
}

zantor::runtime::Result<zantor::platform::net::nettest::ConnPair> restlsPair() {
  namespace net = zantor::platform::net;
  ContractPeers* peers = &contractPeers();
  if (!peers->failure.empty()) return zantor::runtime::Error::New(peers->failure);
  auto raw = net::DialTcp(zantor::runtime::Background(), *net::AddrPort::Parse("127.0.0.1:" + std::to_string(peers->port)));
  if (!raw) return raw.error();
  auto c = zantor::transport::restls::NewRestls(zantor::runtime::Background(), *raw, peers->cfg);
  if (!c) return c.error();
  auto b = peers->target->Accept();
  if (!b) return b.error();
  return net::nettest::ConnPair{*c, *b, nullptr};
}

ZANTOR_CONN_CONTRACT(Restls, restlsPair);

// Under the default script the first record asks for an answer and later
// writes are held until a read brings it in. A writer that half-closes
// without reading still gets everything Write accepted to the server:
// held data goes out before the close notice.
TEST(RestlsConn, CloseWriteSendsHeldData) {
  namespace net = zantor::platform::net;
  ASSERT_EQ(contractPeers().failure, "");
  auto cfg = zantor::transport::restls::NewRestlsConfig("localhost", "rlpass", "tls13", "", "");
  ASSERT_TRUE(cfg);
  auto [port, target] = contractEndpoints();
  auto raw = net::DialTcp(zantor::runtime::Background(), *net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(raw);
  auto a = zantor::transport::restls::NewRestls(zantor::runtime::Background(), *raw, *cfg);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = target->Accept();
  ASSERT_TRUE(b);
  std::vector<uint8_t> sent(6000);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(i * 13);
  ASSERT_FALSE((*a)->Write(std::span(sent).first(40)).err);
  ASSERT_FALSE((*a)->Write(std::span(sent).subspan(40)).err);
  ASSERT_FALSE((*a)->CloseWrite());
  (*b)->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::seconds(20)));
  std::vector<uint8_t> got(sent.size());
  EXPECT_FALSE(zantor::runtime::ReadFull(**b, got).err);
  EXPECT_EQ(got, sent);
  (*a)->Close();
}

// Connections of one TLS 1.2 configuration share its ticket cache: the
// second resumes (an abbreviated handshake, the session id built with the
// ticket, the client Finished bound into its first restls record) and its
// stream works both ways.
TEST(RestlsConn, Tls12ResumesWithATicket) {
  namespace net = zantor::platform::net;
  ASSERT_EQ(contractPeers().failure, "");
  auto cfg = zantor::transport::restls::NewRestlsConfig("localhost", "rlpass", "tls12", "", "");
  ASSERT_TRUE(cfg);
  auto [port, target] = contractEndpoints(true);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    auto raw = net::DialTcp(zantor::runtime::Background(), *net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(raw);
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), std::chrono::seconds(10));
    auto a = zantor::transport::restls::NewRestls(ctx, *raw, *cfg);
    cancel();
    ASSERT_TRUE(a) << a.error().Text() << "\n" << contractPeers().daemons.back()->Log();
    EXPECT_EQ((*a)->UConn->State().didResume, round > 0);
    std::string ping = "ping " + std::to_string(round), pong = "pong " + std::to_string(round);
    // the server reaches the target once the first restls record is in
    ASSERT_FALSE((*a)->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())).err);
    auto [actx, acancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), std::chrono::seconds(10));
    auto b = target->Accept(actx);
    acancel();
    ASSERT_TRUE(b) << contractPeers().daemons.back()->Log();
    (*b)->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::seconds(20)));
    (*a)->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::seconds(20)));
    std::string got(ping.size(), 0);
    ASSERT_FALSE(zantor::runtime::ReadFull(**b, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).err);
    EXPECT_EQ(got, ping);
    ASSERT_FALSE((*b)->Write(std::span(reinterpret_cast<const uint8_t*>(pong.data()), pong.size())).err);
    std::string back(pong.size(), 0);
    ASSERT_FALSE(zantor::runtime::ReadFull(**a, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())).err);
    EXPECT_EQ(back, pong);
    (*a)->Close();
    (*b)->Close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--fetch=")) gFetch = a.substr(8);
    if (a.starts_with("--origin=")) gOrigin = a.substr(9);
    if (a.starts_with("--server=")) gServer = a.substr(9);
  }
  return RUN_ALL_TESTS();
}
