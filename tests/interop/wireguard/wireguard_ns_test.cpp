// End-to-end fetches through the wireguard adapter (root: network
// namespaces and TUN devices). The tool runs in a client namespace that has
// no route to the servers' tunnel subnets, so a fetch that succeeds was
// carried by the tunnel:
//   - wireguard-go (Debian's wireguard-go and wireguard-tools) in two server
//     namespaces, an origin in each; one peer with a pre-shared key, two
//     peers chosen by allowed-ips, names resolved by unbound inside the
//     tunnel, a wrong server key, a fetch whose first initiations the
//     server drops;
//   - a relay in front of each wireguard-go that checks and clears the
//     reserved header bytes (wireguard-go drops datagrams whose first four
//     bytes are not a known type), with top-level and per-peer values;
//   - AmneziaWG: with every value at its default our device speaks plain
//     WireGuard to wireguard-go; with settings, against our own device as the
//     server on TUN (tests/peers/awgserver), a capture on the server's link
//     shows the junk datagrams, the header junk and the header values.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "interop.h"
#include "netns.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/json/reader.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/noise.h"

namespace {

using namespace std::chrono_literals;

std::string gFetch, gOrigin, gAwgServer, gRelay, gSniffer;

constexpr uint16_t kOrigin = 8080;
constexpr uint16_t kWgA = 51820, kWgB = 51821, kRelayA = 51822, kRelayB = 51823, kAwg = 51830;

std::string hexOfBase64(const std::string& b64) {
  auto raw = zantor::platform::encoding::StdBase64.Decode(b64);
  return raw ? zantor::platform::encoding::HexEncode(*raw) : "";
}

struct Bed {
  peers::ScratchDir dir;
  peers::NetnsBed ns{2};
  std::string failure;
  std::string clientPriv, clientPub, psk;
  peers::WireguardGo a, b;
  std::string awgPub;
  std::vector<std::unique_ptr<peers::Daemon>> daemons;
  peers::Daemon* sniffer = nullptr;
  peers::Daemon* relayA = nullptr;
  peers::Daemon* relayB = nullptr;

  // Starts a daemon and, with readyLine, waits (at most 30 s) until it has
  // printed that line, whole: a part of another line does not count (an
  // error's "Address already in use" holds "ready").
  peers::Daemon* start(const std::string& name, std::vector<std::string> argv, const std::string& readyLine = "") {
    daemons.push_back(std::make_unique<peers::Daemon>(argv, dir.File(name + ".log")));
    auto* d = daemons.back().get();
    if (!readyLine.empty()) {
      auto ready = [&] { return ("\n" + d->Log()).find("\n" + readyLine + "\n") != std::string::npos; };
      peers::WaitUntil([&] { return ready() || !d->Running(); }, 30s);
      if (!ready() && failure.empty()) failure = name + " did not start: " + d->Log();
    }
    return d;
  }

