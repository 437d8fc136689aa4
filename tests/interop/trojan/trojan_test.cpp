// End-to-end proof of the Trojan adapter: the binary fetches through
// trojan-gfw and v2ray's Trojan inbound from Debian's packages, over TLS and
// websocket (also inside the Shadowsocks layer, through a relay that strips
// it), and the adapter carries DNS over the UDP command. Peers listen on
// 127.0.0.1 only, on free ports.
#include <gtest/gtest.h>

#include <cstdio>

#include "adapter/parser.h"
#include "dns_question.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/tls/tls.h"
#include "proxy_peers.h"
#include "reality_server.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch;
std::string gOriginScript;
std::string gWsServerScript;
std::string gSsRelayScript;

std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '-')) out.pop_back();
  return out;
}

struct Peers : pp::SuitePeers {
  uint16_t gfw = 0, v2Tls = 0, v2Ws = 0, v2Plain = 0, wsEarly = 0, ech = 0;
  // The Shadowsocks-layer relay in front of v2ray's plain Trojan inbound.
  uint16_t ssTls128 = 0, ssWs128 = 0, ssTlsChacha = 0, ssWsChacha = 0;
  std::unique_ptr<peers::RealityServer> reality;
  std::string echConfig;  // Base64 ECHConfigList of the ECH server
  std::string pin;        // SHA-256 of the server certificate
  pp::Daemon* gfwDaemon = nullptr;
  pp::Daemon* echDaemon = nullptr;
  pp::Daemon* ssRelay = nullptr;

  void Start() {
    if (!NeedRoot("dnsmasq")) return;
    StartOrigin(gOriginScript);
    pin = sh("openssl x509 -in " + pki.cert + " -outform DER | sha256sum | cut -d' ' -f1");

    StartExampleDns();

    // trojan-gfw hands anything that is no valid request for its password to
    // the fallback site: the plain HTTP origin.
    gfw = pp::FreePort();
    dir.Write("trojan-server.json",
              pp::TrojanGfwServerConfig(gfw, originHttp, "trojanpass", pki.cert, pki.key, 1));
    start("trojan", {"trojan", "-c", dir.File("trojan-server.json")}, gfw);
    if (failure.empty()) gfwDaemon = daemons.back().get();

    v2Tls = pp::FreePort();
    v2Ws = pp::FreePort();
    v2Plain = pp::FreePort();
    std::string tls = "\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"" +
                      pki.cert + "\",\"keyFile\":\"" + pki.key + "\"}]}";
    auto inbound = [&](uint16_t port, const std::string& stream) {
      return "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
             ",\"protocol\":\"trojan\",\"settings\":{\"clients\":[{\"password\":\"trojanpass\"}]},"
             "\"streamSettings\":{" +
             stream + "}}";
    };
    dir.Write(
        "v2ray.json",
        "{\"log\":{\"loglevel\":\"warning\"},\"outbounds\":[{\"protocol\":\"freedom\"}],\"inbounds\":[" +
            inbound(v2Tls, "\"network\":\"tcp\"," + tls) + "," +
            inbound(v2Ws, "\"network\":\"ws\"," + tls + ",\"wsSettings\":{\"path\":\"/tjws\"}") + "," +
            inbound(v2Plain, "\"network\":\"tcp\"") + "]}");
    start("v2ray", {"v2ray", "-config", dir.File("v2ray.json")}, v2Ws);
    // v2ray 4.34 takes early data in Sec-WebSocket-Protocol, but its Trojan
    // inbound reads the request with one read of the decoder, which gives
    // it 3 bytes, and refuses it. Early data is proven against a Trojan
    // server on the python3-websockets server instead.
    wsEarly = pp::FreePort();
    start("ws-trojan",
          {"/usr/bin/python3", gWsServerScript, std::to_string(wsEarly), "trojanpass",
           dir.File("ws-early.log"), pki.cert, pki.key},
          wsEarly);
    if (failure.empty() && !(pp::WaitTcp(v2Tls) && pp::WaitTcp(v2Plain)))
      failure = "v2ray ports did not open";

    // Trojan with the Shadowsocks layer: the relay ends TLS or the
    // websocket, strips the layer and hands the Trojan stream to v2ray.
    ssTls128 = pp::FreePort();
    ssWs128 = pp::FreePort();
    ssTlsChacha = pp::FreePort();
    ssWsChacha = pp::FreePort();
    start("ss-relay",
          {"/usr/bin/python3", gSsRelayScript, "sspass", std::to_string(v2Plain), pki.cert, pki.key,
           "tls:aes-128-gcm:" + std::to_string(ssTls128), "ws:aes-128-gcm:" + std::to_string(ssWs128),
           "tls:chacha20-ietf-poly1305:" + std::to_string(ssTlsChacha),
           "ws:chacha20-ietf-poly1305:" + std::to_string(ssWsChacha)},
          ssWsChacha);
    if (failure.empty()) {
      ssRelay = daemons.back().get();
      if (!(pp::WaitTcp(ssTls128) && pp::WaitTcp(ssWs128) && pp::WaitTcp(ssTlsChacha)))
        failure = "ss-relay ports did not open: " + ssRelay->Log();
    }

    // Reality and ECH end their TLS and relay the Trojan stream to v2ray's
    // Trojan inbound without TLS.
    peers::RealityServer::Options ro;
    ro.serverName = "reality.test";
    ro.shortIds = {{0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0, 0}};
    ro.fallbackCert = pki.chain;
    ro.fallbackKey = pki.key;
    ro.relayPort = v2Plain;
    reality = std::make_unique<peers::RealityServer>(ro);
#ifdef ZANTOR_ECHSERVER
    ech = pp::FreePort();
    start("echserver",
          {ZANTOR_ECHSERVER, "--port", std::to_string(ech), "--cert", pki.chain, "--key", pki.key, "--relay",
           std::to_string(v2Plain)},
          ech);
    if (failure.empty()) {
      std::string log = daemons.back()->Log();
      size_t at = log.find("CONFIG ");
      if (at != std::string::npos) echConfig = log.substr(at + 7, log.find('\n', at) - at - 7);
      if (echConfig.empty()) failure = "echserver printed no configuration: " + log;
      echDaemon = daemons.back().get();
    }
#else
    failure = "the ECH test server was not built (install android-libboringssl-dev)";
#endif
  }
};

