// End-to-end fetches through the openvpn adapter (root: network namespaces
// and TUN devices). Debian's openvpn serves in a server namespace with an
// origin on every address there; the tool runs in a client namespace that
// has no route to the tunnel subnets, so a fetch that succeeds was carried
// by the tunnel. The certificates and the tls-crypt key are made for each
// run. The session-level cases (a lossy link, a shared session start,
// ping-restart) drive the adapter in this process, from a thread that has
// entered the client namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "adapter/outbound/openvpn.h"
#include "adapter/outbound/parse.h"
#include "component/dialer/dialer_testutil.h"
#include "component/resolver/resolver.h"
#include "dns_question.h"
#include "interop.h"
#include "netns.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/lossy.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "runtime/clock.h"
#include "transport/openvpn/client.h"

namespace {

using namespace std::chrono_literals;
namespace ob = zantor::adapter::outbound;
namespace net = zantor::platform::net;
using zantor::runtime::Error;

std::string gFetch, gOrigin;

constexpr uint16_t kOrigin = 8080;
// Server ports and their tunnel subnets (the server is .1).
constexpr uint16_t kUdp = 1194, kCbc = 1195, kTcp = 1196, kBig = 1197, kPing = 1198, kPlain = 1199;



struct Bed {
  peers::ScratchDir dir;
  peers::NetnsBed ns{1};
  std::string failure;
  std::vector<std::unique_ptr<peers::Daemon>> daemons;
  peers::Daemon* pingServer = nullptr;
  std::string ca, cert, key, tlsCrypt;

  // Starts a daemon and, with readyText, waits (at most 30 s, or until it
  // exits) for its log to hold that text.
  peers::Daemon* start(const std::string& name, std::vector<std::string> argv, const std::string& readyText = "") {
    daemons.push_back(std::make_unique<peers::Daemon>(argv, dir.File(name + ".log")));
    auto* d = daemons.back().get();
    if (!readyText.empty()) {
      auto ready = [&] { return d->Log().find(readyText) != std::string::npos; };
      peers::WaitUntil([&] { return ready() || !d->Running(); }, 30s);
      if (!ready() && failure.empty()) failure = name + " did not start: " + d->Log();
    }
    return d;
  }

  peers::Daemon* server(const std::string& name, uint16_t port, const std::string& subnet, const std::string& extra,
                        const std::string& cert = "server") {
    std::string d = dir.Path();
    std::string conf = "dev tun\nport " + std::to_string(port) + "\ntopology subnet\nserver " + subnet +
                       " 255.255.255.0\nca " + d + "/root.crt\ncert " + d + "/" + cert + ".crt\nkey " + d + "/" +
                       (cert == "bigchain" ? "big" : cert) + ".key\ndh none\nverb 3\n" + extra;
    return start(name, ns.In(ns.Server(0), {peers::FindProgram("openvpn"), "--config", dir.Write(name + ".conf", conf)}),
                 "Initialization Sequence Completed");
  }

