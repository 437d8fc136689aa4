// End-to-end proof of the TUIC adapter: the binary fetches through the Go
// TUIC server of tests/peers/tuicpeer (quic-go and BLAKE3 from Debian,
// written from the protocol description, not from our code) to the HTTP and
// HTTPS origin with versions 5 and 4 and their options; UDP goes through
// the adapter in-process in every relay mode; the pool, the hostile server
// and the contract suite use the same server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <regex>
#include <thread>

#include "adapter/outbound/tuic.h"
#include "adapter/parser.h"
#include "component/ca/ca.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "platform/tls/x509.h"
#include "proxy_peers.h"
#include "runtime/signal.h"
#include "udp_echo.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer, gUot;
const char* const kUuid = "0b4e5c36-3a43-4d2b-9d6a-8a1c2e3f4a5b";

struct Peers : pp::SuitePeers {
  std::map<std::string, uint16_t> port;

  // cert: the file the server presents (the leaf alone by default).
  void peer(const std::string& name, std::vector<std::string> extra, const std::string& cert = "") {
    uint16_t p = pp::FreePort(true);
    port[name] = p;
    std::vector<std::string> argv{gPeer, "-listen", "127.0.0.1:" + std::to_string(p), "-cert",
                                  cert.empty() ? pki.cert : cert, "-key", pki.key, "-users",
                                  std::string(kUuid) + ":s3cret", "-token", "tok3n"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, p, true);
  }

  void Start() {
    StartOrigin(gOrigin);
    uint16_t u1 = pp::FreePort(), u2 = pp::FreePort();
    start("uot1", {"/usr/bin/python3", gUot, std::to_string(u1), "1"}, u1);
    start("uot2", {"/usr/bin/python3", gUot, std::to_string(u2), "2"}, u2);
    std::vector<std::string> uot{"-uot1", "127.0.0.1:" + std::to_string(u1), "-uot2",
                                 "127.0.0.1:" + std::to_string(u2)};
    peer("plain", uot);
    peer("noresponse", {"-fault", "noresponse"});
    peer("refuse", {"-fault", "refuse"});
    peer("hostile", {"-fault", "hostile"});
    peer("pool", {});
    // The leaf with its authority after it, so that a pin on the authority
    // has a chain to check.
    peer("chain", {}, pki.chain);
  }

  std::string log(const std::string& name) {
    for (auto& d : daemons) {
      std::string l = d->Log();
      if (l.find("127.0.0.1:" + std::to_string(port[name])) != std::string::npos) return l;
    }
    return "";
  }
};

Peers* gPeers = nullptr;

std::string proxyMap(uint16_t port, const std::string& extra, bool v4 = false) {
  std::string auth = v4 ? R"("token":"tok3n")" : std::string(R"("uuid":")") + kUuid + R"(","password":"s3cret")";
  return R"({"type":"tuic","name":"t","server":"127.0.0.1","sni":"localhost","port":)" + std::to_string(port) + "," + auth + extra +
         "}";
}

// The TUIC adapter under the parser's wrappers.
constexpr auto tuicOf = peers::AdapterAs<zantor::adapter::outbound::Tuic>;

constexpr auto count = peers::CountOf;

class TuicFetch : public peers::FetchPeersTest<Peers, &gPeers, &gFetch> {
 protected:
  std::string failureOf(const std::string& proxy) {
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/fail", proxy, 10000);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
    return r.out;
  }
};

TEST_F(TuicFetch, VersionsAndOptions) {
  uint16_t p = P().port["plain"];
  struct Case {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"v5", proxyMap(p, "")},
      {"v5-reduce-rtt", proxyMap(p, R"(,"reduce-rtt":true)")},
      {"v5-disable-sni", proxyMap(p, R"(,"disable-sni":true)")},
      // The connection goes to ip; the name checked is sni.
      {"v5-ip", R"({"type":"tuic","name":"t","server":"nowhere.invalid","ip":"127.0.0.1","sni":"localhost","port":)" +
                    std::to_string(p) + R"(,"uuid":")" + kUuid + R"(","password":"s3cret"})"},
      {"v5-quic-relay-cubic", proxyMap(p, R"(,"udp-relay-mode":"quic","congestion-controller":"cubic")")},
      {"v4", proxyMap(p, "", true)},
      {"v4-fast-open", proxyMap(p, R"(,"fast-open":true)", true)},
  };
  for (const auto& c : cases) fetchBoth(c.name, c.proxy);
  std::string log = P().log("plain");
  EXPECT_GE(count(log, "authenticated v5"), 10u) << log;
  EXPECT_GE(count(log, "authenticated v4"), 4u) << log;
  EXPECT_EQ(count(log, "authentication failed"), 0u) << log;
}