  void Start() {
    if (!ns.Failure().empty()) {
      failure = ns.Failure();
      return;
    }
    std::tie(clientPriv, clientPub) = peers::WireguardKeyPair();
    psk = peers::WireguardKeyPair().first;
    if (clientPub.empty()) {
      failure = "wg (wireguard-tools) is not installed";
      return;
    }
    std::string python = "/usr/bin/python3";
    for (int i = 0; i < 2; ++i) {
      start("origin" + std::to_string(i),
            ns.In(ns.Server(i), {"/usr/bin/env", "ORIGIN_HOST=0.0.0.0", python, gOrigin, std::to_string(kOrigin), "-"}),
            "listening");
    }
    // Server 0: tunnel 10.97.0.0/24 with a pre-shared key; server 1:
    // 10.98.0.0/24. The client is 10.97.0.2 in both.
    failure = peers::StartWireguardGo(ns, dir, ns.Server(0), ns.IfName("wga"), kWgA, "10.97.0.1", clientPub,
                                      "10.97.0.2", psk, a);
    if (!failure.empty()) return;
    failure = peers::StartWireguardGo(ns, dir, ns.Server(1), ns.IfName("wgb"), kWgB, "10.98.0.1", clientPub,
                                      "10.97.0.2", "", b);
    if (!failure.empty()) return;
    // unbound inside server 0's tunnel.
    std::string unbound = peers::FindProgram("unbound");
    if (unbound.empty()) {
      failure = "unbound is not installed";
      return;
    }
    std::string conf = "server:\n  interface: 10.97.0.1\n  port: 53\n  username: \"\"\n  chroot: \"\"\n"
                       "  directory: \"" + dir.Path() + "\"\n  pidfile: \"\"\n  use-syslog: no\n  do-ip6: no\n"
                       "  module-config: \"iterator\"\n  access-control: 10.97.0.0/24 allow\n"
                       "  local-zone: \".\" refuse\n  local-zone: \"origin.test.\" static\n"
                       "  local-data: \"origin.test. 60 IN A 10.97.0.1\"\nremote-control:\n  control-enable: no\n";
    start("unbound", ns.In(ns.Server(0), {unbound, "-d", "-c", dir.Write("unbound.conf", conf)}));
    // The reserved-byte relays, one per server.
    relayA = start("relayA", ns.In(ns.Server(0), {python, gRelay, ns.ServerAddr(0), std::to_string(kRelayA),
                                                  "127.0.0.1", std::to_string(kWgA), "1,2,3"}),
                   "ready");
    relayB = start("relayB", ns.In(ns.Server(1), {python, gRelay, ns.ServerAddr(1), std::to_string(kRelayB),
                                                  "127.0.0.1", std::to_string(kWgB), "4,5,6"}),
                   "ready");
    // Our own device as an AmneziaWG server on TUN in server 0, tunnel
    // 10.96.0.0/24, and a capture of what reaches it.
    auto [awgPriv, pub] = peers::WireguardKeyPair();
    awgPub = pub;
    std::string awgConf = "private_key=" + hexOfBase64(awgPriv) +
                          "\njc=3\njmin=20\njmax=30\ns1=10\ns2=20\ns3=30\ns4=7\n"
                          "h1=1000-2000\nh2=3000-4000\nh3=5000-6000\nh4=7000-8000\n"
                          "public_key=" + hexOfBase64(clientPub) + "\nallowed_ip=10.96.0.2/32\n";
    // The server makes its TUN device, addresses and raises it before it
    // says it is listening.
    start("awgserver", ns.In(ns.Server(0), {gAwgServer, ns.IfName("awg"), std::to_string(kAwg),
                                            dir.Write("awg.conf", awgConf), "10.96.0.1/24"}),
          "ready: listening");
    if (!failure.empty()) return;
    sniffer = start("sniffer", ns.In(ns.Server(0), {python, gSniffer, ns.ServerLink(0), std::to_string(kAwg)}),
                    "ready");
  }

  // One fetch by the tool inside the client namespace. The limit is far
  // past what a fetch takes (a handshake and a small answer), so that a
  // loaded two-core machine never reaches it.
  peers::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 30000) {
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":" +
                      std::to_string(timeoutMs) + ",\"proxy\":" + proxy + "}";
    peers::RunOptions o;
    o.stdinData = req;
    o.timeout = 60s;
    return peers::Run(ns.In(ns.Client(), {gFetch}), o);
  }

  std::string single(const std::string& server, uint16_t port, const std::string& serverKey,
                     const std::string& extra = "") {
    return R"({"type":"wireguard","name":"wg","server":")" + server + R"(","port":)" + std::to_string(port) +
           R"(,"ip":"10.97.0.2","private-key":")" + clientPriv + R"(","public-key":")" + serverKey + R"(")" + extra +
           "}";
  }
};

Bed* gBed = nullptr;
using WireGuardNetns = peers::PeersTest<Bed, &gBed>;