  // contractOnly: the UDP server alone, for the contract suite's pairs.
  void Start(bool contractOnly = false) {
    if (!ns.Failure().empty()) {
      failure = ns.Failure();
      return;
    }
    if (peers::FindProgram("openvpn").empty()) {
      failure = "openvpn is not installed";
      return;
    }
    failure = peers::MakeOpenVPNFiles(dir);
    if (!failure.empty()) return;
    ca = peers::ReadFile(dir.File("root.crt"));
    cert = peers::ReadFile(dir.File("client.crt"));
    key = peers::ReadFile(dir.File("client.key"));
    tlsCrypt = peers::ReadFile(dir.File("tc.key"));
    std::string d = dir.Path();
    std::string tc = "tls-crypt " + d + "/tc.key\n";
    server("udp", kUdp, "10.99.0.0", "proto udp4\n" + tc + "data-ciphers AES-128-GCM:AES-256-GCM:CHACHA20-POLY1305\n");
    if (contractOnly) return;
    start("origin", ns.In(ns.Server(0), {"/usr/bin/env", "ORIGIN_HOST=0.0.0.0", "/usr/bin/python3", gOrigin,
                                         std::to_string(kOrigin), "-"}),
          "listening");
    server("cbc", kCbc, "10.98.0.0", "proto udp4\n" + tc + "data-ciphers AES-256-CBC\nauth SHA256\n");
    server("tcp", kTcp, "10.97.0.0",
           "proto tcp4-server\n" + tc +
               "data-ciphers AES-128-GCM\nverify-client-cert none\nusername-as-common-name\nscript-security 2\n"
               "auth-user-pass-verify " + d + "/checkpw.sh via-file\nallow-compression yes\ncomp-lzo yes\n");
    server("big", kBig, "10.96.0.0", "proto udp4\n" + tc + "data-ciphers AES-128-GCM\n", "bigchain");
    pingServer = server("ping", kPing, "10.95.0.0", "proto udp4\n" + tc + "data-ciphers AES-128-GCM\nping 1\nping-restart 3\n");
    // Without tls-crypt: anyone on the path can answer the client.
    server("plain", kPlain, "10.94.0.0", "proto udp4\ndata-ciphers AES-128-GCM\n");
    if (!failure.empty()) return;
    std::string unbound = peers::FindProgram("unbound");
    if (unbound.empty()) {
      failure = "unbound is not installed";
      return;
    }
    std::string conf = "server:\n  interface: 10.99.0.1\n  port: 53\n  username: \"\"\n  chroot: \"\"\n"
                       "  directory: \"" + d + "\"\n  pidfile: \"\"\n  use-syslog: no\n  do-ip6: no\n"
                       "  module-config: \"iterator\"\n  access-control: 10.99.0.0/24 allow\n"
                       "  local-zone: \".\" refuse\n  local-zone: \"origin.test.\" static\n"
                       "  local-data: \"origin.test. 60 IN A 10.99.0.1\"\n"
                       "  local-zone: \"example.test.\" static\n"
                       "  local-data: \"example.test. 60 IN A 192.0.2.10\"\nremote-control:\n  control-enable: no\n";
    start("unbound", ns.In(ns.Server(0), {unbound, "-d", "-c", dir.Write("unbound.conf", conf)}));
  }

  std::string proxy(uint16_t port, const std::string& extra, bool certs = true) {
    std::string p = R"({"type":"openvpn","name":"vpn","server":")" + ns.ServerAddr(0) + R"(","port":)" +
                    std::to_string(port) + R"(,"ca":)" + peers::JsonQuote(ca);
    if (port != kPlain) p += R"(,"tls-crypt":)" + peers::JsonQuote(tlsCrypt);
    if (certs) p += R"(,"cert":)" + peers::JsonQuote(cert) + R"(,"key":)" + peers::JsonQuote(key);
    return p + extra + "}";
  }

  // The map for the server on port, reached through a relay on this host's
  // relayPort instead.
  std::string proxyVia(uint16_t port, uint16_t relayPort) {
    std::string p = proxy(port, "");
    p.replace(p.find(ns.ServerAddr(0)), ns.ServerAddr(0).size(), "127.0.0.1");
    p.replace(p.find(std::to_string(port)), std::to_string(port).size(), std::to_string(relayPort));
    return p;
  }

  peers::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 15000) {
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":" +
                      std::to_string(timeoutMs) + ",\"proxy\":" + proxy + "}";
    peers::RunOptions o;
    o.stdinData = req;
    o.timeout = 60s;
    return peers::Run(ns.In(ns.Client(), {gFetch}), o);
  }
};

Bed* gBed = nullptr;
using OpenVPNNetns = peers::PeersTest<Bed, &gBed>;

std::string bodyOf(const peers::RunResult& r) {
  auto v = zantor::platform::json::ReadValue(r.out);
  if (!v || !v->IsMap()) return "no answer: " + r.out + r.err;
  const auto* m = v->AsMap();
  auto ok = m->find("ok");
  if (ok == m->end() || !ok->second.AsBool() || !*ok->second.AsBool()) return "failed: " + r.out;
  auto body = m->find("body");
  return body != m->end() && body->second.AsText() ? *body->second.AsText() : "no body: " + r.out;
}

std::string echo(const std::string& path) { return "{\"path\": \"" + path + "\"}\n"; }

// ---- in this process, inside the client namespace ---------------------------

// Runs fn on a thread that has entered network namespace ns; the tasks it
// starts are born there too.
void inNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "no namespace " << ns;
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    fn();
  });
  t.join();
}

