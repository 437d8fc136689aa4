// End-to-end proof of the VLESS adapter: the binary fetches through v2ray's
// VLESS inbound from Debian's package over TCP, TLS, websocket and
// websocket on TLS, and through Reality in front of the plain inbound; the
// adapter carries DNS over the UDP command. Peers listen on 127.0.0.1 only,
// on free ports.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>

#include "adapter/parser.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "protocol/vmess/xudp.h"
#include "proxy_peers.h"
#include "reality_server.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

// Checks the proxy code in two ways against the same set of peers: the fetch binary is run as a
// child with a JSON request, or parse() builds an adapter inside this process that carries DNS
// packets. Peers::Start() brings up v2ray, the Vision server and the Reality server and records
// their ports, which vlessProxy() puts into the proxy JSON. The strings below hold paths given as
// command line flags; main() hands their addresses to InteropMain(), and they must be filled
// before Start() reads them.
std::string gFetch;
std::string gOriginScript;
std::string gVisionServer;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Peers : pp::SuitePeers {
  uint16_t v2Plain = 0, v2Tls = 0, v2Ws = 0, v2Wss = 0, vision = 0, tls12Origin = 0;
  std::unique_ptr<peers::RealityServer> reality;

  void Start() {
    // When this returns false nothing below runs: the ports stay 0 and reality stays null.
    if (!NeedRoot("dnsmasq")) return;
    StartOrigin(gOriginScript);
    StartExampleDns();

    v2Plain = pp::FreePort();
    v2Tls = pp::FreePort();
    v2Ws = pp::FreePort();
    v2Wss = pp::FreePort();
    // Holds bare members without outer braces, because inbound() places them inside
    // streamSettings, after the network member and a comma.
    std::string tls = "\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"" +
                      pki.cert + "\",\"keyFile\":\"" + pki.key + "\"}]}";
    auto inbound = [&](uint16_t port, const std::string& stream) {
      return "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
             ",\"protocol\":\"vless\",\"settings\":{\"clients\":[{\"id\":\"" + kUUID +
             "\"}],\"decryption\":\"none\"},\"streamSettings\":{" + stream + "}}";
    };
    dir.Write("v2ray.json",
              "{\"log\":{\"loglevel\":\"warning\"},\"outbounds\":[{\"protocol\":\"freedom\"}],\"inbounds\":[" +
                  inbound(v2Plain, "\"network\":\"tcp\"") + "," +
                  inbound(v2Tls, "\"network\":\"tcp\"," + tls) + "," +
                  inbound(v2Ws, "\"network\":\"ws\",\"wsSettings\":{\"path\":\"/vlws\"}") + "," +
                  inbound(v2Wss, "\"network\":\"ws\"," + tls + ",\"wsSettings\":{\"path\":\"/vlws\"}") +
                  "]}");
    start("v2ray", {"v2ray", "-config", dir.File("v2ray.json")}, v2Wss);
    // start() is given only v2Wss, so the other three ports are waited for here. Testing failure
    // first keeps an earlier reason from being overwritten.
    if (failure.empty() && !(pp::WaitTcp(v2Plain) && pp::WaitTcp(v2Tls) && pp::WaitTcp(v2Ws)))
      failure = "v2ray ports did not open";

    vision = pp::FreePort();
    tls12Origin = pp::FreePort();
    // One process serves two ports, the Vision inbound and the TLS 1.2 origin; its arguments are
    // positional, so their order has to match what the script reads.
    start("vision",
          {"/usr/bin/python3", gVisionServer, std::to_string(vision), kUUID, pki.cert, pki.key,
           dir.File("vision-events.log"), std::to_string(tls12Origin)},
          vision);
    if (failure.empty() && !pp::WaitTcp(tls12Origin)) failure = "the TLS 1.2 origin did not open";

    // Reality ends its TLS and relays the VLESS stream to the plain inbound.
    peers::RealityServer::Options ro;
    ro.serverName = "reality.test";
    // The id is eight bytes, and the client's short-id 0a1b2c3d in FetchesOverReality supplies the
    // first four; the rest are zero.
    ro.shortIds = {{0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0, 0}};
    ro.fallbackCert = pki.chain;
    ro.fallbackKey = pki.key;
    ro.relayPort = v2Plain;
    reality = std::make_unique<peers::RealityServer>(ro);
  }
};