// The answer's body when the fetch worked, else the whole answer.
std::string bodyOf(const peers::RunResult& r) {
  auto v = zantor::platform::json::ReadValue(r.out);
  if (!v || !v->IsMap()) return "no answer: " + r.out + r.err;
  const auto* m = v->AsMap();
  auto ok = m->find("ok");
  if (ok == m->end() || !ok->second.AsBool() || !*ok->second.AsBool()) return "failed: " + r.out;
  auto body = m->find("body");
  return body != m->end() && body->second.AsText() ? *body->second.AsText() : "no body: " + r.out;
}

TEST_F(WireGuardNetns, FetchesWithAPresharedKey) {
  auto& p = P();
  std::string url = "http://10.97.0.1:" + std::to_string(kOrigin) + "/psk";
  EXPECT_EQ(bodyOf(p.fetch(url, p.single(p.ns.ServerAddr(0), kWgA, p.a.publicKey,
                                         R"(,"pre-shared-key":")" + p.psk + R"(")"))),
            "{\"path\": \"/psk\"}\n");
}

// A fetch timeout that ends before the first regular retransmission of a
// dropped initiation (5 s after it).
constexpr int kBelowTheRekeyTimeout = 4900;

TEST_F(WireGuardNetns, AFetchWhoseFirstInitiationsTheServerDropsGetsThrough) {
  auto& p = P();
  // An initiation of the client's key whose timestamp is a second ahead
  // reaches the server first: wireguard-go takes it and drops the fetch's
  // initiations as replays until the fetch's clock has passed it (as it
  // drops the initiation of a fetch that starts within the same few
  // milliseconds as the last). The fetch retries soon enough to get the
  // session well within its timeout. (On a machine so slow that the fetch
  // starts later than that, nothing is dropped.)
  namespace wg = zantor::platform::wireguard;
  auto priv = zantor::platform::encoding::StdBase64.Decode(p.clientPriv);
  auto pub = zantor::platform::encoding::StdBase64.Decode(p.clientPub);
  auto serverPub = zantor::platform::encoding::StdBase64.Decode(p.b.publicKey);
  ASSERT_TRUE(priv && pub && serverPub && priv->size() == 32 && pub->size() == 32 && serverPub->size() == 32);
  wg::Identity id;
  wg::Key server;
  std::copy(priv->begin(), priv->end(), id.priv.begin());
  std::copy(pub->begin(), pub->end(), id.pub.begin());
  std::copy(serverPub->begin(), serverPub->end(), server.begin());
  wg::Handshake hs;
  hs.SetRemoteStatic(id, server);
  auto init = wg::CreateInitiation(id, hs, 1, zantor::platform::crypto::NewX25519KeyPair(),
                                   wg::Timestamp(std::chrono::system_clock::now() + 1s), 1);
  ASSERT_TRUE(init) << init.error().Text();
  std::array<uint8_t, wg::kInitiationSize> msg{};
  init->Encode(msg);
  wg::CookieGenerator macs;
  macs.Init(server);
  macs.AddMacs(msg, wg::kInitiationMac1);
  auto sent = peers::Run(
      p.ns.In(p.ns.Client(),
              {"/usr/bin/python3", "-c",
               "import socket, sys\n"
               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "s.sendto(bytes.fromhex(sys.argv[1]), (sys.argv[2], int(sys.argv[3])))\n",
               zantor::platform::encoding::HexEncode(msg), p.ns.ServerAddr(1), std::to_string(kWgB)}),
      peers::RunOptions{});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(bodyOf(p.fetch("http://10.98.0.1:8080/after-replays",
                           p.single(p.ns.ServerAddr(1), kWgB, p.b.publicKey), kBelowTheRekeyTimeout)),
            "{\"path\": \"/after-replays\"}\n");
}