std::shared_ptr<ob::OpenVPN> newAdapter(const std::string& proxy) {
  auto v = zantor::platform::json::ReadValue(proxy);
  EXPECT_TRUE(v);
  auto a = ob::ParseOpenVPN(*v->AsMap(), ob::BasicOption{});
  EXPECT_TRUE(a) << a.error().Text();
  return a ? std::dynamic_pointer_cast<ob::OpenVPN>(*a) : nullptr;
}

// One HTTP/1.0 GET through the adapter; the answer, or the error.
std::string get(ob::OpenVPN& a, const std::string& ip, const std::string& path, zantor::runtime::Duration limit = 20s) {
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), limit);
  zantor::constant::Metadata m;
  m.DstIP = *net::IP::Parse(ip);
  m.DstPort = kOrigin;
  auto c = a.DialContext(ctx, m);
  cancel();
  if (!c) return "dial: " + c.error().Text();
  (*c)->SetDeadline(zantor::runtime::DeadlineAfter(limit));
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto w = (*c)->Write(zantor::runtime::AsBytes(req)); w.err) return "write: " + w.err.Text();
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = (*c)->Read(buf);
    if (r.err) break;
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
  (*c)->Close();
  auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? "no answer: " + out : out.substr(body + 4);
}

TEST_F(OpenVPNNetns, UdpWithEachAeadCipher) {
  auto& p = P();
  for (std::string cipher : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}) {
    std::string path = "/udp-" + cipher;
    EXPECT_EQ(bodyOf(p.fetch("http://10.99.0.1:8080" + path, p.proxy(kUdp, R"(,"cipher":")" + cipher + "\""))),
              echo(path));
  }
}

TEST_F(OpenVPNNetns, UdpWithCbcAndHmac) {
  auto& p = P();
  EXPECT_EQ(bodyOf(p.fetch("http://10.98.0.1:8080/cbc", p.proxy(kCbc, R"(,"cipher":"AES-256-CBC","auth":"SHA256")"))),
            echo("/cbc"));
}

TEST_F(OpenVPNNetns, TcpWithPasswordAndCompressionFraming) {
  auto& p = P();
  std::string proxy = p.proxy(kTcp, R"(,"proto":"tcp","comp-lzo":"yes","username":"vpnuser","password":"vpnpass")",
                              false);
  EXPECT_EQ(bodyOf(p.fetch("http://10.97.0.1:8080/tcp-lzo", proxy)), echo("/tcp-lzo"));
  // A larger answer crosses many packets each way.
  auto r = p.fetch("http://10.97.0.1:8080/big?n=300000", proxy);
  EXPECT_EQ(bodyOf(r).size(), 300000u) << r.out.substr(0, 300);
}