Peers* gPeers = nullptr;

class TrojanTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  pp::RunResult fetch(const std::string& url, const std::string& proxy, const std::string& caFile = "") {
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", caFile.empty() ? P().pki.caCert : caFile}}, 30s);
  }

  // Both origins through the proxy; the answer must carry the path.
  void fetchBoth(const std::string& name, const std::string& proxy, const std::string& caFile = "",
                 bool httpsToo = true) {
    for (const auto& [scheme, port] :
         {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      if (!httpsToo && std::string(scheme) == "https") continue;
      std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/via-trojan";
      auto r = fetch(url, proxy, caFile);
      EXPECT_EQ(r.exitCode, 0) << name << " " << scheme;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << " " << scheme << ": " << r.out;
      EXPECT_NE(r.out.find("via-trojan"), std::string::npos) << name << " " << scheme << ": " << r.out;
    }
  }
};

std::string trojanProxy(uint16_t port, const std::string& extra = "") {
  return "{\"type\":\"trojan\",\"name\":\"t\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"password\":\"trojanpass\",\"sni\":\"localhost\"" + extra + "}";
}

zantor::constant::ProxyPtr parse(const std::string& text) {
  auto v = json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  return p.ok() ? *p : nullptr;
}

TEST_F(TrojanTest, FetchesThroughTrojanGfw) {
  fetchBoth("test CA", trojanProxy(P().gfw));
  fetchBoth("no sni: the server address names the certificate",
            "{\"type\":\"trojan\",\"name\":\"t\",\"server\":\"127.0.0.1\",\"port\":" +
                std::to_string(P().gfw) + ",\"password\":\"trojanpass\"}");
  // A fully qualified TLS name goes without its final dot into SNI and the
  // certificate check, and an IPv4-mapped server is checked as the IPv4
  // address: on the standard TLS client and on a ClientHello preset.
  auto named = [&](const std::string& server, const std::string& extra) {
    return "{\"type\":\"trojan\",\"name\":\"t\",\"server\":\"" + server +
           "\",\"port\":" + std::to_string(P().gfw) + ",\"password\":\"trojanpass\"" + extra + "}";
  };
  for (const std::string fingerprint : {"", ",\"client-fingerprint\":\"chrome\""}) {
    fetchBoth("sni with a final dot" + fingerprint,
              named("127.0.0.1", ",\"sni\":\"localhost.\"" + fingerprint));
    fetchBoth("ipv4-mapped server" + fingerprint, named("::ffff:127.0.0.1", fingerprint));
  }
  // The pin replaces the chain check: a trust store without the test
  // authority still reaches the proxy (the plain origin needs no trust).
  fetchBoth("pinned", trojanProxy(P().gfw, ",\"fingerprint\":\"" + P().pin + "\""), P().pki.wrongCert, false);
  std::string otherPin(64, 'a');
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/",
                 trojanProxy(P().gfw, ",\"fingerprint\":\"" + otherPin + "\""));
  EXPECT_NE(r.out.find("\"code\":\"TLS\""), std::string::npos) << r.out;
  r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/", trojanProxy(P().gfw),
            P().pki.wrongCert);
  EXPECT_NE(r.out.find("\"code\":\"TLS\""), std::string::npos) << "untrusted proxy certificate: " << r.out;
}

