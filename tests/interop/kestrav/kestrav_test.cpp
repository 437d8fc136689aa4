// End-to-end proof of the Kestrav adapter (wire versions 1 and 2) against
// the Go Kestrav server of tests/peers/kestravpeer, written from the wire
// description on Go's crypto/tls, quic-go and x/crypto, with the shared
// test constants: fetches by the binary through every carrier pair with and
// without the lane multiplexer, the mix carrier's fallback, Morph under TLS
// and QUIC, setup results, ALPN refusal, the multiplexers' bad frames from
// the server, stalled credit, a 64 MiB download under each window, the
// exporter binding checked against openssl s_server's keying material, and
// the plain stream connections over real lanes in the contract suite.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "adapter/outbound/kestrav.h"
#include "adapter/parser.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
namespace kes = zantor::transport::kestrav;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gPeer, gConstants;
const std::string kSecret = "kestrav-interop-shared-key";
const std::string kMorphKey = "kestrav-interop-morph-key";
constexpr size_t kBig = 64u << 20;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The exporter label of the shared test constants, as text (the test
// values are printable so that openssl can take them on its command line).
std::string exporterLabel() {
  std::regex re("exporter-label = ([0-9a-f]+)");
  std::smatch m;
  std::string text = readFile(gConstants);
  if (!std::regex_search(text, m, re)) return "";
  std::string hex = m[1], out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One PKI for the process: the trust store that the adapter's dials read
// from SSL_CERT_FILE is the same for the fixture's servers and the contract
// suite's.
const pp::Pki& processPki() {
  static auto* held = [] {
    auto* h = new std::pair<pp::ScratchDir, pp::Pki>();
    h->second = pp::MakePki(h->first);
    setenv("SSL_CERT_FILE", h->second.caCert.c_str(), 1);
    return h;
  }();
  return held->second;
}

// The binary and this process speak with the test server only when the
// build carries the test constants it reads.
std::string constantsMissing() {
  const auto* c = kes::BuiltinKestravConstants();
  if (c && c->testValues) return "";
  return "this build carries no Kestrav test constants (configure with ZANTOR_KESTRAV_TEST_CONSTANTS=ON "
         "and ZANTOR_KESTRAV_CONSTANTS empty)";
}

std::string proxyMapFor(uint16_t port, const std::string& extra) {
  return R"({"type":"kestrav","name":"k","server":"127.0.0.1","sni":"localhost","tls":true,"password":")" + kSecret +
         R"(","port":)" + std::to_string(port) + extra + "}";
}

struct Peers : pp::SuitePeers {
  std::map<std::string, uint16_t> port;
  std::map<std::string, std::string> log;
  uint16_t origin = 0;
  std::unique_ptr<peers::Nginx> nginx;