// The suite's leaf names localhost (and 127.0.0.1) only. Asked for another
// name, a server that presents it must be refused whether or not the name
// goes out in the ClientHello, and whether the authority is trusted
// (SSL_CERT_FILE) or pinned by its fingerprint: without SNI the pin used to
// check the chain alone and accept the leaf for any name.
TEST_F(TuicFetch, DisableSniStillChecksTheName) {
  auto authority = zantor::platform::tls::ParsePEMCertificates(peers::ReadFile(P().pki.caCert));
  ASSERT_TRUE(authority && !authority->empty());
  const std::string pin = zantor::component::ca::CalculateFingerprint(authority->front().Der());
  for (const std::string sni : {"localhost", "victim.example"}) {
    for (bool hide : {false, true}) {
      for (bool pinned : {false, true}) {
        std::string name = sni + (hide ? " disable-sni" : "") + (pinned ? " fingerprint" : "");
        std::string proxy = R"({"type":"tuic","name":"t","server":"127.0.0.1","port":)" +
                            std::to_string(P().port["chain"]) + R"(,"sni":")" + sni + R"(","uuid":")" + kUuid +
                            R"(","password":"s3cret","disable-sni":)" + (hide ? "true" : "false") +
                            (pinned ? R"(,"fingerprint":")" + pin + "\"" : std::string()) + "}";
        auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/sni", proxy);
        EXPECT_EQ(r.exitCode, 0) << name;
        if (sni == "localhost") {
          EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << ": " << r.out;
        } else {
          EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << name << ": " << r.out;
          EXPECT_NE(r.out.find("\"code\":\"TLS\""), std::string::npos) << name << ": " << r.out;
        }
      }
    }
  }
}

