// End-to-end proof of Kestrav wire version 3 against the Go Kestrav server
// of tests/peers/kestravpeer (written from the wire description on Go's
// crypto/tls and quic-go) with the shared test constants: fetches by the
// binary over TLS carriers (with and without Morph) and QUIC carriers, one
// carrier per dial, the half-close over QUIC and TLS, a QUIC server without
// DATAGRAM frames, setup results, a silent server and the connect-timeout,
// the stream-0 rule, the opening's bytes checked against openssl s_server's
// keying material; UDP over both carriers (a DNS question, echoes up to
// 65,507 bytes, the end of stream 0 ending a QUIC packet flow); and the
// stream and packet connections in the contract suites.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "adapter/outbound/kestrav_v3.h"
#include "adapter/outbound/util.h"
#include "adapter/parser.h"
#include "component/tls/tls.h"
#include "dns_question.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "proxy_peers.h"
#include "runtime/context.h"
#include "transport/kestrav/v3.h"
#include "transport/tuic/common/quic.h"
#include "udp_echo.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
namespace ob = zantor::adapter::outbound;
namespace kes = zantor::transport::kestrav;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gPeer, gConstants;
const std::string kKey = "5f0c1d2e3a4b69788796a5b4c3d2e1f0";
const std::string kMorphKey = "00112233445566778899aabbccddeeff";

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

using peers::CountOf;

// One PKI for the process: the system trust store (SSL_CERT_FILE) is read
// once, and V3 always verifies the server, so every server of this binary
// shows a leaf of the same authority.
const pp::Pki& processPki() {
  static auto* held = [] {
    auto* h = new std::pair<pp::ScratchDir, pp::Pki>();
    h->second = pp::MakePki(h->first);
    setenv("SSL_CERT_FILE", h->second.caCert.c_str(), 1);
    return h;
  }();
  return held->second;
}

struct Peers : pp::SuitePeers {
  std::map<std::string, uint16_t> port;
  std::map<std::string, std::string> log;
  uint16_t origin = 0;
  std::unique_ptr<peers::Nginx> nginx;
  std::unique_ptr<peers::UdpEcho> echo;

  void server(const std::string& name, std::vector<std::string> extra = {}) {
    if (!failure.empty()) return;
    uint16_t p = pp::FreePort();
    port[name] = p;
    log[name] = dir.File(name + ".log");
    std::vector<std::string> argv = {gPeer, "-version", "3", "-listen", "127.0.0.1:" + std::to_string(p), "-cert",
                                     pki.cert, "-key", pki.key, "-constants", gConstants, "-secret", kKey, "-log",
                                     log[name]};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, p);
  }

  void Start() {
    const auto* c = kes::BuiltinKestravConstants();
    if (!c || !c->testValues) {
      failure = "this build carries no Kestrav test constants (configure with ZANTOR_KESTRAV_TEST_CONSTANTS=ON "
                "and ZANTOR_KESTRAV_CONSTANTS empty)";
      return;
    }
    pki = processPki();
    std::string root = dir.File("www");
    std::system(("mkdir -p " + root + " && printf 'kestrav v3 origin\\n' > " + root + "/hello.txt").c_str());
    origin = pp::FreePort();
    std::string block = "  server {\n    listen 127.0.0.1:" + std::to_string(origin) + ";\n    root " + root +
                        ";\n    location / {}\n  }\n";
    nginx = std::make_unique<peers::Nginx>(dir, block, std::vector<uint16_t>{origin});
    if (!nginx->Ready()) failure = "nginx did not start: " + nginx->Log();
    StartExampleDns();
    echo = std::make_unique<peers::UdpEcho>();
    server("v3");
    server("v3-morph", {"-morph", kMorphKey});
    server("v3-end-stream0", {"-udp-echo", "-v3-end-stream0"});
    server("v3-no-datagrams", {"-v3-no-datagrams"});
    server("v3-silent", {"-v3-silent"});
    for (int r : {4, 9}) server("v3-result-" + std::to_string(r), {"-result", std::to_string(r)});
    // openssl s_server prints each connection's keying material for the V3
    // exporter label (printable in the test constants), then what the
    // client sent.
    std::string label(c->v3.exporter.begin(), c->v3.exporter.end());
    port["openssl"] = pp::FreePort();
    start("openssl",
          {"/bin/sh", "-c",
           "sleep 3600 | exec openssl s_server -accept 127.0.0.1:" + std::to_string(port["openssl"]) + " -cert " +
               pki.cert + " -key " + pki.key + " -tls1_3 -alpn kv3 -keymatexport " + label +
               " -keymatexportlen 32"},
          port["openssl"]);
  }
};