TEST_F(WireGuardNetns, TwoPeersAreChosenByAllowedIPs) {
  auto& p = P();
  // The several-peer form: no top-level server or port.
  std::string proxy = R"({"type":"wireguard","name":"wg","ip":"10.97.0.2",)"
                      R"("private-key":")" + p.clientPriv + R"(","peers":[)"
                      R"({"server":")" + p.ns.ServerAddr(0) + R"(","port":51820,"public-key":")" + p.a.publicKey +
                      R"(","pre-shared-key":")" + p.psk + R"(","allowed-ips":["10.97.0.0/24"]},)"
                      R"({"server":")" + p.ns.ServerAddr(1) + R"(","port":51821,"public-key":")" + p.b.publicKey +
                      R"(","allowed-ips":["10.98.0.0/24"]}]})";
  EXPECT_EQ(bodyOf(p.fetch("http://10.97.0.1:8080/first", proxy)), "{\"path\": \"/first\"}\n");
  EXPECT_EQ(bodyOf(p.fetch("http://10.98.0.1:8080/second", proxy)), "{\"path\": \"/second\"}\n");
}

TEST_F(WireGuardNetns, ResolvesNamesThroughTheTunnel) {
  auto& p = P();
  // origin.test exists only in unbound's zone, which listens inside the
  // tunnel.
  std::string proxy = p.single(p.ns.ServerAddr(0), kWgA, p.a.publicKey,
                               R"(,"pre-shared-key":")" + p.psk + R"(","remote-dns-resolve":true,"dns":["10.97.0.1"])");
  EXPECT_EQ(bodyOf(p.fetch("http://origin.test:8080/by-name", proxy)), "{\"path\": \"/by-name\"}\n");
}

TEST_F(WireGuardNetns, AWrongServerKeyEndsWithinTheTimeout) {
  auto& p = P();
  std::string wrongKey = peers::WireguardKeyPair().second;
  auto start = std::chrono::steady_clock::now();
  auto r = p.fetch("http://10.97.0.1:8080/never", p.single(p.ns.ServerAddr(0), kWgA, wrongKey), 3000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
  // The 3 s timeout, with room for a loaded machine (the handshake alone
  // would try for 90 s).
  EXPECT_LT(took, 30s);
}

TEST_F(WireGuardNetns, ReservedBytesReachTheServerAndAreClearedOnTheWayBack) {
  auto& p = P();
  EXPECT_EQ(bodyOf(p.fetch("http://10.97.0.1:8080/reserved",
                           p.single(p.ns.ServerAddr(0), kRelayA, p.a.publicKey,
                                    R"(,"pre-shared-key":")" + p.psk + R"(","reserved":[1,2,3])"))),
            "{\"path\": \"/reserved\"}\n");
  // Per peer: [4,5,6] for the second server, the top-level [1,2,3] for the
  // first.
  std::string proxy = R"({"type":"wireguard","name":"wg","server":"10.233.0.1","port":51822,"ip":"10.97.0.2",)"
                      R"("reserved":[1,2,3],"private-key":")" + p.clientPriv + R"(","peers":[)"
                      R"({"server":")" + p.ns.ServerAddr(0) + R"(","port":51822,"public-key":")" + p.a.publicKey +
                      R"(","pre-shared-key":")" + p.psk + R"(","allowed-ips":["10.97.0.0/24"]},)"
                      R"({"server":")" + p.ns.ServerAddr(1) + R"(","port":51823,"public-key":")" + p.b.publicKey +
                      R"(","reserved":[4,5,6],"allowed-ips":["10.98.0.0/24"]}]})";
  EXPECT_EQ(bodyOf(p.fetch("http://10.98.0.1:8080/per-peer", proxy)), "{\"path\": \"/per-peer\"}\n");
  EXPECT_EQ(bodyOf(p.fetch("http://10.97.0.1:8080/default", proxy)), "{\"path\": \"/default\"}\n");
  for (auto* relay : {p.relayA, p.relayB}) {
    std::string log = relay->Log();
    EXPECT_NE(log.find("ok"), std::string::npos) << log;
    EXPECT_EQ(log.find("bad"), std::string::npos) << log;
  }
}