Peers* gPeers = nullptr;

// extra is spliced in before the closing brace, so it must be empty or start with a comma:
// ,"udp":true makes the object end in ,"udp":true}.
std::string vlessProxy(uint16_t port, const std::string& extra = "") {
  return std::string("{\"type\":\"vless\",\"name\":\"v\",\"server\":\"127.0.0.1\",\"port\":") +
         std::to_string(port) + ",\"uuid\":\"" + kUUID + "\"" + extra + "}";
}

zantor::constant::ProxyPtr parse(const std::string& text) {
  auto v = json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  // A refused config gives null after the failed expectation, and dnsRoundTrip() stops on it.
  return p.ok() ? *p : nullptr;
}

class VlessTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  // Both origins through the proxy; the answer must carry the path.
  void fetchBoth(const std::string& name, const std::string& proxy) {
    for (const auto& [scheme, port] :
         {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/via-vless";
      std::string req = "{\"url\":\"" + url +
                        "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
      // SSL_CERT_FILE makes the child trust the test CA. The 30 s limit lies above the request's
      // own 10000 ms, leaving the tool time to report its own timeout.
      auto r = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
      // A failed fetch exits with 0 as well, as WrongUserFails expects, so the ok flag and the
      // path are needed to prove success.
      EXPECT_EQ(r.exitCode, 0) << name << " " << scheme;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << " " << scheme << ": " << r.out;
      EXPECT_NE(r.out.find("via-vless"), std::string::npos) << name << " " << scheme << ": " << r.out;
    }
  }
};

const std::string kTLS = ",\"tls\":true,\"servername\":\"localhost\"";

TEST_F(VlessTest, FetchesThroughV2ray) {
  fetchBoth("tcp", vlessProxy(P().v2Plain));
  fetchBoth("tls", vlessProxy(P().v2Tls, kTLS));
  fetchBoth("tls, preset", vlessProxy(P().v2Tls, kTLS + ",\"client-fingerprint\":\"chrome\""));
  fetchBoth("ws", vlessProxy(P().v2Ws, ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/vlws\"}"));
  fetchBoth("ws on tls", vlessProxy(P().v2Wss, kTLS + ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/vlws\"}"));
  fetchBoth("ws on tls, preset",
            vlessProxy(P().v2Wss, kTLS + ",\"network\":\"ws\",\"client-fingerprint\":\"firefox\","
                                         "\"ws-opts\":{\"path\":\"/vlws\"}"));
}

TEST_F(VlessTest, FetchesOverReality) {
  fetchBoth("reality", vlessProxy(P().reality->Port(),
                                  ",\"tls\":true,\"servername\":\"reality.test\",\"client-fingerprint\":\"chrome\","
                                  "\"reality-opts\":{\"public-key\":\"" +
                                      P().reality->PublicKeyText() + "\",\"short-id\":\"0a1b2c3d\"}"));
  // A good fetch does not show how the server classed the client, so the last recorded hello is
  // examined; the list must be known to be non-empty before back() is called.
  auto hellos = P().reality->Hellos();
  ASSERT_FALSE(hellos.empty());
  EXPECT_TRUE(hellos.back().authenticated);
}