Peers* gPeers = nullptr;

std::string proxyMap(uint16_t port, const std::string& extra) {
  return R"({"type":"kestrav","version":3,"name":"k3","server":"127.0.0.1","sni":"localhost","tls":true,"key":")" +
         kKey + R"(","port":)" + std::to_string(port) + extra + "}";
}

zantor::runtime::Result<zantor::constant::ProxyPtr> parse(const std::string& text) {
  auto v = json::ReadValue(text);
  if (!v) return v.error();
  return zantor::adapter::ParseProxy(*v->AsMap(), {});
}

// The Kestrav adapter under the proxy record's wrappers.
std::shared_ptr<ob::Kestrav> kestravOf(const zantor::constant::ProxyPtr& p) {
  auto ac = std::dynamic_pointer_cast<ob::AutoCloseProxyAdapter>(p->Adapter());
  return ac ? std::dynamic_pointer_cast<ob::Kestrav>(ac->Inner()) : nullptr;
}

Metadata to(uint16_t port) {
  Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

class KestravV3Test : public peers::PeersTest<Peers, &gPeers> {
 protected:
  std::string map(const std::string& server, const std::string& extra = "") {
    return proxyMap(P().port[server], extra);
  }

  zantor::constant::ProxyPtr adapter(const std::string& server, const std::string& extra = "") {
    auto p = parse(map(server, extra));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
    return p.ok() ? *p : nullptr;
  }

  pp::RunResult fetch(const std::string& proxy) {
    std::string req = R"({"url":"http://127.0.0.1:)" + std::to_string(P().origin) +
                      R"(/hello.txt","allowHttpSubscription":true,"timeoutMs":20000,"proxy":)" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 40s);
  }

  // Sends a GET and reads the answer to its end.
  static std::string get(const zantor::constant::ConnPtr& c) {
    std::string req = "GET /hello.txt HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    if (auto w = c->Write(zantor::runtime::AsBytes(req)); w.err) return w.err.Text();
    c->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      auto r = c->Read(buf);
      if (r.err) return out;
      out.append(reinterpret_cast<char*>(buf), r.n);
    }
  }

  bool logHas(const std::string& name, const std::string& text, size_t times = 1) {
    return peers::WaitUntil([&] { return CountOf(readFile(P().log[name]), text) >= times; });
  }
};

TEST_F(KestravV3Test, FetchesOverTLSMorphAndQUIC) {
  struct Case {
    std::string server, extra, carrier;
  };
  std::vector<Case> cases = {
      {"v3", "", "tls"},
      {"v3", R"(,"transport":"tcp","alpn":["kv3"])", "tls"},
      {"v3", R"(,"transport":"quic")", "quic"},
      {"v3-morph", R"(,"morph":true,"morph-key":")" + kMorphKey + "\"", "tls"},
      {"v3-morph", R"(,"morph":true,"morph-prelude":"full8","morph-key":")" + kMorphKey + "\"", "tls"},
      {"v3-morph", R"(,"transport":"quic","morph":true,"morph-key":")" + kMorphKey + "\"", "quic"},
  };
  for (const auto& c : cases) {
    auto r = fetch(map(c.server, c.extra));
    EXPECT_EQ(r.exitCode, 0) << c.extra;
    EXPECT_NE(r.out.find("kestrav v3 origin"), std::string::npos) << c.server << c.extra << ": " << r.out;
  }
  std::string log = readFile(P().log["v3"]);
  EXPECT_NE(log.find("v3 tls carrier alpn=\"kv3\" resumed=false"), std::string::npos) << log;
  EXPECT_NE(log.find("v3 quic carrier alpn=\"kv3\" datagrams=true"), std::string::npos) << log;
  EXPECT_NE(log.find("v3 opening carrier=quic kind=0 target=017f000001"), std::string::npos) << log;
  EXPECT_EQ(log.find("opening: "), std::string::npos) << log;
  std::string morph = readFile(P().log["v3-morph"]);
  EXPECT_NE(morph.find("morph prelude full8"), std::string::npos) << morph;
  EXPECT_NE(morph.find("v3 quic carrier"), std::string::npos) << morph;
  // A Morph key the server does not share garbles the handshake.
  auto r = fetch(map("v3-morph", R"(,"morph":true,"morph-key":"ffffffffffffffffffffffffffffffff")"));
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
}

