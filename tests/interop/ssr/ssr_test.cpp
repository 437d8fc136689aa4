// End-to-end proof of the ShadowsocksR adapter: with the plain obfuscation
// and the origin protocol the binary fetches through ss-server with the
// stream ciphers, to http and https origins by IP and by host name, and a
// DNS question goes through the server's UDP relay; every obfuscation with
// every protocol runs against the small server in tests/peers, over TCP
// and UDP, with the cipher key as user key and with a user parameter.
// Everything listens on 127.0.0.1, on free ports.
#include <gtest/gtest.h>


#include "adapter/parser.h"
#include "dns_question.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "proxy_peers.h"
#include "runtime/context.h"
#include "transport/ssr/tools/tools.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gDns, gSsr;

const char* const kObfs[] = {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth"};
const char* const kProtocols[] = {"origin",       "auth_sha1_v4", "auth_aes128_md5",
                                  "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

// One test server: its cipher, password and protocol parameter, and the
// port of each obfuscation and protocol pair.
struct SsrServer {
  std::string cipher, password, param;
  std::map<std::pair<std::string, std::string>, uint16_t> ports;
};

const char* const kCiphers[] = {"aes-256-cfb", "chacha20-ietf", "rc4-md5"};

struct Peers : pp::SuitePeers {
  std::map<std::string, uint16_t> ss;  // cipher -> ss-server port
  std::vector<SsrServer> ssr;

  void Start() {
    StartOrigin(gOrigin);
    dns = pp::FreePort(true);
    start("dns", {"/usr/bin/python3", gDns, std::to_string(dns)}, dns, true);
    for (const char* c : kCiphers) {
      uint16_t port = pp::FreePort();
      ss[c] = port;
      start(std::string("ss-") + c,
            {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "ssrpass", "-m", c, "-u"}, port);
    }
    ssr = {{"aes-256-cfb", "tablepass", "", {}}, {"none", "nonepass", "12:user-secret", {}}};
    for (size_t i = 0; i < ssr.size(); ++i) {
      SsrServer& s = ssr[i];
      std::vector<std::string> argv = {"/usr/bin/python3", gSsr, s.cipher, s.password, s.param};
      uint16_t last = 0;
      for (const char* o : kObfs) {
        for (const char* p : kProtocols) {
          uint16_t port = pp::FreePort();
          s.ports[{o, p}] = port;
          argv.push_back(std::to_string(port) + ":" + o + ":" + p);
          last = port;
        }
      }
      start("ssr-server-" + std::to_string(i), argv, last);
      for (const auto& [k, port] : s.ports)
        if (failure.empty() && !pp::WaitTcp(port)) failure = "ssr server did not open " + std::to_string(port);
    }
  }
};

Peers* gPeers = nullptr;

class SsrTest : public peers::PeersTest<Peers, &gPeers> {
 protected:

  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000) {
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":" +
                      std::to_string(timeoutMs) + ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }
  // The table's fetches for every pair, random_head rows or the others.
  void tableRows(bool randomHead);
};

std::string ssrProxy(uint16_t port, const std::string& cipher, const std::string& password = "ssrpass",
                     const std::string& extra = "") {
  return "{\"type\":\"ssr\",\"name\":\"r\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"cipher\":\"" + cipher + "\",\"password\":\"" + password +
         "\",\"obfs\":\"plain\",\"protocol\":\"origin\"" + extra + "}";
}

TEST_F(SsrTest, FetchesThroughSsServer) {
  for (const auto& [cipher, port] : P().ss) {
    std::string proxy = ssrProxy(port, cipher);
    for (const auto& [scheme, oport] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(oport) + "/ssr-" + cipher;
        auto r = fetch(url, proxy);
        EXPECT_EQ(r.exitCode, 0) << cipher << " " << url;
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << cipher << " " << url << ": " << r.out;
        EXPECT_NE(r.out.find(std::string("/ssr-") + cipher), std::string::npos) << url << ": " << r.out;
      }
    }
  }
}

std::string tableProxy(const SsrServer& s, const std::string& obfs, const std::string& protocol, uint16_t port,
                       const std::string& extra = "") {
  return "{\"type\":\"ssr\",\"name\":\"r\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"cipher\":\"" + s.cipher + "\",\"password\":\"" + s.password + "\",\"obfs\":\"" + obfs +
         "\",\"protocol\":\"" + protocol + "\",\"protocol-param\":\"" + s.param + "\"" + extra + "}";
}

void SsrTest::tableRows(bool randomHead) {
  for (const SsrServer& s : P().ssr) {
    for (const auto& [key, port] : s.ports) {
      const auto& [obfs, protocol] = key;
      if ((obfs == "random_head") != randomHead) continue;
      std::string name = s.cipher + "-" + obfs + "-" + protocol;
      std::string url = "http://127.0.0.1:" + std::to_string(P().originHttp) + "/ssr-" + name;
      auto r = fetch(url, tableProxy(s, obfs, protocol, port));
      EXPECT_EQ(r.exitCode, 0) << name;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << ": " << r.out;
      EXPECT_NE(r.out.find("/ssr-" + name), std::string::npos) << name << ": " << r.out;

      std::string origin = "http://127.0.0.1:" + std::to_string(P().originHttp);
      std::string req = "{\"url\":\"https://localhost:" + std::to_string(P().originHttps) +
                        "/up\",\"method\":\"POST\",\"body\":\"" + std::string(40000, 'u') +
                        "\",\"timeoutMs\":10000,\"proxy\":" + tableProxy(s, obfs, protocol, port) + "}";
      auto up = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
      EXPECT_NE(up.out.find("\\\"received\\\": 40000"), std::string::npos) << name << ": " << up.out.substr(0, 300);
      auto down = fetch(origin + "/big?n=60000", tableProxy(s, obfs, protocol, port));
      EXPECT_NE(down.out.find(std::string(60000, 'x')), std::string::npos) << name << ": " << down.out.substr(0, 300);
    }
  }
}