TEST_F(OpenVPNNetns, ARefusedPasswordFailsAtOnce) {
  auto& p = P();
  std::string proxy = p.proxy(kTcp, R"(,"proto":"tcp","comp-lzo":"yes","username":"vpnuser","password":"wrong")",
                              false);
  auto start = std::chrono::steady_clock::now();
  auto r = p.fetch("http://10.97.0.1:8080/never", proxy, 20000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
  // Well before the 20 s timeout: the refusal ends the handshake.
  EXPECT_LT(took, 10s) << r.out;
  // The answer's message is fixed; the adapter's error names the refusal.
  inNamespace(p.ns.Client(), [&] {
    auto a = newAdapter(proxy);
    ASSERT_TRUE(a);
    std::string err = get(*a, "10.97.0.1", "/never");
    EXPECT_NE(err.find("OpenVPN handshake: openvpn authentication failed: AUTH_FAILED"), std::string::npos) << err;
  });
}

TEST_F(OpenVPNNetns, AServerOutsideTheTrustedCAIsRefused) {
  auto& p = P();
  // The client trusts only an intermediate that signed nothing the server
  // sends.
  std::string other = peers::ReadFile(p.dir.File("int1.crt"));
  std::string proxy = R"({"type":"openvpn","name":"vpn","server":")" + p.ns.ServerAddr(0) + R"(","port":)" +
                      std::to_string(kUdp) + R"(,"ca":)" + peers::JsonQuote(other) + R"(,"tls-crypt":)" + peers::JsonQuote(p.tlsCrypt) +
                      R"(,"cert":)" + peers::JsonQuote(p.cert) + R"(,"key":)" + peers::JsonQuote(p.key) + "}";
  // 20 s: the handshake must reach the certificate check within the
  // timeout for the answer to be TLS, and a loaded machine is slow at it.
  auto r = p.fetch("http://10.99.0.1:8080/never", proxy, 20000);
  EXPECT_NE(r.out.find("\"code\":\"TLS\""), std::string::npos) << r.out;
}

// A server name with two addresses, the first the client's own (nothing
// listens there): the port unreachable ends that handshake at once, and
// the next address gets a handshake of its own, as a refused TCP connect
// moves on.
TEST_F(OpenVPNNetns, ARefusedAddressPassesToTheNext) {
  auto& p = P();
  namespace resolver = zantor::component::resolver;
  auto stub = std::make_shared<zantor::component::dialer::testing::StubResolver>();
  stub->v4["vpn.test"] = {*net::IP::Parse("10.233.0.2"), *net::IP::Parse(p.ns.ServerAddr(0))};
  struct Restore {
    resolver::ResolverPtr was = resolver::SystemResolver();
    ~Restore() { resolver::SetSystemResolver(was); }
  } restore;
  resolver::SetSystemResolver(stub);
  std::string proxy = p.proxy(kUdp, "");
  proxy.replace(proxy.find(p.ns.ServerAddr(0)), p.ns.ServerAddr(0).size(), "vpn.test");
  inNamespace(p.ns.Client(), [&] {
    auto a = newAdapter(proxy);
    ASSERT_TRUE(a);
    EXPECT_EQ(get(*a, "10.99.0.1", "/second-address"), echo("/second-address"));
    EXPECT_EQ(a->SessionsStarted(), 2u);
    a->Close();
  });
}

TEST_F(OpenVPNNetns, ResolvesNamesThroughTheTunnel) {
  auto& p = P();
  // origin.test exists only in unbound's zone, which listens inside the
  // tunnel.
  EXPECT_EQ(bodyOf(p.fetch("http://origin.test:8080/by-name",
                           p.proxy(kUdp, R"(,"remote-dns-resolve":true,"dns":["10.99.0.1"])"))),
            echo("/by-name"));
}

TEST_F(OpenVPNNetns, LossyLinkWithALargeCertificateFlight) {
  auto& p = P();
  inNamespace(p.ns.Client(), [&] {
    // 5 % of the datagrams each way are lost; the server's certificates
    // (three 4096-bit RSA certificates) take several datagrams.
    net::nettest::LossyRelay relay(net::AddrPort{*net::IP::Parse(p.ns.ServerAddr(0)), kBig},
                                   net::nettest::Lossy{.drop = 0.05, .seed = 11});
    auto a = newAdapter(p.proxyVia(kBig, relay.Port()));
    ASSERT_TRUE(a);
    EXPECT_EQ(get(*a, "10.96.0.1", "/lossy", 40s), echo("/lossy"));
    a->Close();
  });
}

// A UDP relay in front of a server that forges packets for the client: by
// default, when the client's first datagram arrives, one control packet
// (opcode P_CONTROL_V1, 81 random bytes) before it passes that datagram on,
// so that the forgery reaches the client while it waits for the server's
// reset. beforeFirst and afterFirstReply replace or add what it forges: the
// first given the client's first datagram, the second sent right after the
// server's first datagram has been passed on. With paced set, what
// beforeFirst forges goes out kPace packets at a time, each batch once the
// client has acknowledged as many packets as were forged (a socket buffer
// would drop a burst). Those acknowledgements are not passed on: held until
// the client's first datagram went, they would reach the server in one
// burst with the client's answer to its reset behind them, and a server
// that keeps no state until that answer (OpenVPN 2.6) does not send its
// reset again when its socket buffer drops it. What else the client sends
// meanwhile is passed on after its first datagram. lose, given a datagram
// of the client after the server's first one has been passed on and that
// first one, says whether the datagram is lost; one is at most.
struct ForgingRelay {
  static constexpr int kPace = 128;
  using Forge = std::function<std::vector<std::vector<uint8_t>>(std::span<const uint8_t> first)>;
  using Lose = std::function<bool(std::span<const uint8_t> datagram, std::span<const uint8_t> serverFirst)>;
  std::shared_ptr<net::UdpConn> front = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  std::shared_ptr<net::UdpConn> back = *net::ListenUdp(*net::AddrPort::Parse("0.0.0.0:0"));
  net::Addr server;
  std::mutex mu;
  std::optional<net::Addr> client;
  std::vector<uint8_t> firstFromClient, firstFromServer;
  std::atomic<int> forged{0};
  std::atomic<int> lost{0};
  std::atomic<int> acked{0};  // acknowledgements from the client while pacing
  bool paced = false;
  std::thread up, down;

  static std::vector<std::vector<uint8_t>> randomControlPacket(std::span<const uint8_t>) {
    std::vector<uint8_t> forgery(81);
    std::mt19937 rng(7);
    for (auto& b : forgery) b = uint8_t(rng());
    forgery[0] = 0x20;
    return {forgery};
  }

  explicit ForgingRelay(net::AddrPort to, Forge beforeFirst = randomControlPacket,
                        Forge afterFirstReply = nullptr, bool paceForgeries = false, Lose lose = nullptr)
      : server(net::Addr::Udp(to)), paced(paceForgeries) {
    up = std::thread([this, beforeFirst, lose] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = front->ReadFrom(buf);
        if (r.err) return;
        bool first, lostHere;
        {
          std::lock_guard lk(mu);
          first = !client;
          client = r.addr;
          if (first) firstFromClient.assign(buf.begin(), buf.begin() + long(r.n));
          lostHere = lose && lost == 0 && !firstFromServer.empty() &&
                     lose(std::span(buf).first(r.n), firstFromServer);
        }
        if (lostHere) {
          ++lost;
          continue;
        }
        std::vector<std::vector<uint8_t>> held;
        if (first && paced) {
          held = pace(beforeFirst(std::span(buf).first(r.n)), r.addr);
        } else if (first) {
          for (auto& f : beforeFirst(std::span(buf).first(r.n)))
            if (!front->WriteTo(f, r.addr).err) ++forged;
        }
        back->WriteTo(std::span(buf).first(r.n), server);
        for (auto& h : held) back->WriteTo(h, server);
      }
    });
    down = std::thread([this, afterFirstReply] {
      std::vector<uint8_t> buf(65536);
      bool replied = false;
      for (;;) {
        auto r = back->ReadFrom(buf);
        if (r.err) return;
        std::optional<net::Addr> to;
        std::vector<uint8_t> first;
        {
          std::lock_guard lk(mu);
          to = client;
          first = firstFromClient;
          if (to && firstFromServer.empty()) firstFromServer.assign(buf.begin(), buf.begin() + long(r.n));
        }
        if (!to) continue;
        front->WriteTo(std::span(buf).first(r.n), *to);
        if (!replied && afterFirstReply)
          for (auto& f : afterFirstReply(first))
            if (!front->WriteTo(f, *to).err) ++forged;
        replied = true;
      }
    });
  }
  // Sends the forgeries in batches, each once the client has acknowledged
  // the ones before it (for 20 s at most, as long as the fetch may take);
  // returns what the client sent meanwhile, but for acknowledgements.
  std::vector<std::vector<uint8_t>> pace(const std::vector<std::vector<uint8_t>>& forgeries,
                                         const net::Addr& to) {
    std::vector<std::vector<uint8_t>> held;
    std::vector<uint8_t> buf(65536);
    front->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
    for (size_t i = 0; i < forgeries.size();) {
      for (size_t end = std::min(forgeries.size(), i + kPace); i < end; ++i)
        if (!front->WriteTo(forgeries[i], to).err) ++forged;
      while (acked < forged) {
        auto r = front->ReadFrom(buf);
        if (r.err) break;
        if (r.n > 0 && buf[0] >> 3 == 5)  // P_ACK_V1
          ++acked;
        else
          held.emplace_back(buf.begin(), buf.begin() + long(r.n));
      }
    }
    front->SetReadDeadline(zantor::runtime::kNoDeadline);
    return held;
  }
  ~ForgingRelay() {
    front->Close();
    back->Close();
    up.join();
    down.join();
  }
  uint16_t Port() const { return front->LocalAddr().addrPort.port; }
};

