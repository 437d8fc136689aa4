// End-to-end proof of the VMess adapter: the binary fetches through v2ray's
// VMess inbound from Debian's package with the AEAD header (alter id 0) and
// the legacy header (alter id above 0), every security name, global padding,
// over plain TCP, TLS and websocket on TLS, and the adapter carries a DNS
// question over VMess UDP. Peers listen on 127.0.0.1 only, on free ports.
#include <gtest/gtest.h>


#include "adapter/parser.h"
#include "dns_question.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "proxy_peers.h"
#include "runtime/context.h"
#include "vmess_server.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

// A test writes a proxy description as JSON text and uses it in one of two ways: fetchOne passes
// it to the fetch program inside a request, while parse and dnsRoundTrip build the adapter in this
// process and send a DNS question through it. Both ways end at local VMess inbounds whose ports,
// certificates and servers live in one shared Peers object. Its ports are zero until Start has
// filled them in, and Start needs the origin script that main takes from the command line. The
// last test also reads the server's log, to see which request options really went over the wire.
std::string gFetch;
std::string gOriginScript;

// One user id serves the v2ray inbounds, the test server and the client proxies; the two ends have
// to agree on it or the server refuses the request.
const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Peers : pp::SuitePeers {
  // Each port stands for one pairing of header kind and transport. The names with legacy get alter
  // id 4 in Start and the others 0, and a proxy must use the same alter id as its port.
  uint16_t aead = 0, legacy = 0, aeadTls = 0, legacyTls = 0, wss = 0, legacyWss = 0, ws = 0;
  std::unique_ptr<peers::VmessServer> own;  // authenticated length, XUDP, packet addresses

  // Trouble is recorded in failure instead of being asserted here. When NeedRoot says no, the
  // method returns with the ports still zero and own still null.
  void Start() {
    if (!NeedRoot("dnsmasq")) return;
    StartOrigin(gOriginScript);
    StartExampleDns();

    // This fragment has no leading comma, while wsPath below has one, so the order of joining
    // matters: network with its comma, then tls, then wsPath.
    std::string tls = "\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"" +
                      pki.cert + "\",\"keyFile\":\"" + pki.key + "\"}]}";
    // Returns one inbound object without a trailing comma; the caller puts the commas between
    // them. The stream text lands inside streamSettings unchanged.
    auto inbound = [&](uint16_t port, int alterId, const std::string& stream) {
      return "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
             ",\"protocol\":\"vmess\",\"settings\":{\"clients\":[{\"id\":\"" + kUUID +
             "\",\"alterId\":" + std::to_string(alterId) + "}]},\"streamSettings\":{" + stream + "}}";
    };
    // The ports are chosen before the configuration is written because their numbers become part
    // of its text. A new inbound needs its port in this list, or it would be written as port 0.
    for (uint16_t* p : {&aead, &legacy, &aeadTls, &legacyTls, &wss, &legacyWss, &ws}) *p = pp::FreePort();
    std::string wsPath = ",\"wsSettings\":{\"path\":\"/vmws\"}";
    dir.Write(
        "v2ray.json",
        "{\"log\":{\"loglevel\":\"warning\"},\"outbounds\":[{\"protocol\":\"freedom\"}],\"inbounds\":[" +
            inbound(aead, 0, "\"network\":\"tcp\"") + "," + inbound(legacy, 4, "\"network\":\"tcp\"") + "," +
            inbound(aeadTls, 0, "\"network\":\"tcp\"," + tls) + "," +
            inbound(legacyTls, 4, "\"network\":\"tcp\"," + tls) + "," +
            inbound(wss, 0, "\"network\":\"ws\"," + tls + wsPath) + "," +
            inbound(legacyWss, 4, "\"network\":\"ws\"," + tls + wsPath) + "," +
            inbound(ws, 0, "\"network\":\"ws\"" + wsPath) + "]}");
    // This server picks its own port and takes no part in the v2ray configuration; port 0 means
    // that it failed to start.
    own = std::make_unique<peers::VmessServer>(kUUID);
    if (own->Port() == 0) failure = "the VMess test server did not start";
    start("v2ray", {"v2ray", "-config", dir.File("v2ray.json")}, legacyWss);
    // Waiting only makes sense if nothing has failed yet, and it keeps the first message from
    // being overwritten. The loop leaves out legacyWss, the port already handed to start.
    if (failure.empty()) {
      for (uint16_t p : {aead, legacy, aeadTls, legacyTls, wss, ws}) {
        if (!pp::WaitTcp(p)) failure = "v2ray ports did not open";
      }
    }
  }
};