// A wrong user id: v2ray drops the stream, and the fetch fails cleanly.
TEST_F(VlessTest, WrongUserFails) {
  // Written out in full because vlessProxy() always puts in kUUID.
  std::string proxy = "{\"type\":\"vless\",\"name\":\"v\",\"server\":\"127.0.0.1\",\"port\":" +
                      std::to_string(P().v2Plain) + ",\"uuid\":\"someone else\"}";
  std::string req = "{\"url\":\"http://127.0.0.1:" + std::to_string(P().originHttp) +
                    "/\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
  auto r = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
}

std::string readFile(const std::string& path) {
  std::string out;
  // A file that cannot be opened reads as empty, so it is the searches for expected text that
  // fail, not this helper.
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

// The Vision test server logs what it saw. An inner TLS 1.3 session
// switches both directions to the raw connection: the server's answer goes
// out after its direct frame, and the client's later inner records arrive
// unwrapped on the raw connection (they start as TLS application data).
// An inner TLS 1.2 session ends padding with command 1 both ways.
TEST_F(VlessTest, VisionSwitchesToDirectCopy) {
  std::string logFile = P().dir.File("vision-events.log");
  auto visionProxy = [&](const std::string& extra) {
    return vlessProxy(P().vision, kTLS + ",\"flow\":\"xtls-rprx-vision\"" + extra);
  };
  auto fetch = [&](const std::string& url, const std::string& proxy, const std::string& more = "") {
    std::string req = "{\"url\":\"" + url + "\",\"timeoutMs\":10000,\"proxy\":" + proxy + more + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  };
  for (const std::string extra : {"", ",\"client-fingerprint\":\"chrome\""}) {
    SCOPED_TRACE(extra);
    // The server runs on through all these fetches and writes to one log, so it is emptied before
    // each to keep earlier lines from satisfying the checks.
    truncate(logFile.c_str(), 0);
    auto r = fetch("https://127.0.0.1:" + std::to_string(P().originHttps) + "/via-vision", visionProxy(extra));
    EXPECT_NE(r.out.find("via-vision"), std::string::npos) << r.out;
    std::string log = readFile(logFile);
    EXPECT_NE(log.find("outer TLSv1.3"), std::string::npos) << log;
    EXPECT_NE(log.find("server hello tls13=True"), std::string::npos) << log;
    EXPECT_NE(log.find("server frame command 2"), std::string::npos) << log;
    EXPECT_NE(log.find("client frame command 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
    // A body written after the request head goes on the raw connection.
    truncate(logFile.c_str(), 0);
    // A TLS record holds at most 16384 bytes of plaintext, so 60000 bytes need at least four, and
    // the client still has records to send after its switch.
    r = fetch("https://127.0.0.1:" + std::to_string(P().originHttps) + "/", visionProxy(extra),
              ",\"method\":\"POST\",\"body\":\"" + std::string(60000, 'b') + "\"");
    // The origin's JSON reply sits inside a string of the tool's JSON output, so the quote after
    // received arrives with a backslash in front of it.
    EXPECT_NE(r.out.find("received\\\": 60000"), std::string::npos) << r.out.substr(0, 300);
    // The server logs the raw bytes once the connection has ended, which
    // may be after the tool has exited.
    EXPECT_TRUE(peers::WaitLog(logFile, "client raw records ")) << readFile(logFile);
    log = readFile(logFile);
    EXPECT_NE(log.find("client frame command 2"), std::string::npos) << log;
    EXPECT_NE(log.find("client raw records ok"), std::string::npos) << log;
    EXPECT_EQ(log.find("client raw bytes 0"), std::string::npos) << log;
  }

  truncate(logFile.c_str(), 0);
  auto r = fetch("https://127.0.0.1:" + std::to_string(P().tls12Origin) + "/", visionProxy(""));
  EXPECT_NE(r.out.find("tls12"), std::string::npos) << r.out;
  std::string log = readFile(logFile);
  EXPECT_NE(log.find("server hello tls13=False"), std::string::npos) << log;
  EXPECT_NE(log.find("server frame command 1"), std::string::npos) << log;
  EXPECT_NE(log.find("client frame command 1"), std::string::npos) << log;
  // An inner TLS 1.2 session must stay wrapped in both directions, so no frame with command 2 may
  // occur.
  EXPECT_EQ(log.find("command 2"), std::string::npos) << log;

  // Plain text through Vision: padding ends once the filter gives up.
  truncate(logFile.c_str(), 0);
  r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/plain-vision", visionProxy(""),
            ",\"allowHttpSubscription\":true");
  EXPECT_NE(r.out.find("plain-vision"), std::string::npos) << r.out;
}

// Whether the packet connection's layers include an XUDP connection.
bool carriesXudp(const zantor::platform::bufio::Layer& top) {
  zantor::platform::bufio::Layer l = top;
  // Goes down from the outermost layer; one without WithUpstream is the bottom. The limit of 16
  // ends the walk even if layers should link in a circle.
  for (int depth = 0; l && depth < 16; ++depth) {
    if (l.As<zantor::protocol::vmess::XUDPConn>()) return true;
    auto up = l.As<zantor::platform::bufio::WithUpstream>();
    if (!up) break;
    l = up->Upstream();
  }
  return false;
}

void dnsRoundTrip(const std::string& name, const zantor::constant::ProxyPtr& p, uint16_t dnsPort) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SupportUDP());
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = dnsPort;
  // The five seconds cover only the setup of the packet connection; each read below gets a
  // deadline of its own.
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
  auto pc = p->ListenPacketContext(ctx, m);
  cancel();
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  // XUDP is the default encoding; v2ray takes its frames as mux UDP.
  EXPECT_TRUE(carriesXudp(*pc));
  auto target = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), dnsPort});
  // Two queries on one stream: the framing stays in step.
  for (uint8_t id : {0x12, 0x34}) {
    // A 30-byte query: 12 header bytes with recursion desired and one question, the name
    // example.test in 14 bytes, then type A and class IN. Only the first id byte changes, which
    // ties each reply to its query.
    const uint8_t query[] = {id,  0x34, 1,   0,   0,   1,   0,   0,   0, 0, 0, 0, 7, 'e', 'x',
                             'a', 'm',  'p', 'l', 'e', 4,   't', 'e', 's', 't', 0, 0, 1, 0, 1};
    auto w = (*pc)->WriteTo(query, target);
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, sizeof query);
    (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(5s));
    uint8_t buf[2048];
    auto r = (*pc)->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.addr.String(), target.String());
    // 12 header bytes and a 4-byte address are the least that the reads below need; without this
    // check r.n - 4 could point before the buffer.
    ASSERT_GE(r.n, 16u);
    EXPECT_EQ(buf[0], id);
    EXPECT_EQ(buf[7], 1);  // one answer
    // The address is the data of the last record, so it ends the reply. With a compressed name the
    // answer adds 16 bytes to the 30 of the question, which puts the address at offsets 42 to 45.
    EXPECT_EQ(net::IP::FromBytes(std::span<const uint8_t>(buf + r.n - 4, 4)).String(), "192.0.2.10");
  }
  (*pc)->Close();
}

TEST_F(VlessTest, UdpCarriesDns) {
  // The adapter runs in this process, not in a child with its own environment, so the test CA has
  // to be set here before the first TLS connection.
  setenv("SSL_CERT_FILE", P().pki.caCert.c_str(), 1);
  dnsRoundTrip("tcp", parse(vlessProxy(P().v2Plain, ",\"udp\":true")), P().dns);
  dnsRoundTrip("tls", parse(vlessProxy(P().v2Tls, kTLS + ",\"udp\":true")), P().dns);
  dnsRoundTrip("ws on tls",
               parse(vlessProxy(P().v2Wss, kTLS + ",\"udp\":true,\"network\":\"ws\",\"ws-opts\":{\"path\":\"/vlws\"}")),
               P().dns);
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOriginScript},
                             {"--vision-server=", &gVisionServer}});
}