// A server's reset as the server sends it (26 bytes: opcode, a session of
// its own, one acknowledgement of the client's message 0 in the client's
// session, message id 0), from a random session: what anyone who saw the
// client's reset can send without tls-crypt.
std::vector<uint8_t> forgedServerReset(std::span<const uint8_t> clientReset, std::mt19937& rng) {
  std::vector<uint8_t> p{0x40};
  for (int i = 0; i < 8; ++i) p.push_back(uint8_t(rng()));
  p.insert(p.end(), {1, 0, 0, 0, 0});
  p.insert(p.end(), clientReset.begin() + 1, clientReset.begin() + 9);
  p.insert(p.end(), {0, 0, 0, 0});
  return p;
}

// tls-crypt drops what anyone on the path sends without the key: one such
// packet during the handshake is dropped and counted, not the handshake's
// end.
TEST_F(OpenVPNNetns, AForgedControlPacketDuringTheHandshakeIsDropped) {
  auto& p = P();
  inNamespace(p.ns.Client(), [&] {
    ForgingRelay relay(net::AddrPort{*net::IP::Parse(p.ns.ServerAddr(0)), kUdp});
    auto a = newAdapter(p.proxyVia(kUdp, relay.Port()));
    ASSERT_TRUE(a);
    EXPECT_EQ(get(*a, "10.99.0.1", "/forged"), echo("/forged"));
    EXPECT_EQ(relay.forged, 1);
    auto client = a->CurrentClientForTesting();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ControlPacketsDropped(), 1u);
    a->Close();
  });
}