TEST_F(TrojanTest, EveryClientHelloPreset) {
  for (const char* preset : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq",
                             "chrome120", "firefox120", "safari16", "chrome_psk", "chrome_psk_shuffle",
                             "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk", "random", "none"}) {
    fetchBoth(preset, trojanProxy(P().gfw, ",\"client-fingerprint\":\"" + std::string(preset) + "\""));
  }
}

// trojan-gfw cannot tell a client its password is wrong: it relays the
// bytes to its fallback site (the plain origin), whose answer is no TLS for
// the inner https. The handshake fails without a certificate at stake, so
// the answer is the network failure.
TEST_F(TrojanTest, WrongPasswordReachesTheFallbackSite) {
  std::string proxy =
      "{\"type\":\"trojan\",\"name\":\"t\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(P().gfw) +
      ",\"password\":\"wrong\",\"sni\":\"localhost\"}";
  auto r = fetch("https://127.0.0.1:" + std::to_string(P().originHttps) + "/", proxy);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
  EXPECT_NE(P().gfwDaemon->Log().find("incorrect password"), std::string::npos) << P().gfwDaemon->Log();

  // What the inner TLS client meets: the fallback site's HTTP answer.
  setenv("SSL_CERT_FILE", P().pki.caCert.c_str(), 1);
  auto p = parse(proxy);
  ASSERT_TRUE(p);
  Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = P().originHttps;
  auto c = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << "a Trojan dial cannot see the wrong password: " << c.error().Text();
  zantor::platform::tls::Config cfg;
  cfg.serverName = "127.0.0.1";
  auto tc = zantor::platform::tls::Conn::Client(*c, cfg);
  ASSERT_TRUE(tc.ok());
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
  zantor::runtime::Error e = (*tc)->Handshake(ctx);
  cancel();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.HasKind(zantor::runtime::ErrorKind::Certificate)) << e.Text();
  EXPECT_FALSE(e.IsTimeout()) << e.Text();
  (*tc)->Close();
}

void dnsRoundTrip(const zantor::constant::ProxyPtr& p, uint16_t dnsPort) {
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SupportUDP());
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = dnsPort;
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
  auto pc = p->ListenPacketContext(ctx, m);
  cancel();
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**pc, dnsPort));
  (*pc)->Close();
}

TEST_F(TrojanTest, UdpCarriesDns) {
  setenv("SSL_CERT_FILE", P().pki.caCert.c_str(), 1);
  dnsRoundTrip(parse(trojanProxy(P().gfw, ",\"udp\":true")), P().dns);
  dnsRoundTrip(parse(trojanProxy(P().v2Tls, ",\"udp\":true")), P().dns);
  dnsRoundTrip(
      parse(trojanProxy(P().v2Ws, ",\"udp\":true,\"network\":\"ws\",\"ws-opts\":{\"path\":\"/tjws\"}")),
      P().dns);
}

TEST_F(TrojanTest, FetchesThroughV2rayOverTlsAndWebsocket) {
  fetchBoth("v2ray TLS", trojanProxy(P().v2Tls));
  fetchBoth("v2ray TLS, preset", trojanProxy(P().v2Tls, ",\"client-fingerprint\":\"chrome\""));
  fetchBoth("v2ray ws", trojanProxy(P().v2Ws, ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/tjws\"}"));
  fetchBoth(
      "v2ray ws, preset",
      trojanProxy(P().v2Ws,
                  ",\"network\":\"ws\",\"client-fingerprint\":\"firefox\",\"ws-opts\":{\"path\":\"/tjws\"}"));
  fetchBoth("v2ray ws, headers", trojanProxy(P().v2Ws,
                                             ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/"
                                             "tjws\",\"headers\":{\"host\":\"cdn.example.test\"}}"));
}