// The fixture takes this variable's address as a template argument, so it must keep static storage
// duration.
Peers* gPeers = nullptr;

class VmessTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  void fetchOne(const std::string& name, const std::string& proxy, bool https) {
    uint16_t port = https ? P().originHttps : P().originHttp;
    std::string url =
        std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/via-vmess";
    // The proxy goes in as a JSON object, not as a quoted string, so it must already be valid
    // JSON.
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
    // The request's own limit of 10 s lies well inside the 30 s for the whole process, which
    // leaves the program time to report a timeout itself. The variable makes the suite's own CA
    // the trust root of the child.
    auto r = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
    EXPECT_EQ(r.exitCode, 0) << name;
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << " " << url << ": " << r.out;
    EXPECT_NE(r.out.find("via-vmess"), std::string::npos) << name << ": " << r.out;
  }
};

// The extra text is placed after the cipher, just before the closing brace, so it must be empty or
// begin with a comma, as in ,"udp":true.
std::string vmessProxy(uint16_t port, int alterId, const std::string& cipher, const std::string& extra = "") {
  return "{\"type\":\"vmess\",\"name\":\"v\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"uuid\":\"" + kUUID + "\",\"alterId\":" + std::to_string(alterId) + ",\"cipher\":\"" + cipher +
         "\"" + extra + "}";
}

// The TCP, TLS, websocket and UDP tests loop over this list. The cipher aes-128-cfb is kept out of
// it because it is tried against the legacy header alone.
const char* kCiphers[] = {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"};
const std::string kTLS = ",\"tls\":true,\"servername\":\"localhost\"";
// Built from kTLS during static initialisation, so it must stay below it. The path has to match
// the one in the inbounds' wsSettings.
const std::string kWSS = kTLS + ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/vmws\"}";

TEST_F(VmessTest, EverySecurityOverTcp) {
  for (const char* cipher : kCiphers) {
    fetchOne(std::string("aead ") + cipher, vmessProxy(P().aead, 0, cipher), true);
    fetchOne(std::string("legacy ") + cipher, vmessProxy(P().legacy, 4, cipher), true);
  }
  fetchOne("legacy aes-128-cfb", vmessProxy(P().legacy, 4, "aes-128-cfb"), true);
  fetchOne("cipher in upper case", vmessProxy(P().aead, 0, "AES-128-GCM"), false);
}

// Padding is set on the client's side only; the inbounds have no setting for it and must learn it
// from the request.
TEST_F(VmessTest, GlobalPadding) {
  for (const char* cipher : {"auto", "chacha20-poly1305"}) {
    fetchOne(std::string("aead padding ") + cipher,
             vmessProxy(P().aead, 0, cipher, ",\"global-padding\":true"), true);
    fetchOne(std::string("legacy padding ") + cipher,
             vmessProxy(P().legacy, 4, cipher, ",\"global-padding\":true"), true);
  }
}

TEST_F(VmessTest, EverySecurityOverTlsAndWebsocket) {
  for (const char* cipher : kCiphers) {
    fetchOne(std::string("tls aead ") + cipher, vmessProxy(P().aeadTls, 0, cipher, kTLS), true);
    // The legacy rows fetch over http and the AEAD rows over https, so both kinds of origin are
    // reached through TLS and through websocket.
    fetchOne(std::string("tls legacy ") + cipher, vmessProxy(P().legacyTls, 4, cipher, kTLS), false);
    fetchOne(std::string("wss aead ") + cipher, vmessProxy(P().wss, 0, cipher, kWSS), true);
    fetchOne(std::string("wss legacy ") + cipher, vmessProxy(P().legacyWss, 4, cipher, kWSS), false);
  }
  fetchOne("plain websocket",
           vmessProxy(P().ws, 0, "auto", ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/vmws\"}"), true);
  fetchOne("tls preset", vmessProxy(P().aeadTls, 0, "auto", kTLS + ",\"client-fingerprint\":\"chrome\""),
           true);
  fetchOne("wss preset", vmessProxy(P().wss, 0, "auto", kWSS + ",\"client-fingerprint\":\"firefox\""), true);
  // No early data here: v2ray 4.34's websocket server does not read it
  // (it takes the first frame for the request and refuses the user).
}

// ASSERT macros need a void function, so a proxy that does not parse is reported with EXPECT and
// returned as null, which dnsRoundTrip then turns into a fatal failure.
zantor::constant::ProxyPtr parse(const std::string& text) {
  auto v = json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  return p.ok() ? *p : nullptr;
}

void dnsRoundTrip(const std::string& name, const zantor::constant::ProxyPtr& p, uint16_t dnsPort) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SupportUDP());
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = dnsPort;
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
  auto pc = p->ListenPacketContext(ctx, m);
  // The context limits the opening alone. Cancelling it before the exchange also shows that the
  // packet connection does not depend on it afterwards.
  cancel();
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**pc, dnsPort));
  (*pc)->Close();
}