  void server(const std::string& name, std::vector<std::string> extra = {}) {
    if (!failure.empty()) return;
    uint16_t p = pp::FreePort();
    port[name] = p;
    log[name] = dir.File(name + ".log");
    std::vector<std::string> argv = {gPeer, "-listen", "127.0.0.1:" + std::to_string(p), "-cert", pki.cert,
                                     "-key", pki.key, "-constants", gConstants, "-secret", kSecret, "-log",
                                     log[name]};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, p);
  }

  void Start() {
    failure = constantsMissing();
    if (!failure.empty()) return;
    pki = processPki();
    std::string root = dir.File("www");
    std::system(("mkdir -p " + root + " && printf 'kestrav origin\\n' > " + root + "/hello.txt && truncate -s " +
                 std::to_string(kBig) + " " + root + "/big.bin")
                    .c_str());
    origin = pp::FreePort();
    std::string block = "  server {\n    listen 127.0.0.1:" + std::to_string(origin) + ";\n    root " + root +
                        ";\n    location / {}\n  }\n";
    nginx = std::make_unique<peers::Nginx>(dir, block, std::vector<uint16_t>{origin});
    if (!nginx->Ready()) failure = "nginx did not start: " + nginx->Log();
    server("v1");
    server("v2", {"-version", "2"});
    server("v1-no-udp", {"-refuse", "udp"});
    server("v1-no-tcp", {"-refuse", "tcp"});
    server("v2-morph1", {"-version", "2", "-morph", kMorphKey, "-morph-version", "1"});
    server("v2-morph2", {"-version", "2", "-morph", kMorphKey, "-morph-version", "2"});
    server("v2-no-alpn", {"-version", "2", "-no-alpn"});
    server("v1-stall", {"-stall"});
    server("v2-stall", {"-version", "2", "-stall"});
    for (int r : {1, 6, 9}) server("v1-result-" + std::to_string(r), {"-result", std::to_string(r)});
    for (const char* e : {"other-flow", "overflow", "rst", "rst-fin", "truncated", "unknown-kind"}) {
      server(std::string("v1-edge-") + e, {"-edge", e});
    }
    for (const char* e : {"other-flow", "overflow", "data-after-fin", "rst", "rst-fin", "truncated", "unknown-kind"}) {
      server(std::string("v2-edge-") + e, {"-version", "2", "-edge", e});
    }
    // openssl s_server prints each connection's keying material for the
    // exporter label, then what the client sent.
    port["openssl"] = pp::FreePort();
    start("openssl",
          {"/bin/sh", "-c",
           "sleep 3600 | exec openssl s_server -accept 127.0.0.1:" + std::to_string(port["openssl"]) + " -cert " +
               pki.cert + " -key " + pki.key + " -tls1_3 -alpn kv2 -keymatexport " + exporterLabel() +
               " -keymatexportlen 32"},
          port["openssl"]);
  }
};

Peers* gPeers = nullptr;

class KestravTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  std::string proxyMap(const std::string& server, const std::string& extra) {
    return proxyMapFor(P().port[server], extra);
  }

  pp::RunResult fetch(const std::string& path, const std::string& proxy,
                      std::map<std::string, std::string> env = {}) {
    std::string req = R"({"url":"http://127.0.0.1:)" + std::to_string(P().origin) + path +
                      R"(","allowHttpSubscription":true,"timeoutMs":20000,"proxy":)" + proxy + "}";
    env["SSL_CERT_FILE"] = P().pki.caCert;
    return pp::Run({gFetch}, req, env, 40s);
  }

  zantor::constant::ProxyPtr parse(const std::string& text) {
    return peers::ParseOrFail(text);
  }

  Metadata toOrigin() {
    Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().origin;
    return m;
  }

  // Sends a GET for path and reads the answer to its end; the count of
  // bytes and the error that ended it. The deadline bounds each read, not
  // the whole answer: a stalled flow fails, a slow one (64 MiB over QUIC
  // under the sanitizers on a busy machine) finishes.
  static std::pair<size_t, std::string> get(const zantor::constant::ConnPtr& c, const std::string& path,
                                            std::string* head = nullptr) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    if (auto w = c->Write(zantor::runtime::AsBytes(req)); w.err) return {0, w.err.Text()};
    size_t total = 0;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      c->SetReadDeadline(zantor::runtime::DeadlineAfter(30s));
      auto r = c->Read(buf);
      if (r.err) return {total, r.err.Text()};
      if (head && head->size() < 4096) head->append(buf.begin(), buf.begin() + std::min<size_t>(r.n, 4096));
      total += r.n;
    }
  }

  // Waits until the server's log holds text at least times times.
  bool logHas(const std::string& name, const std::string& text, size_t times = 1) {
    return peers::WaitUntil([&] { return peers::CountOf(readFile(P().log[name]), text) >= times; });
  }
};

