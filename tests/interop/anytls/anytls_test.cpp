// End-to-end proof of the AnyTLS adapter against the Go AnyTLS server of
// tests/peers (written from the wire description on Go's crypto/tls): the
// binary fetches over standard TLS and a ClientHello preset, http and
// https, by IP and by name; through the adapter, the server's log shows the
// padding of the first packets, the reuse of an idle session as stream 2,
// a scheme update announced by the next session, UDP over TCP version 2
// carrying a DNS question with the destination's IP, and the fault modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "adapter/parser.h"
#include "dns_question.h"
#include "inprocess.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/wait.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer, gXhttp;
const std::string kPassword = "anytls-interop-password";
// A scheme the server hands out: preface padding 5, packet 1 of 50..59.
const std::string kServerScheme = "stop=3\\n0=5-5\\n1=50-60";

struct Peers : pp::SuitePeers {
  std::map<std::string, uint16_t> port;
  std::map<std::string, std::string> log;

  void server(const std::string& name, std::vector<std::string> extra = {}) {
    uint16_t p = pp::FreePort();
    port[name] = p;
    log[name] = dir.File(name + ".log");
    std::vector<std::string> argv = {gPeer,        "-listen", "127.0.0.1:" + std::to_string(p), "-password",
                                     kPassword,    "-cert",   pki.cert,                         "-key",
                                     pki.key,      "-log",    log[name]};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, p);
  }

  void Start() {
    StartOrigin(gOrigin);
    // The adapter's own dials in this process trust the throwaway CA too.
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    server("plain");
    server("sizes");
    server("reuse");
    server("scheme", {"-scheme", kServerScheme});
    server("big-scheme", {"-scheme", "stop=8\\n1=70000-70000"});
    server("synack-fail", {"-synack-fail", "x"});
    server("no-synack", {"-no-synack"});
    server("alert", {"-alert", "go away"});
    server("server-syn", {"-server-syn"});
    server("heart", {"-heart"});
    server("cmd11", {"-cmd11"});
    server("udp");
    // The xhttp network: the XHTTP test server relays each tunnel to the
    // AnyTLS server's plain port (no TLS there: the tunnel brings its own).
    uint16_t plain = pp::FreePort();
    server("xhttp-backend", {"-plain", "127.0.0.1:" + std::to_string(plain)});
    if (failure.empty() && !pp::WaitTcp(plain)) failure = "anytlspeer: no plain port";
    port["xhttp"] = pp::FreePort();
    start("xhttp", {"/usr/bin/python3", gXhttp, dir.File("xhttp.log"), "relay:127.0.0.1:" + std::to_string(plain),
                    "/xh/", std::to_string(port["xhttp"]) + ":h2tls:" + pki.cert + ":" + pki.key},
          port["xhttp"]);
    if (failure.empty() && NeedRoot("dnsmasq")) StartExampleDns();
  }
};

Peers* gPeers = nullptr;

std::string readLog(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The sizes the server read on connection n, in order.
std::vector<size_t> readSizes(const std::string& log, int n) {
  std::vector<size_t> out;
  std::regex re("conn " + std::to_string(n) + " read ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoul((*it)[1]));
  }
  return out;
}

class AnyTLSTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  pp::RunResult fetch(const std::string& url, const std::string& proxy) {
    std::string req =
        "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }

  std::string proxyMap(const std::string& name, const std::string& extra = "") {
    return R"({"type":"anytls","name":"a","server":"127.0.0.1","sni":"localhost","password":")" + kPassword +
           R"(","port":)" + std::to_string(P().port[name]) + extra + "}";
  }

  zantor::constant::ProxyPtr parse(const std::string& text) {
    return peers::ParseOrFail(text);
  }

  Metadata toOrigin() {
    Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().originHttp;
    return m;
  }

  // Waits (with a deadline) for the client's own log line starting with
  // prefix, on a subscription to the engine's log.
  static bool clientLogged(const zantor::log::Subscription& sub, std::string_view prefix) {
    zantor::log::Event e;
    auto until = zantor::runtime::DeadlineAfter(20s);
    while (sub->Recv(e, until) == zantor::runtime::ChanStatus::Ok) {
      if (std::string_view(e.Payload).starts_with(prefix)) return true;
    }
    return false;
  }

  // Waits until the server's log holds text.
  ::testing::AssertionResult logHas(const std::string& name, const std::string& text) {
    return net::nettest::Eventually([&] { return readLog(P().log[name]).find(text) != std::string::npos; },
                                    "\"" + text + "\" in the log of " + name);
  }

  // The first line of the server's log that starts with prefix.
  std::string logLine(const std::string& name, const std::string& prefix) {
    logHas(name, prefix);
    std::istringstream in(readLog(P().log[name]));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }

  // One GET through a connection, read to the end of stream.
  static std::string get(const zantor::constant::ConnPtr& c, std::string* err) {
    std::string req = "GET /x HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    if (auto w = c->Write(zantor::runtime::AsBytes(req)); w.err) {
      *err = w.err.Text();
      return "";
    }
    c->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    std::string got;
    uint8_t buf[4096];
    for (;;) {
      auto r = c->Read(buf);
      if (r.err) {
        *err = r.err.Text();
        return got;
      }
      got.append(buf, buf + r.n);
    }
  }
};

