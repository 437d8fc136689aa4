// Our WireGuard device against an independent implementation: the Go
// library of Debian's golang-golang.zx2c4-wireguard-dev (tests/peers/wgpeer)
// on 127.0.0.1, reached through the client bind and the engine's dialer;
// our side's packet device is a queue. The Go peer's packet device echoes
// UDP. Timers run on the runtime's test clock, so rekeys and keepalives
// happen at once; the Go side keeps real time. The primitives are checked
// against golang.org/x/crypto through the same peer.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "component/dialer/dialer.h"
#include "component/slowdown/dialer.h"
#include "peers.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/blake2s.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/x25519.h"
#include "platform/encoding/hex.h"
#include "platform/net/udp.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/wgtest.h"
#include "protocol/wireguard/bind.h"

namespace {

namespace wg = zantor::platform::wireguard;
namespace crypto = zantor::platform::crypto;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;
using wg::wgtest::Eventually;
using wg::wgtest::Packet;

std::string hex(std::span<const uint8_t> b) {
  return zantor::platform::encoding::HexEncode(b);
}

TEST(WireGuardPrimitives, AgreeWithGoCrypto) {
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
  };
  std::string input;
  std::vector<std::string> want;
  for (size_t len : {0, 1, 63, 64, 65, 1420}) {
    auto data = random(len), key = random(32), k16 = random(16), nonce = random(12), xnonce = random(24),
         ad = random(len % 40);
    input += "blake2s " + (data.empty() ? std::string("-") : hex(data)) + "\n";
    want.push_back(hex(crypto::Blake2s256({data})));
    input += "mac " + hex(k16) + " " + (data.empty() ? "-" : hex(data)) + "\n";
    want.push_back(hex(crypto::Blake2sMac128(k16, data)));
    input += "hmac " + hex(key) + " " + (data.empty() ? "-" : hex(data)) + "\n";
    want.push_back(hex(crypto::Hmac(crypto::Hash::Blake2s256, key, data)));
    input += "seal " + hex(key) + " " + hex(nonce) + " " + (data.empty() ? "-" : hex(data)) + " " +
             (ad.empty() ? "-" : hex(ad)) + "\n";
    want.push_back(hex(*crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, key)->Seal(nonce, data, ad)));
    input += "xseal " + hex(key) + " " + hex(xnonce) + " " + (data.empty() ? "-" : hex(data)) + " " +
             (ad.empty() ? "-" : hex(ad)) + "\n";
    want.push_back(hex(*crypto::Aead::New(crypto::AeadKind::XChaCha20Poly1305, key)->Seal(xnonce, data, ad)));
    auto a = crypto::NewX25519KeyPair(), b = crypto::NewX25519KeyPair();
    input += "pub " + hex(a.priv) + "\n";
    want.push_back(hex(a.pub));
    input += "x25519 " + hex(a.priv) + " " + hex(b.pub) + "\n";
    want.push_back(hex(*crypto::X25519(a.priv, b.pub)));
  }
  peers::RunOptions o;
  o.stdinData = input;
  o.timeout = 30s;
  auto r = peers::Run({WGPEER, "crypto"}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << i;
    EXPECT_EQ(line, want[i]) << "line " << i;
  }
}

// The Go peer as a server at 10.0.0.1 (inside the tunnel), our device as
// its client 10.0.0.2.
struct GoServer {
  peers::ScratchDir dir;
  crypto::X25519KeyPair serverKeys = crypto::NewX25519KeyPair();
  crypto::X25519KeyPair clientKeys = crypto::NewX25519KeyPair();
  uint16_t port = peers::FreePort(2);
  std::unique_ptr<peers::Daemon> daemon;

  explicit GoServer(std::vector<std::string> extra = {}, const std::string& psk = "") {
    std::vector<std::string> argv = {WGPEER, "serve", "-listen", "127.0.0.1:" + std::to_string(port), "-key",
                                     hex(serverKeys.priv), "-peer", hex(clientKeys.pub)};
    if (!psk.empty()) argv.insert(argv.end(), {"-psk", psk});
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemon = std::make_unique<peers::Daemon>(argv, dir.File("wgpeer.log"));
  }
  bool Ready() {
    return Eventually([&] { return Log().find("ready") != std::string::npos; });
  }
  std::string Log() const { return daemon->Log(); }
  size_t Count(const std::string& what) const {
    std::string l = Log();
    size_t n = 0;
    for (size_t at = l.find(what); at != std::string::npos; at = l.find(what, at + 1)) ++n;
    return n;
  }
};