// The error a relay stream through proxy ends with, in-process (the
// binary's answer only names the kind of failure).
std::string streamError(const std::string& proxy, uint16_t port) {
  auto v = zantor::platform::json::ReadValue(proxy);
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  if (!p) return p.error().Text();
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = port;
  auto c = (*p)->DialContext(zantor::runtime::Background(), m);
  if (!c) return c.error().Text();
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  (*c)->Write(zantor::runtime::AsBytes(req));
  (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
  uint8_t buf[4096];
  for (;;) {
    auto r = (*c)->Read(buf);
    if (r.err) return r.err.Text();
  }
}

TEST_F(TuicFetch, RefusalsAreClearErrors) {
  uint16_t p = P().port["plain"];
  const std::string trust = R"(,"skip-cert-verify":true)";
  struct Case {
    const char* name;
    std::string proxy;
    std::string want;  // in the error text; empty: only that the fetch fails
  } cases[] = {
      {"wrong password", std::string(R"({"type":"tuic","name":"t","server":"127.0.0.1","port":)") + std::to_string(p) +
                             R"(,"uuid":")" + kUuid + R"(","password":"wrong!")" + trust + "}",
       "authentication failed"},
      {"wrong token", R"({"type":"tuic","name":"t","server":"127.0.0.1","port":)" + std::to_string(p) +
                          R"(,"token":"not-it")" + trust + "}",
       "authentication failed"},
      // The name is still verified without SNI.
      {"disable-sni wrong name", proxyMap(p, R"(,"disable-sni":true,"sni":"other.example")"), ""},
      // An unreadable uuid is refused before anything is sent.
      {"bad uuid", R"({"type":"tuic","name":"t","server":"127.0.0.1","port":)" + std::to_string(p) +
                       R"(,"uuid":"not-a-uuid","password":"x"})",
       "invalid uuid"},
      {"v4 refused", proxyMap(P().port["refuse"], trust, true), "connect failed"},
      {"v4 refused fast-open", proxyMap(P().port["refuse"], R"(,"fast-open":true)" + trust, true), "connect failed"},
      {"v4 silent", proxyMap(P().port["noresponse"], R"(,"request-timeout":1000)" + trust, true), "timeout"},
      {"v4 silent fast-open", proxyMap(P().port["noresponse"], R"(,"request-timeout":1000,"fast-open":true)" + trust, true),
       "timeout"},
  };
  for (const auto& c : cases) {
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/fail", c.proxy, 10000);
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << c.name << ": " << r.out;
    if (c.want.empty()) continue;
    auto start = std::chrono::steady_clock::now();
    std::string err = streamError(c.proxy, P().originHttp);
    EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    // The request timeout, not the read deadline of the caller, ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name;
  }
}

// Version 4 waits for the server's answer to a Connect before the dial
// returns. The request-timeout (120 s here; the silent server lets go of
// the stream after a minute) only bounds that wait from above: the
// request's own deadline ends it, and so does a cancel.
TEST_F(TuicFetch, V4AnswerWaitEndsWithTheRequest) {
  const std::string proxy = proxyMap(P().port["noresponse"], R"(,"request-timeout":120000)", true);
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/late", proxy, 2000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  EXPECT_LT(r.wall, 30s) << r.out;

  auto p = peers::ParseSkippingVerify(proxy);
  ASSERT_TRUE(p) << p.error().Text();
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = P().originHttp;
  auto connects = [&] { return count(P().log("noresponse"), "connect v4"); };
  size_t before = connects();
  auto [ctx, cancel] = zantor::runtime::WithCancel(zantor::runtime::Background());
  auto ended = zantor::runtime::NewSignal();
  std::string err;
  std::thread dial([&, ctx = ctx] {
    auto c = (*p)->DialContext(ctx, m);
    err = c ? "connected" : c.error().Text();
    ended->Fire();
  });
  // Cancelled once the server holds the Connect.
  EXPECT_TRUE(peers::WaitUntil([&] { return connects() > before; }, 30s)) << P().log("noresponse");
  cancel();
  EXPECT_TRUE(ended->Wait(zantor::runtime::DeadlineAfter(30s)));
  dial.join();
  EXPECT_TRUE(zantor::runtime::Is(ctx.Err(), zantor::runtime::ErrCanceled));
  EXPECT_NE(err.find(ctx.Err().Text()), std::string::npos) << err;
}

// A UDP relay in front of a server port whose answers arrive 200 ms late,
// or, while held, not before the test releases them: on loopback the
// handshake would otherwise complete before the first stream is written,
// and nothing would need to go in early data. A delay alone did not order
// them on a busy machine (with 30 ms the stream came later once in a few
// runs under load); a hold does. A hold not released in 10 s ends by
// itself, so that a write that waits for the handshake cannot hang the
// test.
struct SlowAnswers {
  static constexpr auto kDelay = 200ms;
  static constexpr auto kLongestHold = 10s;
  std::shared_ptr<net::UdpConn> front, back;
  std::thread up, down, late;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::chrono::steady_clock::time_point heldUntil{};
  // Each answer leaves kDelay after it arrived, and not while held; answers
  // are not delayed behind one another.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> queue;
  net::Addr client;
  explicit SlowAnswers(uint16_t serverPort) {
    front = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    back = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    net::Addr server = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), serverPort});
    up = std::thread([this, server] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = front->ReadFrom(buf);
        if (r.err) return;
        {
          std::lock_guard lk(mu);
          client = r.addr;
        }
        back->WriteTo(std::span(buf).first(r.n), server);
      }
    });
    down = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = back->ReadFrom(buf);
        if (r.err) return;
        std::lock_guard lk(mu);
        queue.emplace_back(std::chrono::steady_clock::now() + kDelay,
                           std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(r.n)));
        cv.notify_one();
      }
    });
    late = std::thread([this] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return closed || !queue.empty(); });
        if (closed) return;
        auto due = std::max(queue.front().first, heldUntil);
        if (cv.wait_until(lk, due, [&] { return closed || std::max(queue.front().first, heldUntil) < due; })) {
          if (closed) return;
          continue;
        }
        front->WriteTo(queue.front().second, client);
        queue.pop_front();
      }
    });
  }
  ~SlowAnswers() {
    front->Close();
    back->Close();
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
    up.join();
    down.join();
    late.join();
  }
  uint16_t Port() const { return front->LocalAddr().addrPort.port; }
  void Hold() {
    std::lock_guard lk(mu);
    heldUntil = std::chrono::steady_clock::now() + kLongestHold;
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      heldUntil = {};
    }
    cv.notify_all();
  }
};