// Every dial has a carrier of its own, and no carrier resumes a session.
TEST_F(KestravV3Test, TwoDialsOpenTwoCarriers) {
  for (std::string transport : {"tcp", "quic"}) {
    auto p = adapter("v3", R"(,"transport":")" + transport + "\"");
    ASSERT_TRUE(p);
    std::string what = transport == "tcp" ? "v3 tls carrier" : "v3 quic carrier";
    size_t before = CountOf(readFile(P().log["v3"]), what);
    Metadata m = to(P().origin);
    auto a = p->DialContext(zantor::runtime::Background(), m);
    auto b = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(get(*b).find("kestrav v3 origin"), std::string::npos);
    EXPECT_NE(get(*a).find("kestrav v3 origin"), std::string::npos);
    EXPECT_TRUE(logHas("v3", what, before + 2)) << readFile(P().log["v3"]);
    EXPECT_EQ(readFile(P().log["v3"]).find("resumed=true"), std::string::npos);
  }
}

// The client ends its sending side; the target only answers once it has
// read that end, and the client still reads the answer.
TEST_F(KestravV3Test, CloseWriteLetsTheServerSeeTheEnd) {
  for (std::string transport : {"quic", "tcp"}) {
    auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(ln);
    std::thread target([l = *ln] {
      auto c = l->Accept();
      if (!c) return;
      std::string got;
      uint8_t buf[256];
      for (;;) {
        auto r = (*c)->Read(buf);
        if (r.err) break;
        got.append(reinterpret_cast<char*>(buf), r.n);
      }
      std::string answer = "read " + std::to_string(got.size()) + " bytes then the end";
      (*c)->Write(zantor::runtime::AsBytes(answer));
      (*c)->Close();
    });
    auto p = adapter("v3", R"(,"transport":")" + transport + "\"");
    ASSERT_TRUE(p);
    Metadata m = to((*ln)->Addr().port);
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_FALSE((*c)->Write(zantor::runtime::AsBytes("hello")).err);
    auto* half = dynamic_cast<net::HalfCloser*>(c->get());
    ASSERT_NE(half, nullptr);
    EXPECT_FALSE(half->CloseWrite()) << transport;
    (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
    std::string answer;
    uint8_t buf[256];
    for (;;) {
      auto r = (*c)->Read(buf);
      if (r.err) break;
      answer.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(answer, "read 5 bytes then the end") << transport;
    (*c)->Close();
    target.join();
    (*ln)->Close();
  }
}

TEST_F(KestravV3Test, UDPOverTLSAndQUIC) {
  struct Case {
    std::string server, extra, relay;
  };
  std::vector<Case> cases = {
      {"v3", "", "up=*main.streamIO"},
      {"v3", R"(,"transport":"quic")", "up=*main.datagramIO"},
      {"v3-morph", R"(,"transport":"quic","morph":true,"morph-key":")" + kMorphKey + "\"", "up=*main.datagramIO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + c.extra);
    auto p = adapter(c.server, c.extra);
    ASSERT_TRUE(p);
    auto dns = peers::UdpSessionThrough(p, P().dns);
    ASSERT_TRUE(dns.ok()) << dns.error().Text();
    ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**dns, P().dns, 10s));
    (*dns)->Close();
    EXPECT_TRUE(logHas(c.server, "udp flow ready " + c.relay)) << readFile(P().log[c.server]);
    auto echo = peers::UdpSessionThrough(p, P().echo->Port());
    ASSERT_TRUE(echo.ok()) << echo.error().Text();
    // One datagram, the first fragmented size, and the largest UDP payload.
    peers::ExpectEchoRoundTrips(c.server, *echo, P().echo->Port(), {1, 1196, 1197, 65507});
    (*echo)->Close();
  }
  EXPECT_NE(readFile(P().log["v3"]).find("v3 opening carrier=quic kind=1"), std::string::npos);
}