struct OurClient {
  std::shared_ptr<wg::wgtest::MemTun> tun = std::make_shared<wg::wgtest::MemTun>();
  std::shared_ptr<zantor::protocol::wireguard::ClientBind> bind;
  std::shared_ptr<wg::Device> dev;

  OurClient(const GoServer& s, const std::string& psk = "", const std::string& extra = "") {
    zantor::protocol::wireguard::ClientBind::Options o;
    auto engine = std::make_shared<zantor::component::dialer::Dialer>(zantor::component::dialer::NewDialer({}));
    o.dialer = std::make_shared<zantor::component::dialer::DialAndListen>(
        std::make_shared<zantor::component::slowdown::SlowDownDialer>(engine,
                                                                        zantor::component::slowdown::SlowDown::New()));
    o.connectAddr = *net::AddrPort::Parse("127.0.0.1:" + std::to_string(s.port));
    bind = std::make_shared<zantor::protocol::wireguard::ClientBind>(o);
    dev = wg::Device::New(tun, bind, wg::Logger{}, 2);
    std::string conf = "private_key=" + hex(s.clientKeys.priv) + "\npublic_key=" + hex(s.serverKeys.pub) +
                       "\nendpoint=127.0.0.1:" + std::to_string(s.port) + "\nallowed_ip=10.0.0.0/24\n" +
                       (psk.empty() ? "" : "preshared_key=" + psk + "\n") + extra;
    EXPECT_FALSE(dev->IpcSet(conf));
  }
  ~OurClient() { dev->Close(); }

  // Sends a UDP packet to the echo and returns the payload that comes back.
  std::string echo(const std::string& payload, std::chrono::milliseconds limit = 10s) {
    tun->out.Send(wg::wgtest::Udp4("10.0.0.2", "10.0.0.1", 40000, 7, payload));
    std::string got;
    Eventually(
        [&] {
          Packet p;
          if (tun->in.TryRecv(p) != zantor::runtime::ChanStatus::Ok || p.size() < 28) return false;
          got.assign(p.begin() + 28, p.end());
          return true;
        },
        limit);
    return got;
  }
};

TEST(WireGuardWithGoPeer, HandshakesWithAPresharedKeyAndCarriesData) {
  std::string psk = hex(crypto::NewX25519KeyPair().priv);
  GoServer s({}, psk);
  ASSERT_TRUE(s.Ready()) << s.Log();
  OurClient c(s, psk);
  EXPECT_EQ(c.echo("first"), "first") << s.Log();
  EXPECT_EQ(c.echo(std::string(1300, 'x')), std::string(1300, 'x'));
  EXPECT_EQ(c.dev->Stats().handshakesCompleted, 1u);
  EXPECT_EQ(s.Count("Received handshake initiation"), 1u) << s.Log();
}

TEST(WireGuardWithGoPeer, RekeysAfterTheRekeyTimeAndSendsKeepalives) {
  zantor::runtime::ManualClock clock;
  GoServer s;
  ASSERT_TRUE(s.Ready()) << s.Log();
  OurClient c(s);
  ASSERT_EQ(c.echo("before"), "before") << s.Log();
  const auto firstWall = std::chrono::system_clock::now();
  const auto firstHandshake = wg::Timestamp(firstWall);
  // The echo's answer is data we received and did not answer: after 10 s
  // our device sends a keepalive.
  clock.Advance(11s);
  EXPECT_TRUE(Eventually([&] { return s.Count("Receiving keepalive packet") >= 1; })) << s.Log();
  // Past the rekey time (120 s) the next packet starts a new handshake.
  // Our timestamps come from the wall clock (which the test clock does not
  // move) and must be later than the first one's at 16 ms steps; and the
  // peer, by its own clock, refuses as a flood an initiation that comes
  // within a fiftieth of a second of the last one it took.
  ASSERT_TRUE(Eventually([&] {
    const auto now = std::chrono::system_clock::now();
    return now > firstWall + 50ms && wg::Timestamp(now) > firstHandshake;
  }));
  clock.Advance(121s);
  EXPECT_EQ(c.echo("after"), "after");
  EXPECT_TRUE(Eventually([&] { return c.dev->Stats().handshakesCompleted == 2; }));
  EXPECT_TRUE(Eventually([&] { return s.Count("Received handshake initiation") == 2; })) << s.Log();
  EXPECT_EQ(c.echo("new keys"), "new keys");
}