// Without tls-crypt a forged server reset that reaches the client before
// the server's own costs nothing: the client still hears the server's
// session and goes on with it, however many came first (at and past the
// number of answers the client remembers; the client acknowledges each, so
// each was heard), and so does a flood of them after the server's reset.
TEST_F(OpenVPNNetns, ForgedServerResetsWithoutTlsCryptDoNotTakeTheServersPlace) {
  auto& p = P();
  // The first forger is heard in full, the others and then the server by
  // id: with kRemembered forgeries the server's is the last answer
  // remembered, with more it comes past them.
  constexpr int kRemembered = zantor::transport::openvpn::ControlChannel::kMaxCandidates;
  struct Case {
    int before, after;
  } cases[] = {{1, 500}, {kRemembered, 0}, {2 * kRemembered, 0}};
  for (const auto& c : cases) {
    inNamespace(p.ns.Client(), [&] {
      // The failures are reported on this thread.
      SCOPED_TRACE(std::to_string(c.before) + " forged resets first, " + std::to_string(c.after) + " after");
      auto rng = std::make_shared<std::mt19937>(5);
      ForgingRelay relay(
          net::AddrPort{*net::IP::Parse(p.ns.ServerAddr(0)), kPlain},
          [rng, c](std::span<const uint8_t> first) {
            std::vector<std::vector<uint8_t>> out;
            for (int i = 0; i < c.before; ++i) out.push_back(forgedServerReset(first, *rng));
            return out;
          },
          [rng, c](std::span<const uint8_t> first) {
            std::vector<std::vector<uint8_t>> out;
            for (int i = 0; i < c.after; ++i) out.push_back(forgedServerReset(first, *rng));
            return out;
          },
          c.before > 1);
      auto a = newAdapter(p.proxyVia(kPlain, relay.Port()));
      ASSERT_TRUE(a);
      EXPECT_EQ(get(*a, "10.94.0.1", "/forged-reset"), echo("/forged-reset"));
      EXPECT_EQ(relay.forged, c.before + c.after);
      if (c.before > 1) EXPECT_GE(relay.acked, c.before);
      a->Close();
    });
  }
}

// The client's acknowledgement of the server's reset: a P_ACK_V1 that names
// the server's session (22 bytes in the clear); with tls-crypt, where that
// is not to be read, the first acknowledgement after the server's reset,
// which no forgery comes before.
bool acknowledgesServerReset(std::span<const uint8_t> d, std::span<const uint8_t> serverReset) {
  if (d.empty() || d[0] >> 3 != 5 || serverReset.size() < 9) return false;
  if (d.size() != 22) return true;
  return std::equal(d.begin() + 14, d.end(), serverReset.begin() + 1, serverReset.begin() + 9);
}