TEST_F(AnyTLSTest, FetchesOverTLSAndAPreset) {
  for (const std::string extra : {std::string(""), std::string(R"(,"client-fingerprint":"chrome")"),
                                  std::string(R"(,"client-fingerprint":"firefox")")}) {
    for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/anytls";
        auto r = fetch(url, proxyMap("plain", extra));
        EXPECT_EQ(r.exitCode, 0) << extra << " " << url;
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << extra << " " << url << ": " << r.out;
        EXPECT_NE(r.out.find("/anytls"), std::string::npos) << extra << " " << url << ": " << r.out;
      }
    }
  }
  // A wrong password: the server closes the connection; a clear failure.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                 R"({"type":"anytls","name":"a","server":"127.0.0.1","sni":"localhost","password":"wrong","port":)" +
                     std::to_string(P().port["plain"]) + "}");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
}

// The first packets as the server reads them (one TLS record per write):
// the 64-byte preface, packet 1 of 100..399 (SETTINGS+SYN+PSH), packets 2
// to 7 by the default scheme, packet 8 unpadded.
TEST_F(AnyTLSTest, FirstPacketsFollowTheDefaultScheme) {
  auto p = parse(proxyMap("sizes"));
  ASSERT_TRUE(p);
  Metadata m = toOrigin();
  auto c = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const std::string twenty(20, 'w');  // a 27-byte PSH frame each
  for (int i = 0; i < 8; i++) ASSERT_FALSE((*c)->Write(zantor::runtime::AsBytes(twenty)).err);
  std::vector<size_t> sizes;
  EXPECT_TRUE(net::nettest::Eventually(
      [&] {
        sizes = readSizes(readLog(P().log["sizes"]), 1);
        return sizes.size() >= 11;
      },
      "eleven packets in the server's log"));
  ASSERT_EQ(sizes.size(), 11u) << readLog(P().log["sizes"]);
  EXPECT_EQ(sizes[0], 64u);  // hash, 0x00 0x1E, 30 zero bytes
  // Packet 1 is padded to its drawn size of 100..399 by a WASTE frame, which
  // takes 7 bytes of its own: a draw within 7 bytes of the data leaves no
  // room for one, and the packet leaves as it is (its data is over 92 bytes).
  if (sizes[1] < 100u) {
    EXPECT_GE(sizes[1], 93u);
  } else {
    EXPECT_LT(sizes[1], 400u);
  }
  EXPECT_GE(sizes[2], 400u);  // packet 2: padded to 400..499, ends at the check mark
  EXPECT_LT(sizes[2], 500u);
  EXPECT_EQ(sizes[3], 9u);  // packet 3: 9 bytes, then the rest padded to 500..999
  for (int i = 4; i < 9; i++) {  // packet 3's second record and packets 4 to 7
    EXPECT_GE(sizes[i], 500u) << i;
    EXPECT_LT(sizes[i], 1000u) << i;
  }
  EXPECT_EQ(sizes[9], 27u);  // packets 8 and 9: the frame alone
  EXPECT_EQ(sizes[10], 27u);
  (*c)->Close();
}

TEST_F(AnyTLSTest, SecondDialReusesTheIdleSession) {
  auto p = parse(proxyMap("reuse"));
  ASSERT_TRUE(p);
  for (int i = 0; i < 2; i++) {
    Metadata m = toOrigin();
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::string err;
    EXPECT_NE(get(*c, &err).find("200"), std::string::npos) << err;
    (*c)->Close();
  }
  EXPECT_TRUE(logHas("reuse", "conn 1 stream 2 dest 127.0.0.1:"));
  EXPECT_EQ(readLog(P().log["reuse"]).find("conn 2 "), std::string::npos);
}