TEST(WireGuardWithGoPeer, APersistentKeepaliveReachesThePeer) {
  zantor::runtime::ManualClock clock;
  GoServer s;
  ASSERT_TRUE(s.Ready()) << s.Log();
  OurClient c(s, "", "persistent_keepalive_interval=25\n");
  // The first keepalive starts the handshake without any data.
  ASSERT_TRUE(Eventually([&] { return c.dev->Stats().handshakesCompleted == 1; })) << s.Log();
  size_t before = s.Count("Receiving keepalive packet");
  clock.Advance(26s);
  EXPECT_TRUE(Eventually([&] { return s.Count("Receiving keepalive packet") > before; })) << s.Log();
}

TEST(WireGuardWithGoPeer, TakesACookieAndRetriesWithMac2) {
  zantor::runtime::ManualClock clock;
  GoServer s({"-cookie"});
  ASSERT_TRUE(s.Ready()) << s.Log();
  OurClient c(s);
  std::string echoed;
  std::thread first([&] { echoed = c.echo("cookie", 20s); });
  ASSERT_TRUE(Eventually([&] { return c.dev->Stats().cookieRepliesTaken == 1; })) << s.Log();
  // The peer says so after it has sent the reply, which may reach us first.
  EXPECT_TRUE(Eventually([&] { return s.Count("sent a cookie reply") >= 1; })) << s.Log();
  EXPECT_EQ(s.Count("sent a cookie reply"), 1u);
  // The retransmission carries a mac2 the Go checker accepts, and the
  // packet that waited for the session goes through. (The count grows once
  // the retransmission is armed.)
  ASSERT_TRUE(Eventually([&] { return c.dev->Stats().initiationsSent == 1; }));
  clock.Advance(6s);
  first.join();
  EXPECT_EQ(echoed, "cookie");
  EXPECT_EQ(c.dev->Stats().handshakesCompleted, 1u);
  EXPECT_EQ(s.Count("initiation with a valid mac2"), 1u) << s.Log();
  EXPECT_EQ(c.echo("with cookie"), "with cookie");
}

TEST(WireGuardWithGoPeer, AFirstInitiationThePeerDropsIsRetriedLongBeforeTheRekeyTimeout) {
  GoServer s;
  ASSERT_TRUE(s.Ready()) << s.Log();
  OurClient c(s);
  // Another initiation of our key reaches the peer first, its timestamp
  // half a second ahead of our clock: the peer takes it and drops ours as
  // replays until our clock has passed it, as it drops the initiation of a
  // program that starts again at once with the same key (within its flood
  // interval of the last one, or with the same timestamp).
  wg::Identity id{s.clientKeys.priv, s.clientKeys.pub};
  wg::Handshake hs;
  hs.SetRemoteStatic(id, s.serverKeys.pub);
  const auto ahead = std::chrono::system_clock::now() + 500ms;
  auto init = wg::CreateInitiation(id, hs, 1, crypto::NewX25519KeyPair(), wg::Timestamp(ahead), 1);
  ASSERT_TRUE(init) << init.error().Text();
  std::array<uint8_t, wg::kInitiationSize> msg{};
  init->Encode(msg);
  wg::CookieGenerator macs;
  macs.Init(s.serverKeys.pub);
  macs.AddMacs(msg, wg::kInitiationMac1);
  auto udp = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(udp) << udp.error().Text();
  ASSERT_FALSE((*udp)->WriteTo(msg, net::Addr::Udp({net::IP::V4(127, 0, 0, 1), s.port})).err);
  ASSERT_TRUE(Eventually([&] { return s.Count("Received handshake initiation") == 1; })) << s.Log();
  // Our device's first tries are replays to the peer; a retry once our
  // clock has passed that moment gets the session (about 1 s in), where the
  // regular schedule would wait 5 s. (On a machine so slow that the echo
  // starts later than that, nothing is dropped.)
  const bool early = std::chrono::system_clock::now() < ahead;
  EXPECT_EQ(c.echo("soon", 4500ms), "soon") << s.Log();
  if (early) EXPECT_GE(s.Count("handshake replay"), 1u) << s.Log();
  EXPECT_EQ(c.dev->Stats().handshakesCompleted, 1u);
  (*udp)->Close();
}

TEST(WireGuardWithGoPeer, AWrongServerKeyGetsNoSession) {
  GoServer s;
  ASSERT_TRUE(s.Ready()) << s.Log();
  s.serverKeys = crypto::NewX25519KeyPair();  // we believe in another key
  OurClient c(s);
  EXPECT_EQ(c.echo("nobody", 1500ms), "");
  EXPECT_EQ(c.dev->Stats().handshakesCompleted, 0u);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