TEST_F(KestravTest, FetchesThroughEveryCarrierPair) {
  struct Case {
    std::string server, extra, lanes;
  };
  std::vector<Case> cases;
  for (const char* server : {"v1", "v2"}) {
    for (const char* mux : {"", R"(,"mux":true)"}) {
      for (const char* up : {"tcp", "udp"}) {
        for (const char* down : {"tcp", "udp"}) {
          cases.push_back({server, std::string(R"(,"up":")") + up + R"(","down":")" + down + "\"" +
                                       (std::string(server) == "v2" ? R"(,"version":2)" : "") + mux,
                           std::string(up) + "/" + down});
        }
      }
    }
  }
  for (const auto& c : cases) {
    auto r = fetch("/hello.txt", proxyMap(c.server, c.extra));
    EXPECT_EQ(r.exitCode, 0) << c.extra;
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << c.server << c.extra << ": " << r.out;
    EXPECT_NE(r.out.find("kestrav origin"), std::string::npos) << c.server << c.extra << ": " << r.out;
  }
  std::string v1 = readFile(P().log["v1"]);
  // Flags as the server read them: a single lane is role 0; a pair sends
  // role 1 with the target on the up lane and role 2 on the down lane, bits
  // 3 and 4 telling the carriers.
  EXPECT_NE(v1.find("opening carrier=1 role=0 packet=0 up=0 down=0"), std::string::npos) << v1;
  EXPECT_NE(v1.find("opening carrier=2 role=0 packet=0 up=1 down=1"), std::string::npos) << v1;
  EXPECT_NE(v1.find("opening carrier=1 role=1 packet=0 up=0 down=1"), std::string::npos) << v1;
  EXPECT_NE(v1.find("opening carrier=2 role=2 packet=0 up=0 down=1 flow="), std::string::npos) << v1;
  EXPECT_NE(v1.find("mux marker"), std::string::npos) << v1;
  EXPECT_NE(v1.find("alpn=\"kes/1\""), std::string::npos) << v1;
  std::string v2 = readFile(P().log["v2"]);
  EXPECT_NE(v2.find("alpn=\"kv2\""), std::string::npos) << v2;
  EXPECT_NE(v2.find("mux open flow="), std::string::npos) << v2;
  EXPECT_EQ(v2.find("auth failed"), std::string::npos) << v2;
}


// mix/mix: the primary carrier is one bit of the flow's ids; a server that
// refuses it makes the other carrier win on the fallback. Every fetch
// succeeds either way, and the refused carrier never opens a flow. The
// servers refuse a lane at once (a closed TLS lane, a QUIC version
// negotiation), so the fallback timeout only bounds the carrier that works:
// a wide one, for a busy machine under the sanitizers.
TEST_F(KestravTest, MixFallsBackToTheOtherCarrier) {
  std::map<std::string, std::string> env{{"KES_MIX_FALLBACK_TIMEOUT", "15s"}};
  for (const char* server : {"v1-no-udp", "v1-no-tcp"}) {
    for (int i = 0; i < 4; i++) {
      auto r = fetch("/hello.txt", proxyMap(server, R"(,"up":"mix","down":"MIX")"), env);
      EXPECT_NE(r.out.find("kestrav origin"), std::string::npos) << server << ": " << r.out;
    }
  }
  std::string noUdp = readFile(P().log["v1-no-udp"]), noTcp = readFile(P().log["v1-no-tcp"]);
  EXPECT_EQ(noUdp.find("carrier=2"), std::string::npos) << noUdp;
  EXPECT_EQ(noTcp.find("carrier=1"), std::string::npos) << noTcp;
  // An invalid fallback timeout fails every flow, mix or not.
  auto r = fetch("/hello.txt", proxyMap("v1", R"(,"up":"tcp","down":"tcp")"), {{"KES_MIX_FALLBACK_TIMEOUT", "-1s"}});
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
}

// Morph versions 1 and 2 (each prelude) under TLS lanes and QUIC lanes.
TEST_F(KestravTest, MorphUnderTLSAndQUIC) {
  struct Case {
    std::string server, extra, prelude;
  };
  std::vector<Case> cases = {
      {"v2-morph1", R"(,"morph-version":1)", ""},
      {"v2-morph2", R"(,"morph-version":2)", "low7"},
      {"v2-morph2", R"(,"morph-version":2,"morph-prelude":"low7")", "low7"},
      {"v2-morph2", R"(,"morph-version":2,"morph-prelude":"full8")", "full8"},
  };
  for (const auto& c : cases) {
    for (const char* carriers : {R"(,"up":"tcp","down":"tcp")", R"(,"up":"udp","down":"udp")",
                                 R"(,"up":"tcp","down":"udp","mux":true)"}) {
      std::string extra = std::string(R"(,"version":2,"morph":true,"morph-key":")") + kMorphKey + "\"" + c.extra + carriers;
      auto r = fetch("/hello.txt", proxyMap(c.server, extra));
      EXPECT_NE(r.out.find("kestrav origin"), std::string::npos) << extra << ": " << r.out;
    }
  }
  std::string log2 = readFile(P().log["v2-morph2"]);
  EXPECT_NE(log2.find("morph prelude full8"), std::string::npos) << log2;
  EXPECT_NE(log2.find("quic lane authenticated"), std::string::npos) << log2;
  EXPECT_EQ(log2.find("auth failed"), std::string::npos) << log2;
  // A wrong Morph key garbles the TLS handshake: a clear failure.
  auto r = fetch("/hello.txt", proxyMap("v2-morph2", R"(,"version":2,"morph":true,"morph-key":"wrong","morph-version":2,"up":"tcp","down":"tcp")"));
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
}