// On a QUIC packet flow stream 0 stays silent; its end ends the flow even
// though the connection and its datagrams go on.
TEST_F(KestravV3Test, EndOfStreamZeroEndsAQUICPacketFlow) {
  auto p = adapter("v3-end-stream0", R"(,"transport":"quic")");
  ASSERT_TRUE(p);
  auto pc = peers::UdpSessionThrough(p, P().echo->Port());
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  ASSERT_TRUE(logHas("v3-end-stream0", "v3 ending stream 0"));
  auto to = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().echo->Port()});
  std::vector<uint8_t> buf(2048);
  (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
  zantor::runtime::Error err;
  for (int i = 0; i < 100 && !err; i++) {
    (*pc)->WriteTo(zantor::runtime::AsBytes("ping"), to);
    err = (*pc)->ReadFrom(buf).err;
  }
  ASSERT_TRUE(err);
  EXPECT_FALSE(zantor::runtime::Is(err, zantor::runtime::ErrDeadlineExceeded)) << err.Text();
}

// Without DATAGRAM frames a QUIC server still carries streams; a packet flow
// fails before any stream is opened.
TEST_F(KestravV3Test, ServerWithoutDatagramsCarriesOnlyStreams) {
  auto p = adapter("v3-no-datagrams", R"(,"transport":"quic")");
  ASSERT_TRUE(p);
  Metadata m = to(P().origin);
  auto c = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_NE(get(*c).find("kestrav v3 origin"), std::string::npos);
  size_t openings = CountOf(readFile(P().log["v3-no-datagrams"]), "v3 opening");
  auto flow = peers::UdpSessionThrough(p, P().origin);
  ASSERT_FALSE(flow.ok());
  EXPECT_EQ(flow.error().Text(), "Kestrav V3 QUIC peer lacks DATAGRAM support");
  // A stream opened after the failure is the server's next opening: one
  // the flow had opened before it would come first.
  Metadata m2 = to(P().origin);
  auto after = p->DialContext(zantor::runtime::Background(), m2);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_NE(get(*after).find("kestrav v3 origin"), std::string::npos);
  ASSERT_TRUE(logHas("v3-no-datagrams", "v3 opening", openings + 1));
  EXPECT_EQ(CountOf(readFile(P().log["v3-no-datagrams"]), "v3 opening"), openings + 1);
}

TEST_F(KestravV3Test, SetupResultsAndSilence) {
  struct Case {
    std::string server, extra, want;
  };
  std::vector<Case> cases = {
      {"v3-result-4", "", "Kestrav V3 flow rejected: INTERNAL_ERROR"},
      {"v3-result-4", R"(,"transport":"quic")", "Kestrav V3 flow rejected: INTERNAL_ERROR"},
      {"v3-result-9", "", "invalid Kestrav V3 setup result 9"},
      {"v3-result-9", R"(,"transport":"quic")", "invalid Kestrav V3 setup result 9"},
      // A key the server does not share: it closes the carrier unanswered.
      {"v3", R"(,"key":"00000000000000000000000000000000")", "read Kestrav V3 setup: "},
  };
  for (const auto& c : cases) {
    auto p = adapter(c.server, c.extra);
    ASSERT_TRUE(p);
    Metadata m = to(P().origin);
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_FALSE(conn.ok()) << c.server << c.extra;
    EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << c.server << ": " << conn.error().Text();
  }
  // A server that never answers: the flow fails after connect-timeout with
  // the setup read error, and the carrier is closed (the server's read of
  // it ends).
  for (std::string transport : {"tcp", "quic"}) {
    auto p = adapter("v3-silent", R"(,"connect-timeout":1,"transport":")" + transport + "\"");
    ASSERT_TRUE(p);
    size_t ended = CountOf(readFile(P().log["v3-silent"]), "v3 silent carrier ended");
    Metadata m = to(P().origin);
    auto start = std::chrono::steady_clock::now();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text().rfind("read Kestrav V3 setup: ", 0), 0u) << conn.error().Text();
    EXPECT_GE(took, 900ms) << transport;
    EXPECT_LT(took, 15s) << transport;
    EXPECT_TRUE(logHas("v3-silent", "v3 silent carrier ended", ended + 1)) << transport;
  }
}