TEST_F(AnyTLSTest, SchemeUpdates) {
  // The server's scheme replaces the default; the next session announces
  // its MD5 and pads its preface by it. The client's log tells when it has
  // taken in (or refused) an update.
  auto sub = zantor::log::Subscribe();
  ASSERT_TRUE(sub);
  struct unsubscribe {
    zantor::log::Subscription s;
    ~unsubscribe() { zantor::log::Unsubscribe(s); }
  } unsub{*sub};
  auto p = parse(proxyMap("scheme"));
  ASSERT_TRUE(p);
  Metadata m = toOrigin();
  auto first = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE((*first)->Write(zantor::runtime::AsBytes("x")).err);
  ASSERT_TRUE(logHas("scheme", "conn 1 settings"));
  EXPECT_TRUE(logHas("scheme", "padding-md5=75cff2ad89aadf5e257059ee571ebe11"));
  ASSERT_TRUE(clientLogged(*sub, "[Update padding succeed]"));
  Metadata m2 = toOrigin();
  auto second = p->DialContext(zantor::runtime::Background(), m2);  // the first is busy
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(logHas("scheme", "conn 2 preface padding 5"));
  EXPECT_NE(logLine("scheme", "conn 2 settings").find("padding-md5=f6a04b83c0678ea31ed7d392cfbad650"), std::string::npos);  // its MD5

  // A scheme asking for records above 65,528 bytes is refused: the next
  // session still announces the default.
  auto q = parse(proxyMap("big-scheme"));
  ASSERT_TRUE(q);
  Metadata m3 = toOrigin();
  auto a = q->DialContext(zantor::runtime::Background(), m3);
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE((*a)->Write(zantor::runtime::AsBytes("x")).err);
  ASSERT_TRUE(logHas("big-scheme", "conn 1 settings"));
  ASSERT_TRUE(clientLogged(*sub, "[Update padding failed]"));
  Metadata m4 = toOrigin();
  auto b = q->DialContext(zantor::runtime::Background(), m4);  // a is busy
  ASSERT_TRUE(b.ok());
  EXPECT_NE(logLine("big-scheme", "conn 2 settings").find("padding-md5=75cff2ad89aadf5e257059ee571ebe11"),
            std::string::npos)
      << readLog(P().log["big-scheme"]);
  EXPECT_TRUE(logHas("big-scheme", "conn 2 preface padding 30"));
  (*a)->Close();
  (*b)->Close();
  (*first)->Close();
  (*second)->Close();
}

TEST_F(AnyTLSTest, FaultModes) {
  std::string err;
  {  // SYNACK with a text fails the stream with "remote: x".
    auto p = parse(proxyMap("synack-fail"));
    Metadata m = toOrigin();
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok());
    get(*c, &err);
    EXPECT_EQ(err, "remote: x");
  }
  {  // No SYNACK: stream 2 of a version 2 session ends the session after 3 s.
    auto p = parse(proxyMap("no-synack"));
    Metadata m = toOrigin();
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok());
    EXPECT_NE(get(*c, &err).find("200"), std::string::npos) << err;
    (*c)->Close();
    Metadata m2 = toOrigin();
    auto d = p->DialContext(zantor::runtime::Background(), m2);
    ASSERT_TRUE(d.ok());
    uint8_t buf[16];
    (*d)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
    auto r = (*d)->Read(buf);  // nothing was asked: only the session's end
    EXPECT_EQ(r.err.Text(), "use of closed network connection");
  }
  {  // ALERT ends the session.
    auto p = parse(proxyMap("alert"));
    Metadata m = toOrigin();
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok());
    get(*c, &err);
    EXPECT_EQ(err, "use of closed network connection");
  }
  // A server SYN is refused with FIN; HEART_REQUEST is answered with id 9;
  // command 11 carries no payload. Fetches go on through each.
  for (const char* name : {"server-syn", "heart", "cmd11"}) {
    auto p = parse(proxyMap(name));
    Metadata m = toOrigin();
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok()) << name;
    EXPECT_NE(get(*c, &err).find("200"), std::string::npos) << name << ": " << err;
  }
  EXPECT_TRUE(logHas("server-syn", "fin 77"));
  EXPECT_TRUE(logHas("heart", "heart response 9"));
}

TEST_F(AnyTLSTest, FetchesOverXHTTP) {
  for (const char* mode : {"packet-up", "stream-one", "stream-up"}) {
    auto proxy = proxyMap("xhttp", std::string(R"(,"network":"xhttp","xhttp-opts":{"path":"/xh","mode":")") + mode +
                                       R"("})");
    for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/over-xhttp";
      auto r = fetch(url, proxy);
      EXPECT_EQ(r.exitCode, 0) << mode << " " << url;
      EXPECT_NE(r.out.find("/over-xhttp"), std::string::npos) << mode << " " << url << ": " << r.out;
    }
  }
  // The preface reached the plain port as it was written (the server
  // parsed hash and length there): no TLS inside the tunnel.
  EXPECT_TRUE(logHas("xhttp-backend", "conn 1 preface padding 30"));
}

TEST_F(AnyTLSTest, UdpOverTcpCarriesTheIP) {
  auto p = parse(proxyMap("udp", R"(,"udp":true)"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SupportUDP());
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.Host = "localhost";  // with its IP known: the request names the IP
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = P().dns;
  auto pc = p->ListenPacketContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**pc, P().dns));
  EXPECT_TRUE(logHas("udp", "dest sp.v2.udp-over-tcp.arpa:0"));
  EXPECT_TRUE(logHas("udp", "uot dest 127.0.0.1:" + std::to_string(P().dns)));
  (*pc)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}, {"--xhttp-server=", &gXhttp}});
}
