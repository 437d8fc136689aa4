// End-to-end proof of the MASQUE adapter (root: network namespaces and a
// TUN device), on the bed of tests/peers/masque_bed.h: the Go CONNECT-IP
// server (quic-go and Go's net/http from Debian, written from the protocol
// description) moves the tunnel's packets to a TUN device in a server
// namespace, so the far TCP/IP stack is the kernel's; the tool runs in a
// client namespace with no route to the tunnel's subnet: a fetch that works
// was carried by the tunnel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "adapter/parser.h"
#include "adapter/outbound/masque.h"
#include "inprocess.h"
#include "interop.h"
#include "masque_bed.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"

namespace {

using namespace std::chrono_literals;
namespace net = zantor::platform::net;
using zantor::runtime::Error;

std::string gFetch, gOrigin, gPeer;

constexpr uint16_t kOrigin = peers::MasqueBed::kOrigin, kMasque = peers::MasqueBed::kMasque,
                   kMasqueClosing = peers::MasqueBed::kMasqueClosing;

struct Bed : peers::MasqueBed {
  Bed() : MasqueBed({gFetch, gOrigin, gPeer}) {}
};

Bed* gBed = nullptr;
using MasqueNetns = peers::PeersTest<Bed, &gBed>;

std::string bodyOf(const peers::RunResult& r) {
  auto v = zantor::platform::json::ReadValue(r.out);
  if (!v || !v->IsMap()) return "no answer: " + r.out + r.err;
  const auto* m = v->AsMap();
  auto ok = m->find("ok");
  if (ok == m->end() || !ok->second.AsBool() || !*ok->second.AsBool()) return "failed: " + r.out;
  auto body = m->find("body");
  return body != m->end() && body->second.AsText() ? *body->second.AsText() : "no body: " + r.out;
}

constexpr auto count = peers::CountOf;

// Runs fn with this thread in namespace ns (threads it starts stay there).
template <class F>
auto inNamespace(const std::string& ns, F fn) {
  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool in = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  struct Back {
    int self, target;
    bool in;
    ~Back() {
      if (in) setns(self, CLONE_NEWNET);
      if (self >= 0) close(self);
      if (target >= 0) close(target);
    }
  } back{self, target, in};
  return fn();
}

zantor::runtime::Result<zantor::constant::ProxyPtr> parse(const std::string& proxy) {
  auto v = zantor::platform::json::ReadValue(proxy);
  if (!v) return Error::New("proxy map");
  return zantor::adapter::ParseProxy(*v->AsMap());
}

TEST_F(MasqueNetns, FetchesOverHttp3AndHttp2) {
  auto& p = P();
  EXPECT_EQ(bodyOf(p.Fetch("http://10.95.0.1:8080/h3", p.Proxy(R"(,"congestion-controller":"bbr")"))),
            "{\"path\": \"/h3\"}\n");
  EXPECT_EQ(bodyOf(p.Fetch("http://10.95.0.1:8080/h2", p.Proxy(R"(,"network":"h2")"))), "{\"path\": \"/h2\"}\n");
  std::string log = p.Log();
  EXPECT_NE(log.find("h3 CONNECT \"cf-connect-ip\" masque.test/cdn-cgi/connect-ip capsule-protocol=\"?1\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("capsule type 3 length 44"), std::string::npos) << log;  // the route advertisement
  EXPECT_NE(log.find("h2 CONNECT masque.test:443 cf-connect-proto=\"cf-connect-ip\" pq-enabled=\"false\""),
            std::string::npos)
      << log;
}

TEST_F(MasqueNetns, ResolvesNamesThroughTheTunnel) {
  auto& p = P();
  inNamespace(p.ns.Client(), [&] {
    auto a = parse(p.Proxy(R"(,"remote-dns-resolve":true,"dns":["10.95.0.1"])"));
    ASSERT_TRUE(a) << a.error().Text();
    zantor::constant::Metadata m;
    m.Host = "origin.test";
    m.DstPort = kOrigin;
    auto c = (*a)->DialContext(zantor::runtime::Background(), m);
    EXPECT_TRUE(c) << c.error().Text();
  });
  for (const std::string net : {"", R"(,"network":"h2")"}) {
    EXPECT_EQ(bodyOf(p.Fetch("http://origin.test:8080/by-name",
                             p.Proxy(net + R"(,"remote-dns-resolve":true,"dns":["10.95.0.1"])"))),
              "{\"path\": \"/by-name\"}\n")
        << net;
  }
}

TEST_F(MasqueNetns, KeysAreChecked) {
  auto& p = P();
  for (const std::string net : {"", R"(,"network":"h2")"}) {
    // A server key other than public-key: the handshake fails. The verdict
    // comes with the server's first flight, so the request's time only
    // bounds a machine too busy to finish that flight (5 s was once too
    // little for an ASan build on a machine at load 180).
    auto r = p.Fetch("http://10.95.0.1:8080/x", p.Proxy(net, kMasque, "10.95.0.2", "", p.otherPub), 20000);
    EXPECT_NE(r.out.find("\"code\":\"TLS\""), std::string::npos) << net << r.out;
    // A client key the server does not know.
    r = p.Fetch("http://10.95.0.1:8080/x", p.Proxy(net, kMasque, "10.95.0.2", p.strangerPriv), 5000);
    EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << net << r.out;
  }
  EXPECT_GE(count(p.Log(), "refused an unknown client key"), 2u) << p.Log();
  // In-process, the causes.
  for (const std::string net : {"", R"(,"network":"h2")"}) {
    inNamespace(p.ns.Client(), [&] {
      auto a = parse(p.Proxy(net, kMasque, "10.95.0.2", "", p.otherPub));
      ASSERT_TRUE(a) << a.error().Text();
      zantor::constant::Metadata m;
      m.DstIP = net::IP::V4(10, 95, 0, 1);
      m.DstPort = kOrigin;
      auto c = (*a)->DialContext(zantor::runtime::Background(), m);
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().Text().find("remote endpoint has a different public key than what we trust"),
                std::string::npos)
          << net << ": " << c.error().Text();
      EXPECT_TRUE(c.error().HasKind(zantor::runtime::ErrorKind::Certificate)) << net;
      // The server refuses an unknown client key with bad_certificate (Go's
      // TLS stack has no other alert for it; the login failure message is
      // for access_denied). Over QUIC the alert is the close's crypto
      // error; over TCP it arrives after the client's handshake is done.
      a = parse(p.Proxy(net, kMasque, "10.95.0.2", p.strangerPriv));
      ASSERT_TRUE(a) << a.error().Text();
      c = (*a)->DialContext(zantor::runtime::Background(), m);
      ASSERT_FALSE(c);
      if (net.empty()) {
        EXPECT_NE(c.error().Text().find("0x12a"), std::string::npos) << c.error().Text();
      }
    });
  }
}

TEST_F(MasqueNetns, ATunnelTheServerClosesIsBuiltAgain) {
  auto& p = P();
  for (const std::string net : {"", R"(,"network":"h2")"}) {
    inNamespace(p.ns.Client(), [&] {
      auto a = parse(p.Proxy(net, kMasqueClosing, "10.94.0.2"));
      EXPECT_TRUE(a) << a.error().Text();
      if (!a) return;
      auto inner = (*a)->Adapter();
      if (auto* ac = dynamic_cast<zantor::adapter::outbound::AutoCloseProxyAdapter*>(inner.get())) inner = ac->Inner();
      auto* mq = dynamic_cast<zantor::adapter::outbound::Masque*>(inner.get());
      for (int i = 0; i < 2; ++i) {
        zantor::constant::Metadata m;
        m.DstIP = net::IP::V4(10, 94, 0, 1);
        m.DstPort = kOrigin;
        auto c = (*a)->DialContext(zantor::runtime::Background(), m);
        EXPECT_TRUE(c) << net << i << ": " << c.error().Text();
        if (!c) break;
        (*c)->Write(zantor::runtime::AsBytes("GET /again HTTP/1.0\r\n\r\n"));
        (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
        uint8_t buf[512];
        auto r = (*c)->Read(buf);
        EXPECT_FALSE(r.err) << r.err.Text();
        (*c)->Close();
        // The server ends every other tunnel (this network's first) after a
        // second; the next dial builds a new one once the adapter has seen
        // the end. The second tunnel stays up.
        if (mq && i == 0) {
          EXPECT_TRUE(peers::WaitUntil([&] { return !mq->Running(); })) << net << ": the tunnel did not end";
        }
      }
      if (mq) {
        EXPECT_EQ(mq->Tunnels(), 2) << net << p.closing->Log();
      }
      (*a)->Close();
    });
  }
}

// Connections on the MASQUE device in the contract suite: the peer is a
// listener in the server namespace, reached through the tunnel.
zantor::runtime::Result<net::nettest::ConnPair> masquePair(const std::string& extra) {
  // A bed of its own (the suite's goes with the suite), removed at exit.
  static std::unique_ptr<Bed> bed = [] {
    auto b = std::make_unique<Bed>();
    b->Start();
    return b;
  }();
  if (!bed->failure.empty()) return Error::New(bed->failure);
  auto& p = *bed;
  auto ln = inNamespace(p.ns.Server(0), [] { return net::ListenTcp(*net::AddrPort::Parse("10.95.0.1:0")); });
  if (!ln) return ln.error();
  auto a = inNamespace(p.ns.Client(), [&] { return parse(p.Proxy(extra)); });
  if (!a) return a.error();
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(10, 95, 0, 1);
  m.DstPort = (*ln)->Addr().port;
  auto c = inNamespace(p.ns.Client(), [&] { return (*a)->DialContext(zantor::runtime::Background(), m); });
  if (!c) return c.error();
  auto b = (*ln)->Accept();
  (*ln)->Close();
  if (!b) return b.error();
  return net::nettest::ConnPair{*c, *b, *a};
}

ZANTOR_CONN_CONTRACT(MasqueHttp3Device, [] { return masquePair(""); });
ZANTOR_CONN_CONTRACT(MasqueHttp2Device, [] { return masquePair(R"(,"network":"h2")"); });

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