TEST_F(WireGuardNetns, DefaultAmneziaValuesSpeakPlainWireGuard) {
  auto& p = P();
  std::string proxy = p.single(p.ns.ServerAddr(0), kWgA, p.a.publicKey,
                               R"(,"pre-shared-key":")" + p.psk +
                                   R"(","amnezia-wg-option":{"jc":0,"s1":0,"h1":"1","h2":"2","h3":"3","h4":"4"})");
  EXPECT_EQ(bodyOf(p.fetch("http://10.97.0.1:8080/awg-defaults", proxy)), "{\"path\": \"/awg-defaults\"}\n");
}

TEST_F(WireGuardNetns, AmneziaSettingsShapeTheWire) {
  auto& p = P();
  size_t seen = p.sniffer->Log().size();
  std::string proxy = R"({"type":"wireguard","name":"awg","server":")" + p.ns.ServerAddr(0) + R"(","port":)" +
                      std::to_string(kAwg) + R"(,"ip":"10.96.0.2","private-key":")" + p.clientPriv +
                      R"(","public-key":")" + p.awgPub +
                      R"(","amnezia-wg-option":{"jc":3,"jmin":20,"jmax":30,"s1":10,"s2":20,"s3":30,"s4":7,)"
                      R"("h1":"1000-2000","h2":"3000-4000","h3":"5000-6000","h4":"7000-8000"}})";
  EXPECT_EQ(bodyOf(p.fetch("http://10.96.0.1:8080/amnezia", proxy)), "{\"path\": \"/amnezia\"}\n");
  // Every datagram of the fetch has crossed the link; the capture prints
  // them as it reads them: wait (with a bound) until it has printed the
  // initiation and a data message.
  std::vector<std::pair<size_t, std::string>> datagrams;
  auto captured = [&] {
    datagrams.clear();
    std::istringstream lines(p.sniffer->Log().substr(seen));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      size_t len;
      std::string hex;
      if (f >> len >> hex) datagrams.emplace_back(len, hex);
    }
    bool init = false, data = false;
    for (const auto& [len, hex] : datagrams) {
      init = init || len == 158;
      data = data || (len > 40 && len != 158);
    }
    return init && data;
  };
  peers::WaitUntil(captured);
  auto headerAt = [](const std::string& hex, size_t off) {
    auto b = zantor::platform::encoding::HexDecode(hex.substr(off * 2, 8));
    return b ? uint32_t((*b)[0]) | uint32_t((*b)[1]) << 8 | uint32_t((*b)[2]) << 16 | uint32_t((*b)[3]) << 24 : 0;
  };
  size_t initiations = 0, data = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    auto [len, hex] = datagrams[i];
    if (len == 158) {
      ++initiations;
      uint32_t h = headerAt(hex, 10);
      EXPECT_TRUE(h >= 1000 && h < 2000) << h;
      // Three junk datagrams of 20 to 29 bytes right before it.
      ASSERT_GE(i, 3u);
      for (size_t j = i - 3; j < i; ++j) {
        EXPECT_GE(datagrams[j].first, 20u);
        EXPECT_LT(datagrams[j].first, 30u);
      }
    } else if (len > 40) {
      ++data;
      uint32_t h = headerAt(hex, 7);
      EXPECT_TRUE(h >= 7000 && h < 8000) << h;
    } else if (len == 32) {
      uint32_t h = headerAt(hex, 0);  // a keepalive carries no junk
      EXPECT_TRUE(h >= 7000 && h < 8000) << h;
    }
  }
  EXPECT_GE(initiations, 1u) << p.sniffer->Log();
  EXPECT_GE(data, 1u) << p.sniffer->Log();
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOrigin},
                             {"--awgserver=", &gAwgServer},
                             {"--relay=", &gRelay},
                             {"--sniffer=", &gSniffer}});
}