TEST_F(VmessTest, UdpCarriesDns) {
  // The adapter runs in this process here, so the CA must be in our own environment; fetchOne
  // gives it to its child instead.
  setenv("SSL_CERT_FILE", P().pki.caCert.c_str(), 1);
  for (const char* cipher : kCiphers) {
    dnsRoundTrip(std::string("aead ") + cipher, parse(vmessProxy(P().aead, 0, cipher, ",\"udp\":true")),
                 P().dns);
  }
  dnsRoundTrip("legacy", parse(vmessProxy(P().legacy, 4, "auto", ",\"udp\":true")), P().dns);
  dnsRoundTrip("tls", parse(vmessProxy(P().aeadTls, 0, "chacha20-poly1305", kTLS + ",\"udp\":true")),
               P().dns);
  dnsRoundTrip("wss", parse(vmessProxy(P().wss, 0, "auto", kWSS + ",\"udp\":true")), P().dns);
}

// v2ray 4.34 has no authenticated length, XUDP or packet addresses: the
// test server proves them, with a whole fetch for the first and a DNS
// exchange for each UDP encoding.
TEST_F(VmessTest, AuthenticatedLengthXudpAndPacketAddrOnTheTestServer) {
  for (const char* cipher : {"auto", "chacha20-poly1305"}) {
    fetchOne(std::string("authenticated length ") + cipher,
             vmessProxy(P().own->Port(), 0, cipher, ",\"authenticated-length\":true"), true);
    fetchOne(std::string("authenticated length, padding ") + cipher,
             vmessProxy(P().own->Port(), 0, cipher, ",\"authenticated-length\":true,\"global-padding\":true"),
             true);
  }
  dnsRoundTrip("xudp",
               parse(vmessProxy(P().own->Port(), 0, "auto", ",\"udp\":true,\"packet-encoding\":\"xudp\"")),
               P().dns);
  dnsRoundTrip("packet-addr",
               parse(vmessProxy(P().own->Port(), 0, "auto", ",\"udp\":true,\"packet-addr\":true")), P().dns);
  dnsRoundTrip("plain UDP, authenticated length",
               parse(vmessProxy(P().own->Port(), 0, "auto", ",\"udp\":true,\"authenticated-length\":true")),
               P().dns);
  // Read after all the exchanges, since each check below looks for the trace that one of them
  // left.
  auto log = P().own->Log();
  std::string all;
  for (const auto& l : log) all += l + "\n";
  // The two kinds of fetch differ only in global padding, and their options only in one bit: 0x15
  // + 0x08 = 0x1d.
  EXPECT_NE(all.find("cmd=1 option=0x15"), std::string::npos) << all;
  EXPECT_NE(all.find("cmd=1 option=0x1d"), std::string::npos) << all;
  // XUDP names no destination in the request header, hence the dash.
  EXPECT_NE(all.find("cmd=3 option=0x05 dest=-"), std::string::npos) << all;
  // With packet addresses the header carries this fixed name, and the real destination travels
  // with the packets.
  EXPECT_NE(all.find("cmd=2 option=0x05 dest=sp.packet-addr.v2fly.arpa:443"), std::string::npos) << all;
  // Plain UDP names the DNS server itself. The text stops at the colon because the port changes
  // from run to run, and 0x15 against the 0x05 above is the authenticated length's 0x10.
  EXPECT_NE(all.find("cmd=2 option=0x15 dest=127.0.0.1:"), std::string::npos) << all;
  EXPECT_EQ(all.find("bad request"), std::string::npos) << all;
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOriginScript}});
}