// Several streams of one process: the second connection of an adapter
// resumes with 0-RTT and its Connect leaves in early data.
TEST_F(TuicFetch, ReduceRttSendsConnectInEarlyData) {
  SlowAnswers relay(P().port["plain"]);
  auto v = zantor::platform::json::ReadValue(proxyMap(relay.Port(), R"(,"reduce-rtt":true,"skip-cert-verify":true)"));
  ASSERT_TRUE(v);
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  ASSERT_TRUE(p) << p.error().Text();
  auto* tuic = tuicOf(*p);
  auto roundTrip = [&](const std::string& path) {
    zantor::constant::Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().originHttp;
    auto c = (*p)->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c) << c.error().Text();
    std::string req = "GET /" + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
    ASSERT_FALSE((*c)->Write(zantor::runtime::AsBytes(req)).err);
    // The stream is written: the server's answers may come now.
    relay.Release();
    (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    std::string got;
    uint8_t buf[4096];
    for (;;) {
      auto r = (*c)->Read(buf);
      if (r.err) break;
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_NE(got.find("200"), std::string::npos) << got;
    (*c)->Close();
  };
  roundTrip("first");
  ASSERT_NE(tuic, nullptr);
  // The server's ticket comes after the handshake, in its own time.
  ASSERT_TRUE(peers::WaitUntil([&] { return tuic->Sessions()->Get("localhost") != nullptr; }, 30s))
      << "no session ticket from the server";
  // Drop the first connection so the next dial resumes.
  for (auto& c : tuic->Pool()->Clients(false)) {
    auto* core = dynamic_cast<zantor::transport::tuic::types::ClientCore*>(c.get());
    if (core && core->CurrentConn()) core->CurrentConn()->CloseWithError(0, "");
  }
  // The server's answers wait until the stream is written.
  relay.Hold();
  roundTrip("second");
  auto clients = tuic->Pool()->Clients(false);
  ASSERT_EQ(clients.size(), 1u);
  auto* core = dynamic_cast<zantor::transport::tuic::types::ClientCore*>(clients[0].get());
  ASSERT_TRUE(core && core->CurrentConn());
  EXPECT_GT(core->CurrentConn()->GetStats().zeroRttPacketsSent, 0u);
  std::string log = P().log("plain");
  EXPECT_NE(log.find("127.0.0.1:" + std::to_string(P().originHttp) + " early=true 0rtt=true"), std::string::npos)
      << log;
}


constexpr auto associate = peers::UdpSessionSkippingVerify;


TEST_F(TuicFetch, UdpInEveryRelayMode) {
  peers::UdpEcho echo;
  uint16_t p = P().port["plain"];
  struct Case {
    const char* name;
    std::string proxy;
    std::vector<size_t> sizes;
  } cases[] = {
      {"v5-native", proxyMap(p, ""), {1, 100, 1170, 2000, 0}},
      {"v5-quic", proxyMap(p, R"(,"udp-relay-mode":"quic")"), {1, 2000, 20000}},
      {"v5-uot1", proxyMap(p, R"(,"udp-over-stream":true)"), {1, 2000}},
      {"v5-uot2", proxyMap(p, R"(,"udp-over-stream":true,"udp-over-stream-version":2)"), {1, 2000}},
      {"v4-native", proxyMap(p, "", true), {1, 1200}},
      {"v4-quic", proxyMap(p, R"(,"udp-relay-mode":"quic")", true), {1, 2000}},
  };
  // The adapters stay until the end: their connections carry the
  // Dissociate commands out.
  std::vector<zantor::constant::ProxyPtr> adapters;
  for (const auto& c : cases) {
    auto a = associate(c.proxy, echo.Port());
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    peers::ExpectEchoRoundTrips(c.name, a->second, echo.Port(), c.sizes);
    EXPECT_FALSE(a->second->Close()) << c.name;
    adapters.push_back(a->first);
  }
  std::string log;
  peers::WaitUntil(
      [&] {
        log = P().log("plain");
        return count(log, "dissociate v4") >= 2;
      },
      30s);
  // The 2,000-byte datagram of the native mode left as 1,170 + 830.
  std::regex frag("fragment assoc=\\d+ pkt=\\d+ total=2 id=(\\d) size=(\\d+)");
  std::map<std::string, int> sizes;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), frag); it != std::sregex_iterator(); ++it)
    sizes[(*it)[1].str() + ":" + (*it)[2].str()]++;
  EXPECT_EQ(sizes["0:1170"], 1) << log;
  EXPECT_EQ(sizes["1:830"], 1) << log;
  EXPECT_GE(count(log, "dissociate v5"), 2u) << log;
  EXPECT_GE(count(log, "dissociate v4"), 2u) << log;
  // Too large for any packet: refused before anything is sent.
  auto a = associate(proxyMap(p, ""), echo.Port());
  ASSERT_TRUE(a);
  std::vector<uint8_t> huge(70000);
  auto w = a->second->WriteTo(huge, net::Addr::Udp(net::AddrPort{net::IP::V4(127, 0, 0, 1), echo.Port()}));
  EXPECT_NE(w.err.Text().find("too large"), std::string::npos) << w.err.Text();
  // A 28-byte frame leaves one byte of data per fragment, and FRAG_TOTAL
  // counts at most 255 fragments: 255 bytes leave, 256 are refused before
  // a fragment is sent.
  auto tiny = associate(proxyMap(p, R"(,"max-datagram-frame-size":28)"), echo.Port());
  ASSERT_TRUE(tiny) << tiny.error().Text();
  auto to = net::Addr::Udp(net::AddrPort{net::IP::V4(127, 0, 0, 1), echo.Port()});
  std::vector<uint8_t> most(255), over(256);
  EXPECT_FALSE(tiny->second->WriteTo(most, to).err);
  auto refused = tiny->second->WriteTo(over, to);
  EXPECT_NE(refused.err.Text().find("too large"), std::string::npos) << refused.err.Text();
  EXPECT_EQ(refused.n, 0u);
}

