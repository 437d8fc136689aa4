// End-to-end proof of the Shadowsocks adapter: the binary fetches through
// ss-server (shadowsocks-libev) with every method both sides have, and
// through v2ray's Shadowsocks inbound, to http and https origins by IP and
// by host name; DNS questions go through the servers' UDP relays; UDP over
// TCP runs against the small server in tests/peers, and the rarer AEAD
// methods against the AEAD server in tests/peers (its ciphers from BoringSSL
// and Crypto++). Everything listens on 127.0.0.1, on free ports.
#include <gtest/gtest.h>


#include "adapter/parser.h"
#include "dns_question.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/uot/uot.h"
#include "proxy_peers.h"
#include "runtime/context.h"
#include "transport/shadowsocks/core/core.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

// main hands the addresses of these paths to InteropMain, one command-line flag for each.
// Peers::Start and fetch use them as programs or scripts to run, so they have to be filled before
// the servers are started.
std::string gFetch, gOrigin, gDns, gUot, gSsAead;

// Together with kStream this list decides what Start launches: each name gets its own ss-server,
// and FetchesThroughSsServerWithEveryMethod then walks the resulting map. A name added here is
// therefore tested with no other change, as long as both ss-server and the adapter know it.
const char* const kAead[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305"};
// No packaged server has these; tests/peers/ss_aead_server serves them.
const char* const kRareAead[] = {"aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l",  "aegis-256",
                                 "lea-128-gcm",     "lea-192-gcm",     "lea-256-gcm", "rabbit128-poly1305"};
const char* const kStream[] = {"aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",  "aes-192-cfb",
                               "aes-256-cfb", "rc4-md5",     "chacha20",    "chacha20-ietf"};

// Holds the ports the tests dial; a port stays 0 until Start picks it. The digit in the uot names
// is the protocol version the server was started with, and the ssUot pair expects a Shadowsocks
// address before the frames.
struct Peers : pp::SuitePeers {
  uint16_t v2aead = 0, v2none = 0, uot1 = 0, uot2 = 0, ssUot1 = 0, ssUot2 = 0;
  std::map<std::string, uint16_t> ss;    // method -> ss-server port
  std::map<std::string, uint16_t> rare;  // method -> ss_aead_server port

  // A message in failure means the suite cannot run. The checks written out here set it only while
  // it is empty, so they do not overwrite an earlier and more useful message.
  void Start() {
    StartOrigin(gOrigin);
    dns = pp::FreePort(true);
    start("dns", {"/usr/bin/python3", gDns, std::to_string(dns)}, dns, true);
    std::vector<const char*> methods(std::begin(kAead), std::end(kAead));
    methods.insert(methods.end(), std::begin(kStream), std::end(kStream));
    for (const char* m : methods) {
      uint16_t port = pp::FreePort();
      ss[m] = port;
      // The -u flag makes ss-server relay UDP beside TCP on the same port. UdpRelaysCarryDns and
      // the datagram half of the engine test depend on it.
      start(std::string("ss-") + m,
            {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "testpass", "-m", m, "-u"},
            port);
    }
    // This comes before the loop that would use the path as a program name, so the message can
    // tell the user which packages to install.
    if (gSsAead.empty() && failure.empty())
      failure = "ss_aead_server was not built (install android-libboringssl-dev and libcrypto++-dev)";
    for (const char* m : kRareAead) {
      uint16_t port = pp::FreePort();
      rare[m] = port;
      start(std::string("ss-aead-") + m, {gSsAead, std::to_string(port), m, "rarepass"}, port);
    }
    v2aead = pp::FreePort();
    v2none = pp::FreePort();
    // Both inbounds share the password sspass and differ in port and method. The network value has
    // to include udp, because the DNS test sends datagrams through the aes-128-gcm inbound.
    auto inbound = [](uint16_t port, const char* method) {
      return "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
             ",\"protocol\":\"shadowsocks\",\"settings\":{\"method\":\"" + method +
             "\",\"password\":\"sspass\",\"network\":\"tcp,udp\"}}";
    };
    // One v2ray process serves both inbounds, and its freedom outbound connects straight to the
    // requested destination. The file has to be on disk before the process starts.
    dir.Write("v2ray.json", "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[" +
                                inbound(v2aead, "aes-128-gcm") + "," + inbound(v2none, "none") +
                                "],\"outbounds\":[{\"protocol\":\"freedom\"}]}");
    start("v2ray", {"v2ray", "-config", dir.File("v2ray.json")}, v2none);
    // start was given only v2none, so the other inbound's port is waited for separately.
    if (failure.empty() && !pp::WaitTcp(v2aead)) failure = "v2ray did not open its first port";
    uot1 = pp::FreePort();
    uot2 = pp::FreePort();
    start("uot1", {"/usr/bin/python3", gUot, std::to_string(uot1), "1"}, uot1);
    start("uot2", {"/usr/bin/python3", gUot, std::to_string(uot2), "2"}, uot2);
    ssUot1 = pp::FreePort();
    ssUot2 = pp::FreePort();
    // The extra ss-none argument is what sets these servers apart from uot1 and uot2: they are for
    // the adapter, which puts a Shadowsocks layer of method none under the frames.
    start("ss-uot1", {"/usr/bin/python3", gUot, std::to_string(ssUot1), "1", "ss-none"}, ssUot1);
    start("ss-uot2", {"/usr/bin/python3", gUot, std::to_string(ssUot2), "2", "ss-none"}, ssUot2);
  }
};

// The address of this pointer is a template argument of PeersTest, so it has to be a variable with
// static storage and not a member of the fixture.
Peers* gPeers = nullptr;

class ShadowsocksTest : public peers::PeersTest<Peers, &gPeers> {
 protected:

  // Builds the JSON request for the fetch binary. The url is pasted in unescaped and proxy has to
  // be a finished JSON object. SSL_CERT_FILE points the binary at the suite's own CA, which the
  // https origin's certificate needs. The 30 s limit on the process exceeds the default 10000 ms
  // timeout, so the binary normally reports its own timeout first.
  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000) {
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":" + std::to_string(timeoutMs) +
                      ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }
};