// Debian's openvpn keeps no state until the client acknowledges its reset,
// and never sends that reset again: the relay loses the client's
// acknowledgement, with tls-crypt, and without it behind as many forged
// resets as the client remembers (the server's the last one remembered, so
// that a round of acknowledgements is the whole list) and behind more (the
// server's a newcomer past the bound), and the fetch goes through all the
// same.
TEST_F(OpenVPNNetns, ALostAcknowledgementOfTheServersResetIsMadeGood) {
  auto& p = P();
  constexpr int kRemembered = zantor::transport::openvpn::ControlChannel::kMaxCandidates;
  struct Case {
    uint16_t port;
    std::string origin;
    int forged;
  } cases[] = {{kUdp, "10.99.0.1", 0},
               {kPlain, "10.94.0.1", kRemembered},
               {kPlain, "10.94.0.1", kRemembered + 1},
               {kPlain, "10.94.0.1", 10000}};
  for (const auto& c : cases) {
    inNamespace(p.ns.Client(), [&] {
      SCOPED_TRACE(std::to_string(c.port) + ", " + std::to_string(c.forged) + " forged resets first");
      auto rng = std::make_shared<std::mt19937>(3);
      ForgingRelay relay(
          net::AddrPort{*net::IP::Parse(p.ns.ServerAddr(0)), c.port},
          [rng, c](std::span<const uint8_t> first) {
            std::vector<std::vector<uint8_t>> out;
            for (int i = 0; i < c.forged; ++i) out.push_back(forgedServerReset(first, *rng));
            return out;
          },
          nullptr, c.forged > 1, acknowledgesServerReset);
      auto a = newAdapter(p.proxyVia(c.port, relay.Port()));
      ASSERT_TRUE(a);
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(get(*a, c.origin, "/lost-ack"), echo("/lost-ack"))
          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                 .count()
          << " ms";
      EXPECT_EQ(relay.lost, 1);
      a->Close();
    });
  }
}

TEST_F(OpenVPNNetns, ConcurrentFirstDialsShareOneHandshake) {
  auto& p = P();
  inNamespace(p.ns.Client(), [&] {
    auto a = newAdapter(p.proxy(kUdp, ""));
    ASSERT_TRUE(a);
    std::string r1, r2;
    std::thread t1([&] { r1 = get(*a, "10.99.0.1", "/one"); });
    std::thread t2([&] { r2 = get(*a, "10.99.0.1", "/two"); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, echo("/one"));
    EXPECT_EQ(r2, echo("/two"));
    EXPECT_EQ(a->SessionsStarted(), 1u);
    a->Close();
    EXPECT_NE(get(*a, "10.99.0.1", "/closed").find("context canceled"), std::string::npos);
  });
}

TEST_F(OpenVPNNetns, PingRestartEndsASilentSessionAndTheNextDialReconnects) {
  auto& p = P();
  inNamespace(p.ns.Client(), [&] {
    auto a = newAdapter(p.proxy(kPing, R"(,"ping":1,"ping-restart":3)"));
    ASSERT_TRUE(a);
    EXPECT_EQ(get(*a, "10.95.0.1", "/before"), echo("/before"));
    // Pings keep an idle session up past the server's own ping-restart
    // (3 s): after four pings, one a second, the session still carries a
    // fetch.
    auto session = a->CurrentClientForTesting();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(peers::WaitUntil([&] { return session->PingsSent() >= 4; }));
    EXPECT_EQ(a->CurrentClientForTesting(), session);
    EXPECT_EQ(get(*a, "10.95.0.1", "/idle"), echo("/idle"));
    EXPECT_EQ(a->SessionsStarted(), 1u);
    // The server goes silent: the session ends once the client's clock,
    // which stands still but for these moves, has passed ping-restart since
    // the last packet. A packet already on its way when the server stopped
    // may land after a move and start the interval again, so the clock
    // moves a second at a time until the session is gone.
    kill(-p.pingServer->Pid(), SIGSTOP);
    ::testing::AssertionResult ended = ::testing::AssertionFailure();
    {
      zantor::runtime::ManualClock clock;
      ended = zantor::platform::net::nettest::AdvanceUntil(
          clock, 1s, [&] { return a->CurrentClientForTesting() == nullptr; }, "the silent session to end");
    }
    kill(-p.pingServer->Pid(), SIGCONT);
    EXPECT_TRUE(ended);
    EXPECT_EQ(get(*a, "10.95.0.1", "/after"), echo("/after"));
    EXPECT_EQ(a->SessionsStarted(), 2u);
    a->Close();
  });
}

TEST_F(OpenVPNNetns, ADnsQuestionThroughAPacketConnection) {
  auto& p = P();
  inNamespace(p.ns.Client(), [&] {
    auto a = newAdapter(p.proxy(kUdp, ""));
    ASSERT_TRUE(a);
    // unbound listens on the server's tunnel address.
    zantor::constant::Metadata m;
    m.NetWork = zantor::constant::NetWork::UDP;
    m.DstIP = net::IP::V4(10, 99, 0, 1);
    m.DstPort = 53;
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 20s);
    auto pc = a->ListenPacketContext(ctx, m);
    cancel();
    ASSERT_TRUE(pc) << pc.error().Text();
    ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**pc, net::Addr::Udp({m.DstIP, 53}), 10s));
    (*pc)->Close();
    a->Close();
  });
}