TEST_F(KestravTest, ServerRefusalsAreClearErrors) {
  struct Case {
    std::string server, extra, want;
  };
  std::vector<Case> cases = {
      {"v1-result-1", R"(,"up":"tcp","down":"tcp")", "Kestrav flow rejected: INVALID_REQUEST"},
      {"v1-result-6", R"(,"up":"tcp","down":"udp")", "Kestrav flow rejected: SESSION_REPLACED"},
      {"v1-result-9", R"(,"up":"udp","down":"udp")", "Kestrav flow rejected with invalid result 9"},
      {"v2-no-alpn", R"(,"version":2)", "Kestrav V2 TLS did not negotiate kv2"},
      {"v2-no-alpn", R"(,"version":2,"up":"udp","down":"udp")", "Kestrav V2 QUIC did not negotiate kv2"},
      {"v1", R"(,"password":"","key":"a-wrong-key","up":"tcp","down":"tcp")", "read Kestrav setup result: "},
  };
  for (const auto& c : cases) {
    auto p = parse(proxyMap(c.server, c.extra));
    ASSERT_TRUE(p);
    Metadata m = toOrigin();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_FALSE(conn.ok()) << c.server;
    EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << c.server << ": " << conn.error().Text();
  }
}

// The server's bad frames after READY end the flow with the multiplexer's
// own error, never a crash or a hang.
TEST_F(KestravTest, BadMultiplexerFramesFailTheFlow) {
  struct Case {
    std::string server, want;
  };
  std::vector<Case> cases = {
      {"v1-edge-other-flow", "invalid Kestrav mux STREAM frame"},
      {"v1-edge-overflow", ""},  // a write sees it: below
      {"v1-edge-rst", "Kestrav mux flow reset by peer"},
      {"v1-edge-rst-fin", "invalid Kestrav mux RST frame"},
      {"v1-edge-truncated", ""},  // the lane ends inside a frame
      {"v1-edge-unknown-kind", "unsupported Kestrav mux frame kind 9"},
      {"v2-edge-other-flow", "V2 Mux frame has unknown flow ID"},
      {"v2-edge-overflow", "V2 Mux WINDOW exceeds maximum profile"},
      {"v2-edge-data-after-fin", "V2 Mux DATA exceeds credit or follows FIN"},
      {"v2-edge-rst", "V2 Mux reset by peer"},
      {"v2-edge-rst-fin", "V2 Mux terminal frame has payload"},
      {"v2-edge-truncated", ""},
      {"v2-edge-unknown-kind", "unexpected V2 Mux kind 9"},
  };
  for (const auto& c : cases) {
    bool v2 = c.server.rfind("v2", 0) == 0;
    auto p = parse(proxyMap(c.server, std::string(R"(,"up":"tcp","down":"tcp","mux":true)") + (v2 ? R"(,"version":2)" : "")));
    ASSERT_TRUE(p);
    size_t dropped = peers::CountOf(readFile(P().log[c.server]), "the client dropped the lane");
    Metadata m = toOrigin();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(conn.ok()) << c.server << ": " << conn.error().Text();
    if (c.server == "v2-edge-data-after-fin") {
      // A read between the server's FIN and its DATA rightly ends the
      // stream; the DATA then fails the flow, which every later read
      // reports. The server logs once the client has dropped the lane
      // over it: read after that.
      ASSERT_TRUE(logHas(c.server, "the client dropped the lane", dropped + 1)) << readFile(P().log[c.server]);
    }
    (*conn)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    uint8_t buf[256];
    zantor::runtime::Error err;
    for (int i = 0; i < 100 && !err; i++) err = (*conn)->Read(buf).err;
    if (c.server == "v1-edge-overflow") {
      // Version 1 keeps the lane after a failure; the write reports it.
      EXPECT_EQ(err.Text(), "Kestrav mux stream WINDOW exceeds configured credit") << err.Text();
      auto w = (*conn)->Write(zantor::runtime::AsBytes("x"));
      EXPECT_EQ(w.err.Text(), "Kestrav mux stream WINDOW exceeds configured credit");
    } else if (c.want.empty()) {
      // Which error comes first (the cut frame's read or a credit
      // return's write to the closed lane) is a race; never a clean end.
      EXPECT_TRUE(err && !zantor::runtime::Is(err, zantor::runtime::ErrEOF)) << c.server << ": " << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.server << ": " << err.Text();
    }
    (*conn)->Close();
  }
}