// Whatever is in extra lands right after the password's closing quote, so it has to begin with a
// comma, as in ,"udp":true.
std::string ssProxy(uint16_t port, const std::string& method, const std::string& password = "testpass",
                    const std::string& extra = "") {
  return "{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"cipher\":\"" + method + "\",\"password\":\"" + password + "\"" + extra + "}";
}

// ASSERT macros work only in functions returning void, so a proxy that does not parse is recorded
// with EXPECT and returned as null. Callers stop on that with ASSERT_TRUE(p).
zantor::constant::ProxyPtr parse(const std::string& text) {
  auto v = json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  return p.ok() ? *p : nullptr;
}

// Makes four fetches, http and https each by address and by name, through whatever proxy run has
// bound. The name becomes part of the path, so the output can be matched to the method under test:
// rc4-md5 asks for /ss-rc4-md5.
void fetchAll(Peers& P, const std::string& name,
              const std::function<pp::RunResult(const std::string&)>& run) {
  for (const auto& [scheme, port] : {std::pair{"http", P.originHttp}, std::pair{"https", P.originHttps}}) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/ss-" + name;
      auto r = run(url);
      EXPECT_EQ(r.exitCode, 0) << name << " " << url;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << " " << url << ": " << r.out;
      EXPECT_NE(r.out.find("/ss-" + name), std::string::npos) << name << " " << url << ": " << r.out;
    }
  }
}

TEST_F(ShadowsocksTest, FetchesThroughSsServerWithEveryMethod) {
  for (const auto& [method, port] : P().ss) {
    // The default password of ssProxy is the testpass that Start gave to every ss-server.
    std::string proxy = ssProxy(port, method);
    fetchAll(P(), method, [&](const std::string& url) { return fetch(url, proxy); });
  }
}

TEST_F(ShadowsocksTest, FetchesThroughTheAeadServerWithTheRarerMethods) {
  for (const auto& [method, port] : P().rare) {
    std::string proxy = ssProxy(port, method, "rarepass");
    fetchAll(P(), method, [&](const std::string& url) { return fetch(url, proxy); });
  }
  // A wrong password fails the server's first tag check.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                 ssProxy(P().rare["aegis-128l"], "aegis-128l", "wrong"), 2000);
  // The failure is looked for in the JSON output. The 2000 ms limit keeps the test short should
  // the server hold the connection open without answering.
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
}