// Every obfuscation with every protocol; a 40000-byte upload and a
// 60000-byte download cross many packs and records in each direction.
TEST_F(SsrTest, FetchesThroughEveryObfuscationAndProtocol) {
  tableRows(false);
  for (const SsrServer& s : P().ssr) {
    // https through one pair per protocol, with the TLS-looking obfuscation.
    for (const char* protocol : kProtocols) {
      std::string name = s.cipher + "-tls-" + protocol;
      auto r = fetch("https://localhost:" + std::to_string(P().originHttps) + "/ssr-" + name,
                     tableProxy(s, "tls1.2_ticket_auth", protocol, s.ports.at({"tls1.2_ticket_auth", protocol})));
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << ": " << r.out;
    }
  }
}

TEST_F(SsrTest, FetchesThroughRandomHead) { tableRows(true); }

// A random head whose CRC trailer ends in zero bytes also passes the CRC
// check without them (the register is already zero), so a server that
// takes the shortest passing prefix hands those bytes on as data. One head
// in 256 is like that; this one, written by hand, always is. Cipher none
// and origin: what follows the exchange of heads is the address and the
// request in clear.
TEST_F(SsrTest, RandomHeadWhoseTrailerEndsInZeroBytes) {
  const SsrServer& s = P().ssr[1];
  ASSERT_EQ(s.cipher, "none");
  for (int zeros : {1, 2}) {
    std::vector<uint8_t> head;
    for (uint32_t seed = 1;; ++seed) {
      head.assign(24, 0);
      for (size_t i = 0; i < head.size(); ++i) head[i] = uint8_t((seed * 2654435761u) >> (8 * (i % 4))) ^ uint8_t(i);
      uint32_t crc = 0xFFFFFFFFu - zantor::transport::ssr::tools::Crc32(head);
      if ((crc >> (32 - 8 * zeros)) != 0) continue;
      for (int i = 0; i < 4; ++i) head.push_back(uint8_t(crc >> (8 * i)));
      break;
    }
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 10s);
    auto c = net::DialTcp(ctx, {net::IP::V4(127, 0, 0, 1), s.ports.at({"random_head", "origin"})});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    (*c)->SetDeadline(zantor::runtime::DeadlineAfter(10s));
    ASSERT_FALSE((*c)->Write(head).err);
    uint8_t block[4096];
    auto r = (*c)->Read(block);  // the server's block: nothing else comes before our data
    ASSERT_FALSE(r.err) << r.err.Text();
    std::vector<uint8_t> out = {1, 127, 0, 0, 1, uint8_t(P().originHttp >> 8), uint8_t(P().originHttp)};
    std::string req = "GET /zero-trailer HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    out.insert(out.end(), req.begin(), req.end());
    ASSERT_FALSE((*c)->Write(out).err);
    std::string answer;
    for (;;) {
      auto n = (*c)->Read(block);
      answer.append(reinterpret_cast<char*>(block), n.n);
      if (n.err) break;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.")) << zeros << ": " << answer.substr(0, 100);
    EXPECT_NE(answer.find("/zero-trailer"), std::string::npos) << zeros << ": " << answer.substr(0, 300);
    (*c)->Close();
    cancel();
  }
}

TEST_F(SsrTest, WrongPasswordIsANetworkFailure) {
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                 ssrProxy(P().ss["aes-256-cfb"], "aes-256-cfb", "wrong"), 2000);
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
}

void askDns(const std::string& proxyText, uint16_t dns, const std::string& name) {
  auto v = json::ReadValue(proxyText);
  ASSERT_TRUE(v.ok());
  auto proxy = zantor::adapter::ParseProxy(*v->AsMap());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = dns;
  auto pc = (*proxy)->ListenPacketContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  SCOPED_TRACE(name);
  ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**pc, dns));
  (*pc)->Close();
}

TEST_F(SsrTest, DnsThroughEveryProtocol) {
  for (const SsrServer& s : P().ssr) {
    for (const char* protocol : kProtocols) {
      askDns(tableProxy(s, "plain", protocol, s.ports.at({"plain", protocol}), ",\"udp\":true"), P().dns,
             s.cipher + "-" + protocol);
    }
  }
}

TEST_F(SsrTest, DnsThroughTheUdpRelay) {
  for (const auto& [cipher, port] : P().ss) {
    auto v = json::ReadValue(ssrProxy(port, cipher, "ssrpass", ",\"udp\":true"));
    ASSERT_TRUE(v.ok());
    auto proxy = zantor::adapter::ParseProxy(*v->AsMap());
    ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
    Metadata m;
    m.NetWork = zantor::constant::NetWork::UDP;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().dns;
    auto pc = (*proxy)->ListenPacketContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    SCOPED_TRACE(cipher);
    ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**pc, P().dns));
    (*pc)->Close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOrigin},
                             {"--dns=", &gDns},
                             {"--ssr=", &gSsr}});
}