// Credit that never comes back: a write past the window blocks until its
// deadline (moved while it waits), and Close ends a write blocked on credit
// at once. Each write starts with no deadline; the server logs when it has
// taken the whole window, after which the write can only wait for credit.
TEST_F(KestravTest, StalledCreditBlocksWritesUntilDeadlineOrClose) {
  for (const char* server : {"v1-stall", "v2-stall"}) {
    SCOPED_TRACE(server);
    bool v2 = std::string(server) == "v2-stall";
    auto p = parse(proxyMap(server, std::string(R"(,"up":"tcp","down":"tcp","mux":true)") + (v2 ? R"(,"version":2)" : "")));
    ASSERT_TRUE(p);
    std::vector<uint8_t> big((v2 ? 4u << 20 : 512u << 10) + 1, 'a');
    for (bool byClose : {false, true}) {
      Metadata m = toOrigin();
      auto conn = p->DialContext(zantor::runtime::Background(), m);
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      size_t usedUp = peers::CountOf(readFile(P().log[server]), "mux receive window used up");
      std::promise<zantor::runtime::IoResult> written;
      std::thread writer([&] { written.set_value((*conn)->Write(big)); });
      bool blocked = logHas(server, "mux receive window used up", usedUp + 1);
      auto start = std::chrono::steady_clock::now();
      if (byClose) {
        (*conn)->Close();
      } else {
        (*conn)->SetWriteDeadline(zantor::runtime::DeadlineAfter(100ms));
      }
      auto w = written.get_future().get();
      writer.join();
      EXPECT_TRUE(blocked) << readFile(P().log[server]);
      if (byClose) {
        EXPECT_TRUE(w.err);
      } else {
        EXPECT_TRUE(zantor::runtime::Is(w.err, zantor::runtime::ErrDeadlineExceeded)) << w.err.Text();
      }
      EXPECT_GT(w.n, 0u);
      EXPECT_LT(w.n, big.size());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
      (*conn)->Close();
    }
  }
}

// 64 MiB through one flow under each window (version 1: 512 KiB, version
// 2: 4/8 MiB), and over a QUIC lane.
TEST_F(KestravTest, BigDownloadUnderTheWindows) {
  for (std::string extra : {R"(,"up":"tcp","down":"tcp","mux":true)",
                            R"(,"up":"tcp","down":"tcp","mux":true,"version":2)",
                            R"(,"up":"udp","down":"udp")"}) {
    auto p = parse(proxyMap(extra.find("version") != std::string::npos ? "v2" : "v1", extra));
    ASSERT_TRUE(p);
    Metadata m = toOrigin();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    std::string head;
    auto [n, err] = get(*conn, "/big.bin", &head);
    EXPECT_EQ(err, "EOF") << extra;
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head.substr(0, 200);
    EXPECT_GT(n, kBig) << extra;
    EXPECT_LT(n, kBig + 1024) << extra;
    (*conn)->Close();
  }
}