TEST_F(TuicFetch, HostileServer) {
  peers::UdpEcho echo;
  for (const std::string mode : {"", R"(,"udp-relay-mode":"quic")"}) {
    auto a = associate(proxyMap(P().port["hostile"], mode), echo.Port());
    ASSERT_TRUE(a) << a.error().Text();
    // Unknown commands, truncated ones, a fragment id past the count and a
    // flood of fragments that never complete come before every answer: the
    // answers still arrive, and the association keeps working.
    peers::ExpectEchoRoundTrips("hostile" + mode, a->second, echo.Port(), {10, 500, 1000});
  }
}

TEST_F(TuicFetch, PoolGrowsByTheStreamLimit) {
  auto v = zantor::platform::json::ReadValue(proxyMap(P().port["pool"], R"(,"max-open-streams":10,"skip-cert-verify":true)"));
  ASSERT_TRUE(v);
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  ASSERT_TRUE(p);
  auto* tuic = tuicOf(*p);
  ASSERT_NE(tuic, nullptr);
  // 23 handshakes at once (and the server's side of them) on a loaded
  // machine under the sanitizers took up to 1.8 s; the 5 s default left
  // too little room on a slower one.
  tuic->QuicConfig().handshakeTimeout = std::chrono::seconds(60);
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = P().originHttp;
  // 200 streams held open at once: a client takes at most 9 (the limit of
  // 10 refuses the 10th), so 23 clients, each with its own connection.
  // Requests that arrive while a client is still dialling are spread by
  // the limit too, so all 200 are served without a client per refusal.
  std::vector<zantor::constant::ConnPtr> held(200);
  std::vector<std::string> errors(200);
  std::vector<std::thread> dialers;
  std::atomic<int64_t> slowestMs{0};
  for (int i = 0; i < 200; ++i) {
    dialers.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      auto c = (*p)->DialContext(zantor::runtime::Background(), m);
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      for (int64_t seen = slowestMs.load(); ms > seen && !slowestMs.compare_exchange_weak(seen, ms);) {
      }
      if (c)
        held[i] = *c;
      else
        errors[i] = c.error().Text();
    });
  }
  for (auto& t : dialers) t.join();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(errors[i], "") << "dial " << i;
  auto clients = tuic->Pool()->Clients(false);
  std::cout << "[ pool     ] " << clients.size() << " clients for 200 streams, slowest dial " << slowestMs.load()
            << " ms\n";
  int64_t open = 0;
  for (auto& c : clients) {
    EXPECT_LE(c->OpenStreams(), 9);
    open += c->OpenStreams();
  }
  EXPECT_EQ(open, 200);
  // A request counted on a client both as under way and as open for a
  // moment may add a client early; the least is 23.
  EXPECT_GE(clients.size(), 23u);
  EXPECT_TRUE(tuic->Pool()->Clients(true).empty());
  for (auto& c : held)
    if (c) c->Close();
  EXPECT_EQ(count(P().log("pool"), "connection from"), clients.size());
}