TEST_F(ShadowsocksTest, FetchesThroughV2rayShadowsocksInbound) {
  // The v2ray- prefix added below gives paths such as /ss-v2ray-none, so a failure message is not
  // mistaken for one of the ss-server rounds.
  for (const auto& [method, port] : {std::pair{"aes-128-gcm", P().v2aead}, std::pair{"none", P().v2none}}) {
    std::string proxy = ssProxy(port, method, "sspass");
    fetchAll(P(), std::string("v2ray-") + method, [&](const std::string& url) { return fetch(url, proxy); });
  }
}

TEST_F(ShadowsocksTest, WrongPasswordIsANetworkFailure) {
  // An AEAD method is used on purpose: its tag lets the server detect the wrong key, while a plain
  // stream cipher would just decrypt to garbage.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                 ssProxy(P().ss["aes-256-gcm"], "aes-256-gcm", "wrong"), 2000);
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
}

// A DNS question through the proxy's packet connection; the answer's A
// record comes back from the responder.
void askDns(const net::PacketConnPtr& pc, uint16_t dnsPort) {
  // A fatal failure returns from askDns only, so the calling test still goes on to close its
  // connection.
  ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(*pc, dnsPort));
}

Metadata udpTo(uint16_t port) {
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

TEST_F(ShadowsocksTest, UdpRelaysCarryDns) {
  // The cases cover an AEAD and a stream cipher on ss-server and an AEAD inbound on v2ray. The
  // port, method and password in each must match what Start configured.
  struct Case {
    std::string name, proxy;
  } cases[] = {
      {"ss-server aes-256-gcm", ssProxy(P().ss["aes-256-gcm"], "aes-256-gcm", "testpass", ",\"udp\":true")},
      {"ss-server chacha20-ietf",
       ssProxy(P().ss["chacha20-ietf"], "chacha20-ietf", "testpass", ",\"udp\":true")},
      {"v2ray aes-128-gcm", ssProxy(P().v2aead, "aes-128-gcm", "sspass", ",\"udp\":true")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.proxy);
    ASSERT_TRUE(p);
    Metadata m = udpTo(P().dns);
    // The 5 s limit covers only the setting up. cancel runs as soon as the call returns, so the
    // DNS exchange below also shows that the connection outlives its context.
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
    auto pc = p->ListenPacketContext(ctx, m);
    cancel();
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    askDns(*pc, P().dns);
    (*pc)->Close();
  }
}

// UDP over TCP straight to the test server (no Shadowsocks server passes
// the placeholder destinations on), both versions.
TEST_F(ShadowsocksTest, UdpOverTcpCarriesDns) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    uint16_t port = version == 1 ? P().uot1 : P().uot2;
    auto c = net::DialTcp(zantor::runtime::Background(),
                          *net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(c.ok());
    zantor::protocol::uot::Request req{
        false, zantor::platform::socksaddr::Destination::FromAddrPort({net::IP::V4(127, 0, 0, 1), P().dns})};
    // The packet connection sits directly on the TCP stream, with no proxy layer between its
    // frames and the server. The constructor has to match the version the server on that port was
    // started with.
    net::PacketConnPtr pc =
        version == 1 ? zantor::protocol::uot::NewConn(*c, req) : zantor::protocol::uot::NewLazyConn(*c, req);
    askDns(pc, P().dns);
    askDns(pc, P().dns);  // a second datagram on the same stream
    pc->Close();
  }
}

// The adapter's UDP over TCP: the Shadowsocks stream (method none, so the
// test server can read it) names the version's placeholder destination and
// then carries the frames.
TEST_F(ShadowsocksTest, AdapterCarriesUdpOverTcp) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto p = parse(
        ssProxy(version == 1 ? P().ssUot1 : P().ssUot2, "none", "",
                ",\"udp\":true,\"udp-over-tcp\":true,\"udp-over-tcp-version\":" + std::to_string(version)));
    ASSERT_TRUE(p);
    // The udp-over-tcp option has to reach the adapter; without this check a plain UDP relay might
    // be what the later lines exercise.
    EXPECT_TRUE(p->SupportUOT());
    Metadata m = udpTo(P().dns);
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
    auto pc = p->ListenPacketContext(ctx, m);
    cancel();
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    askDns(*pc, P().dns);
    // A second question on the same stream fails if either side lost its place in the framing
    // after the first.
    askDns(*pc, P().dns);
    (*pc)->Close();
  }
}