// The authentication frame is bound to the lane's own TLS session: recomputed
// from the keying material openssl s_server exported for that connection,
// it matches what the client sent.
TEST_F(KestravTest, AuthenticationFrameMatchesAnIndependentExporter) {
  auto p = parse(R"({"type":"kestrav","name":"k","server":"127.0.0.1","sni":"localhost","tls":true,"version":2,)"
                 R"("connect-timeout":1,"password":")" + kSecret + R"(","port":)" + std::to_string(P().port["openssl"]) +
                 "}");
  ASSERT_TRUE(p);
  Metadata m = toOrigin();
  auto conn = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_FALSE(conn.ok());  // s_server never answers the opening
  std::string log;
  std::smatch km;
  std::regex kre("Keying material: ([0-9A-F]{64})");
  peers::WaitUntil([&] {
    log = readFile(P().dir.File("openssl.log"));
    return std::regex_search(log, km, kre);
  });
  ASSERT_TRUE(std::regex_search(log, km, kre)) << log;
  std::vector<uint8_t> ekm;
  for (size_t i = 0; i < 64; i += 2) ekm.push_back(uint8_t(std::stoi(km[1].str().substr(i, 2), nullptr, 16)));
  // The opening after the frame: flags 0, the flow id, then the target.
  std::string target = {'\x01', '\x7f', '\0', '\0', '\x01', char(P().origin >> 8), char(P().origin & 0xff)};
  std::string data;
  peers::WaitUntil([&] {
    data = readFile(P().dir.File("openssl.log"));
    return data.find(target) != std::string::npos;
  });
  size_t at = data.find(target);
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(at, 37u);
  std::string frame = data.substr(at - 37, 32);
  auto authKey = kes::deriveKestravAuthKey(*kes::BuiltinKestravConstants(), 2, zantor::runtime::AsBytes(kSecret));
  std::string msg = "\x01" + std::string(ekm.begin(), ekm.end()) + frame.substr(0, 16);
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), authKey.data(), int(authKey.size()), reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
       mac, &len);
  EXPECT_EQ(frame.substr(16), std::string(reinterpret_cast<char*>(mac), 16));
}

// The plain stream connections (no lane multiplexer) over real lanes in the
// contract suite, towards a TCP listener on loopback: a TLS lane, a QUIC
// lane, and a pair of both each way. The opening has the widest time limit,
// for a busy machine under the sanitizers.
Peers& contractPeers() {
  static Peers* peers = [] {
    auto* p = new Peers();
    p->failure = constantsMissing();
    p->pki = processPki();
    p->server("v1");
    p->server("v2", {"-version", "2"});
    return p;
  }();
  return *peers;
}

zantor::runtime::Result<net::nettest::ConnPair> lanePair(const std::string& server, const std::string& extra) {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto v = json::ReadValue(proxyMapFor(peers.port[server], R"(,"connect-timeout":60)" + extra));
  if (!v) return v.error();
  auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
  if (!p) return p.error();
  return peers::StreamPairThrough(*p);
}

ZANTOR_CONN_CONTRACT(KestravV1TLSLane, [] { return lanePair("v1", R"(,"up":"tcp","down":"tcp")"); });
ZANTOR_CONN_CONTRACT(KestravV1QUICLane, [] { return lanePair("v1", R"(,"up":"udp","down":"udp")"); });
ZANTOR_CONN_CONTRACT(KestravV1TLSUpQUICDown, [] { return lanePair("v1", R"(,"up":"tcp","down":"udp")"); });
ZANTOR_CONN_CONTRACT(KestravV2TLSLane, [] { return lanePair("v2", R"(,"version":2,"up":"tcp","down":"tcp")"); });
ZANTOR_CONN_CONTRACT(KestravV2QUICLane, [] { return lanePair("v2", R"(,"version":2,"up":"udp","down":"udp")"); });
ZANTOR_CONN_CONTRACT(KestravV2QUICUpTLSDown,
                     [] { return lanePair("v2", R"(,"version":2,"up":"udp","down":"tcp")"); });

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--peer=", &gPeer}, {"--constants=", &gConstants}});
}