// The opening must go on the client's stream 0: a connection that has
// opened a stream before gets stream 4 and refuses it.
TEST_F(KestravV3Test, AuthenticationStreamMustBeStreamZero) {
  auto p = parse(map("v3"));
  ASSERT_TRUE(p.ok());
  zantor::platform::quic::Config qc;
  auto u = zantor::component::tls::UConfig([] {
    zantor::platform::tls::Config t;
    t.serverName = "localhost";
    t.nextProtos = {"kv3"};
    return t;
  }());
  qc.tls = *u;
  auto d = zantor::transport::tuic::common::DialQuic(zantor::runtime::Background(),
                                                     "127.0.0.1:" + std::to_string(P().port["v3"]), {},
                                                     ob::NewAdapterPacketDialer(kestravOf(*p)->dialer()), qc, false);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  auto first = kes::openKestravV3AuthStream(zantor::runtime::Background(), *d->conn);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->StreamID(), 0u);
  auto second = kes::openKestravV3AuthStream(zantor::runtime::Background(), *d->conn);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "Kestrav V3 authentication must use client Stream 0");
  d->conn->CloseWithError(0, "");
  d->packetConn->Close();
}

// The opening's bytes as openssl s_server received them: the tag over the
// carrier byte and s_server's own keying material, kind 0, then the
// 15-byte domain target: 32 bytes.
TEST_F(KestravV3Test, OpeningMatchesAnIndependentExporter) {
  auto p = adapter("openssl", R"(,"connect-timeout":1)");
  ASSERT_TRUE(p);
  Metadata m;
  m.Host = "example.com";
  m.DstPort = 443;
  auto conn = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_FALSE(conn.ok());  // s_server never answers the opening
  std::string log;
  std::smatch km;
  std::regex kre("Keying material: ([0-9A-F]{64})");
  std::string target = std::string("\x00\x03\x0b", 3) + "example.com" + "\x01\xbb";
  peers::WaitUntil([&] {
    log = readFile(P().dir.File("openssl.log"));
    return std::regex_search(log, km, kre) && log.find(target) != std::string::npos;
  });
  ASSERT_TRUE(std::regex_search(log, km, kre)) << log;
  size_t at = log.find(target);
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(at, 16u);
  std::string opening = log.substr(at - 16, 32);
  std::string ekm;
  for (size_t i = 0; i < 64; i += 2) ekm.push_back(char(std::stoi(km[1].str().substr(i, 2), nullptr, 16)));
  auto authKey = kes::deriveKestravV3AuthKey(*kes::BuiltinKestravConstants(), zantor::runtime::AsBytes(kKey));
  std::string msg = "\x01" + ekm;
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), authKey.data(), int(authKey.size()), reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
       mac, &len);
  EXPECT_EQ(opening.substr(0, 16), std::string(reinterpret_cast<char*>(mac), 16));
  EXPECT_EQ(opening.size(), 32u);
}

// The stream connections of both carriers in the contract suite.
Peers& contractPeers() {
  static Peers* peers = [] {
    auto* p = new Peers();
    p->pki = processPki();
    p->server("contract");
    return p;
  }();
  return *peers;
}

zantor::runtime::Result<net::nettest::ConnPair> v3Pair(const std::string& transport) {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto p = parse(proxyMap(peers.port["contract"], R"(,"transport":")" + transport + "\""));
  if (!p) return p.error();
  return peers::StreamPairThrough(*p);
}

zantor::runtime::Result<net::nettest::PacketPair> v3PacketPair(const std::string& transport) {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto peer = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!peer) return peer.error();
  auto p = parse(proxyMap(peers.port["contract"], R"(,"transport":")" + transport + "\""));
  if (!p) return p.error();
  auto pc = peers::UdpSessionThrough(*p, (*peer)->LocalAddr().addrPort.port);
  if (!pc) return pc.error();
  return net::nettest::PacketPair{*pc, *peer, (*peer)->LocalAddr(), *p};
}

ZANTOR_CONN_CONTRACT(KestravV3TLS, [] { return v3Pair("tcp"); });
ZANTOR_CONN_CONTRACT(KestravV3QUIC, [] { return v3Pair("quic"); });
ZANTOR_PACKET_CONTRACT(KestravV3StreamFlow, [] { return v3PacketPair("tcp"); });
ZANTOR_PACKET_CONTRACT(KestravV3DatagramFlow, [] { return v3PacketPair("quic"); });

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--peer=", &gPeer}, {"--constants=", &gConstants}});
}