// The engine's own cipher stack against ss-server: the caller writes the
// SOCKS address itself, over the stream and in each datagram.
TEST_F(ShadowsocksTest, EngineCipherStackTalksToSsServer) {
  namespace core = zantor::transport::shadowsocks::core;
  // Two AEAD methods and two stream ciphers, all of them keys of the ss map, so each has a running
  // server.
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "chacha20"}) {
    SCOPED_TRACE(method);
    auto cipher = core::PickCipher(method, {}, "testpass");
    ASSERT_TRUE(cipher.ok());
    auto server = *net::AddrPort::Parse("127.0.0.1:" + std::to_string(P().ss[method]));
    auto tcp = net::DialTcp(zantor::runtime::Background(), server);
    ASSERT_TRUE(tcp.ok());
    auto c = (*cipher)->StreamConn(*tcp);
    // The address is type 1 for IPv4, four address bytes and the port with its high byte first:
    // port 8080 gives 1f 90. The explicit length 5 is needed because the literal holds zero bytes,
    // where a plain C string would stop after two. HTTP/1.0 lets the origin end the reply by
    // closing, which the read loop waits for.
    std::string req = std::string("\x01\x7f\x00\x00\x01", 5) + char(P().originHttp >> 8) +
                      char(P().originHttp & 0xff) + "GET /engine HTTP/1.0\r\nHost: x\r\n\r\n";
    ASSERT_FALSE(c->Write(zantor::runtime::AsBytes(req)).err);
    c->SetReadDeadline(zantor::runtime::DeadlineAfter(5s));
    std::string got;
    uint8_t buf[1000];
    for (;;) {
      auto r = c->Read(buf);
      if (r.err) {
        // Only the end of the stream may finish the loop; an expired deadline fails here.
        EXPECT_TRUE(zantor::runtime::Is(r.err, zantor::runtime::ErrEOF)) << r.err.Text();
        break;
      }
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
    EXPECT_NE(got.find("/engine"), std::string::npos) << got;
    c->Close();

    auto sock = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(sock.ok());
    auto pc = (*cipher)->PacketConn(*sock);
    // A 19-byte DNS query: ID 0x4321, recursion desired, one question, then the name x with type A
    // and class IN.
    const uint8_t query[] = {0x43, 0x21, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};
    // The same 7-byte address form precedes the query, making 26 bytes. For port 5353 the last two
    // are 0x14 and 0xe9; the cast to uint8_t keeps the low byte.
    std::vector<uint8_t> dgram = {1, 127, 0, 0, 1, uint8_t(P().dns >> 8), uint8_t(P().dns)};
    dgram.insert(dgram.end(), std::begin(query), std::end(query));
    // The datagram is sent to ss-server; the DNS responder's address travels only inside it.
    ASSERT_FALSE(pc->WriteTo(dgram, net::Addr::Udp(server)).err);
    pc->SetReadDeadline(zantor::runtime::DeadlineAfter(5s));
    uint8_t in[2048];
    auto r = pc->ReadFrom(in);
    ASSERT_FALSE(r.err) << r.err.Text();
    // Seven address bytes plus the 12-byte DNS header, which keeps the indexes below and r.n - 4
    // within the data received.
    ASSERT_GE(r.n, 7u + 12);
    EXPECT_EQ(in[0], 1);     // the source, in the caller's address form
    EXPECT_EQ(in[7], 0x43);  // then the answer
    EXPECT_EQ(in[8], 0x21);
    // The address is read from the last four bytes, which holds as long as the A record ends the
    // answer.
    EXPECT_EQ(net::IP::FromBytes(std::span<const uint8_t>(in + r.n - 4, 4)).String(), "192.0.2.10");
    pc->Close();
  }
}

}  // namespace

// Each flag is paired with the global it fills; a new helper program needs an entry here and a
// global at the top.
int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOrigin},
                             {"--dns=", &gDns},
                             {"--uot=", &gUot},
                             {"--ss-aead-server=", &gSsAead}});
}