// Connections and packet connections on the session's device in the
// contract suite: the peer is a socket in the server namespace, reached
// through the tunnel. Each pair has an adapter (and a session) of its own.
Bed& contractBed() {
  // A bed of its own (the suite's goes with the suite), removed at exit.
  static std::unique_ptr<Bed> bed = [] {
    auto b = std::make_unique<Bed>();
    b->Start(true);
    return b;
  }();
  return *bed;
}

zantor::runtime::Result<net::nettest::ConnPair> devicePair() {
  Bed& p = contractBed();
  if (!p.failure.empty()) return Error::New(p.failure);
  zantor::runtime::Result<std::shared_ptr<net::TcpListener>> ln = Error::New("no listener");
  inNamespace(p.ns.Server(0), [&] { ln = net::ListenTcp(*net::AddrPort::Parse("10.99.0.1:0")); });
  if (!ln) return ln.error();
  std::shared_ptr<ob::OpenVPN> a;
  zantor::runtime::Result<zantor::constant::ConnPtr> c = Error::New("no dial");
  inNamespace(p.ns.Client(), [&] {
    a = newAdapter(p.proxy(kUdp, ""));
    if (!a) return;
    zantor::constant::Metadata m;
    m.DstIP = net::IP::V4(10, 99, 0, 1);
    m.DstPort = (*ln)->Addr().port;
    c = a->DialContext(zantor::runtime::Background(), m);
  });
  if (!c) {
    (*ln)->Close();
    return c.error();
  }
  auto b = (*ln)->Accept();
  (*ln)->Close();
  if (!b) return b.error();
  return net::nettest::ConnPair{*c, *b, a};
}

zantor::runtime::Result<net::nettest::PacketPair> devicePacketPair() {
  Bed& p = contractBed();
  if (!p.failure.empty()) return Error::New(p.failure);
  zantor::runtime::Result<std::shared_ptr<net::UdpConn>> peer = Error::New("no peer");
  inNamespace(p.ns.Server(0), [&] { peer = net::ListenUdp(*net::AddrPort::Parse("10.99.0.1:0")); });
  if (!peer) return peer.error();
  std::shared_ptr<ob::OpenVPN> a;
  zantor::runtime::Result<zantor::constant::PacketConnPtr> pc = Error::New("no packet connection");
  inNamespace(p.ns.Client(), [&] {
    a = newAdapter(p.proxy(kUdp, ""));
    if (!a) return;
    zantor::constant::Metadata m;
    m.NetWork = zantor::constant::NetWork::UDP;
    m.DstIP = net::IP::V4(10, 99, 0, 1);
    m.DstPort = (*peer)->LocalAddr().addrPort.port;
    pc = a->ListenPacketContext(zantor::runtime::Background(), m);
  });
  if (!pc) {
    (*peer)->Close();
    return pc.error();
  }
  return net::nettest::PacketPair{*pc, *peer, (*peer)->LocalAddr(), a};
}

ZANTOR_CONN_CONTRACT(OpenVPNDevice, devicePair);
ZANTOR_PACKET_CONTRACT(OpenVPNDevicePacket, devicePacketPair);

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}});
}