// The Trojan request rides in Sec-WebSocket-Protocol as early data; the
// server logs how many bytes arrived that way (68: the request header for
// 127.0.0.1).
TEST_F(TrojanTest, WebsocketEarlyData) {
  fetchBoth("early data by path",
            trojanProxy(P().wsEarly, ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/tjed?ed=2048\"}"));
  fetchBoth("early data by option", trojanProxy(P().wsEarly,
                                                ",\"network\":\"ws\",\"client-fingerprint\":\"chrome\",\"ws-"
                                                "opts\":{\"path\":\"/tjed\",\"max-early-data\":2048,"
                                                "\"early-data-header-name\":\"Sec-WebSocket-Protocol\"}"));
  fetchBoth("no early data",
            trojanProxy(P().wsEarly, ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/plain\"}"));
  std::string log = readFile(P().dir.File("ws-early.log"));
  EXPECT_NE(log.find("path /tjed early 68"), std::string::npos) << log;
  EXPECT_NE(log.find("path /plain early 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("bad"), std::string::npos) << log;
}

// The Shadowsocks layer inside TLS and inside the websocket, for both AEAD
// families; a relay strips it in front of v2ray's Trojan inbound. Without a
// method the layer is AES-128-GCM. The wrong layer password fails the
// relay's first chunk, which the fetch reports as a failure.
TEST_F(TrojanTest, ShadowsocksLayer) {
  struct Case {
    const char* name;
    uint16_t port;
    std::string ssOpts;
    bool ws;
  } cases[] = {
      {"tls, default method", P().ssTls128, R"({"enabled":true,"password":"sspass"})", false},
      {"ws, aes-128-gcm", P().ssWs128, R"({"enabled":true,"method":"aes-128-gcm","password":"sspass"})",
       true},
      {"tls, chacha20", P().ssTlsChacha,
       R"({"enabled":true,"method":"chacha20-ietf-poly1305","password":"sspass"})", false},
      {"ws, chacha20", P().ssWsChacha,
       R"({"enabled":true,"method":"CHACHA20-IETF-POLY1305","password":"sspass"})", true},
  };
  for (const auto& c : cases) {
    std::string extra = ",\"ss-opts\":" + c.ssOpts;
    if (c.ws) extra += ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/ssws\"}";
    fetchBoth(c.name, trojanProxy(c.port, extra));
  }
  setenv("SSL_CERT_FILE", P().pki.caCert.c_str(), 1);
  dnsRoundTrip(parse(trojanProxy(P().ssTlsChacha,
                                 ",\"udp\":true,\"ss-opts\":{\"enabled\":true,\"method\":\"chacha20-ietf-"
                                 "poly1305\",\"password\":\"sspass\"}")),
               P().dns);
  EXPECT_EQ(P().ssRelay->Log().find("bad"), std::string::npos) << P().ssRelay->Log();

  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/",
                 trojanProxy(P().ssTls128, R"(,"ss-opts":{"enabled":true,"password":"other"})"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  EXPECT_NE(P().ssRelay->Log().find("bad tls aes-128-gcm"), std::string::npos) << P().ssRelay->Log();
}

// The TLS layer's other two roads at the level of a whole fetch.
TEST_F(TrojanTest, FetchesOverRealityAndECH) {
  fetchBoth("reality",
            "{\"type\":\"trojan\",\"name\":\"t\",\"server\":\"127.0.0.1\",\"port\":" +
                std::to_string(P().reality->Port()) +
                ",\"password\":\"trojanpass\",\"sni\":\"reality.test\",\"client-fingerprint\":\"chrome\","
                "\"reality-opts\":{\"public-key\":\"" +
                P().reality->PublicKeyText() + "\",\"short-id\":\"0a1b2c3d\"}}");
  auto hellos = P().reality->Hellos();
  ASSERT_FALSE(hellos.empty());
  EXPECT_TRUE(hellos.back().authenticated);

  fetchBoth(
      "ECH",
      trojanProxy(P().ech, ",\"client-fingerprint\":\"chrome\",\"ech-opts\":{\"enable\":true,\"config\":\"" +
                               P().echConfig + "\"}"));
  EXPECT_NE(P().echDaemon->Log().find("ok sni=localhost ech=1"), std::string::npos) << P().echDaemon->Log();
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOriginScript},
                             {"--ws-server=", &gWsServerScript},
                             {"--ss-relay=", &gSsRelayScript}});
}