// The relay stream and the associations in the contract suites.
Peers& contractPeers() {
  static Peers* peers = [] {
    auto* p = new Peers();
    p->pki = pp::MakePki(p->dir);
    uint16_t uot = pp::FreePort();
    p->start("contract-uot2", {"/usr/bin/python3", gUot, std::to_string(uot), "2"}, uot);
    p->peer("contract", {"-uot2", "127.0.0.1:" + std::to_string(uot)});
    return p;
  }();
  return *peers;
}

zantor::runtime::Result<net::nettest::ConnPair> tuicStreamPair(bool v4) {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto p = peers::ParseSkippingVerify(proxyMap(peers.port["contract"], "", v4));
  if (!p) return p.error();
  return peers::StreamPairThrough(*p);
}

zantor::runtime::Result<net::nettest::PacketPair> tuicAssociationPair(const std::string& extra, bool v4) {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  return peers::PacketPairSkippingVerify(proxyMap(peers.port["contract"], extra, v4));
}

zantor::runtime::Result<net::nettest::ConnPair> tuicV5Stream() { return tuicStreamPair(false); }
zantor::runtime::Result<net::nettest::ConnPair> tuicV4Stream() { return tuicStreamPair(true); }
zantor::runtime::Result<net::nettest::PacketPair> tuicV5Native() { return tuicAssociationPair("", false); }
zantor::runtime::Result<net::nettest::PacketPair> tuicV5Quic() {
  return tuicAssociationPair(R"(,"udp-relay-mode":"quic")", false);
}
zantor::runtime::Result<net::nettest::PacketPair> tuicV5OverStream() {
  return tuicAssociationPair(R"(,"udp-over-stream":true,"udp-over-stream-version":2)", false);
}
zantor::runtime::Result<net::nettest::PacketPair> tuicV4Native() { return tuicAssociationPair("", true); }
zantor::runtime::Result<net::nettest::PacketPair> tuicV4Quic() {
  return tuicAssociationPair(R"(,"udp-relay-mode":"quic")", true);
}

ZANTOR_CONN_CONTRACT(TuicV5Stream, tuicV5Stream);
ZANTOR_CONN_CONTRACT(TuicV4Stream, tuicV4Stream);
ZANTOR_PACKET_CONTRACT(TuicV5Native, tuicV5Native);
ZANTOR_PACKET_CONTRACT(TuicV5Quic, tuicV5Quic);
ZANTOR_PACKET_CONTRACT(TuicV5OverStream, tuicV5OverStream);
ZANTOR_PACKET_CONTRACT(TuicV4Native, tuicV4Native);
ZANTOR_PACKET_CONTRACT(TuicV4Quic, tuicV4Quic);

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}, {"--uot=", &gUot}});
}
