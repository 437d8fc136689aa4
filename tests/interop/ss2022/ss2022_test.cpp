// End-to-end proof of the Shadowsocks 2022 methods against the test server
// in tests/peers (BLAKE3 from b3sum, the ciphers from python3-cryptography
// and python3-nacl): the binary fetches through it with one key and with a
// three-key identity list, for AES and ChaCha methods, to http and https
// origins by IP and by name; the server's log shows the split of a large
// first write and the packet sizes; datagrams come back through the
// adapter, a replayed answer is refused, a server session change is
// followed once a minute; a server clock 35 s off fails, 25 s off works.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "adapter/parser.h"
#include "interop.h"
#include "log/log.h"
#include "platform/encoding/base64.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/shadowsocks/cipher/cipher.h"
#include "protocol/shadowsocks/shadowaead_2022/shadowaead_2022.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
namespace ss = zantor::protocol::shadowsocks;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gServer;

std::string key(size_t n, uint8_t seed) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; i++) k[i] = uint8_t(seed * 53 + i * 7);
  return zantor::platform::encoding::StdBase64.Encode(k);
}

std::string password(const std::string& method, int keys) {
  size_t n = method.find("128") != std::string::npos ? 16 : 32;
  std::string pw;
  for (int i = 0; i < keys; i++) pw += (i ? ":" : "") + key(n, uint8_t(i + 1));
  return pw;
}

struct Server {
  std::string name, method;
  int keys;
  std::vector<std::string> opts;
  uint16_t port = 0;
  size_t daemon = 0;
};

struct Peers : pp::SuitePeers {
  std::map<std::string, Server> servers;

  void Start() {
    if (pp::FindProgram("b3sum").empty()) failure = "b3sum not found (install its Debian package)";
    StartOrigin(gOrigin);
    const Server list[] = {
        {"aes-128-gcm", "2022-blake3-aes-128-gcm", 1, {}},
        {"aes-256-gcm", "2022-blake3-aes-256-gcm", 1, {}},
        {"aes-128-ccm", "2022-blake3-aes-128-ccm", 1, {}},
        {"aes-256-ccm", "2022-blake3-aes-256-ccm", 1, {}},
        {"chacha20", "2022-blake3-chacha20-poly1305", 1, {}},
        {"aes-128-gcm-3keys", "2022-blake3-aes-128-gcm", 3, {}},
        {"aes-256-gcm-3keys", "2022-blake3-aes-256-gcm", 3, {}},
        {"skew+35", "2022-blake3-aes-128-gcm", 1, {"--skew=35"}},
        {"skew-35", "2022-blake3-chacha20-poly1305", 1, {"--skew=-35"}},
        {"skew+25", "2022-blake3-aes-128-gcm", 1, {"--skew=25"}},
        {"skew-25", "2022-blake3-chacha20-poly1305", 1, {"--skew=-25"}},
        {"replay-aes", "2022-blake3-aes-256-gcm", 3, {"--udp=replay"}},
        {"replay-chacha", "2022-blake3-chacha20-poly1305", 1, {"--udp=replay"}},
        {"switch-aes", "2022-blake3-aes-128-gcm", 3, {"--udp=switch"}},
        {"switch-chacha", "2022-blake3-chacha20-poly1305", 1, {"--udp=switch"}},
    };
    for (Server s : list) {
      s.port = pp::FreePort();
      std::vector<std::string> argv{"/usr/bin/python3", gServer, std::to_string(s.port), s.method,
                                    password(s.method, s.keys)};
      argv.insert(argv.end(), s.opts.begin(), s.opts.end());
      start("ss2022-" + s.name, argv, s.port);
      s.daemon = daemons.size() - 1;
      servers[s.name] = s;
    }
  }
};

Peers* gPeers = nullptr;

class Ss2022Test : public peers::PeersTest<Peers, &gPeers> {
 protected:

  std::string proxy(const std::string& server) {
    const Server& s = P().servers.at(server);
    return "{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(s.port) +
           ",\"cipher\":\"" + s.method + "\",\"password\":\"" + password(s.method, s.keys) + "\",\"udp\":true}";
  }

  pp::RunResult fetch(const std::string& url, const std::string& server) {
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" +
                      proxy(server) + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }

  std::string log(const std::string& server) { return P().daemons[P().servers.at(server).daemon]->Log(); }

  ss::MethodPtr method(const std::string& server) {
    const Server& s = P().servers.at(server);
    ss::MethodOptions o;
    o.Password = password(s.method, s.keys);
    auto m = ss::cipher::CreateMethod(s.method, o);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : nullptr;
  }
};

TEST_F(Ss2022Test, FetchesWithOneKeyAndWithIdentityHeaders) {
  for (const char* server :
       {"aes-128-gcm", "aes-256-gcm", "aes-128-ccm", "aes-256-ccm", "chacha20", "aes-128-gcm-3keys",
        "aes-256-gcm-3keys"}) {
    for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/ss2022-" + server;
        auto r = fetch(url, server);
        EXPECT_EQ(r.exitCode, 0) << server << " " << url;
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << server << " " << url << ": " << r.out;
        EXPECT_NE(r.out.find(std::string("/ss2022-") + server), std::string::npos) << r.out;
      }
    }
  }
}

// Timestamps count whole seconds, and the server's answer reaches the check
// some time after it was stamped: the cases keep 5 s from the 30 s bound,
// which the unit tests hold to the second.
TEST_F(Ss2022Test, ServerClockOffByMoreThan30sFails) {
  struct Case {
    const char* server;
    bool ok;
  } cases[] = {{"skew+25", true}, {"skew-25", true}, {"skew+35", false}, {"skew-35", false}};
  for (const auto& c : cases) {
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/clock", c.server);
    if (c.ok) {
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << c.server << ": " << r.out;
    } else {
      EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << c.server << ": " << r.out;
      // The answer's text is generic; the method itself says why.
      auto m = method(c.server);
      ASSERT_TRUE(m);
      auto tcp = net::DialTcp(zantor::runtime::Background(),
                              *net::AddrPort::Parse("127.0.0.1:" + std::to_string(P().servers[c.server].port)));
      ASSERT_TRUE(tcp.ok());
      auto conn = m->DialEarlyConn(*tcp, zantor::platform::socksaddr::Destination::FromAddrPort(
                                             {net::IP::V4(127, 0, 0, 1), P().originHttp}));
      ASSERT_FALSE(conn->Write(zantor::runtime::AsBytes("GET / HTTP/1.0\r\n\r\n")).err);
      conn->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
      uint8_t buf[64];
      auto rd = conn->Read(buf);
      ASSERT_TRUE(rd.err) << c.server;
      EXPECT_TRUE(zantor::runtime::Is(rd.err, ss::shadowaead_2022::ErrBadTimestamp)) << rd.err.Text();
      EXPECT_TRUE(std::regex_search(rd.err.Text(), std::regex("diff 3[1-9]s$"))) << rd.err.Text();
      conn->Close();
    }
  }
}

// One write of 40000 bytes (a POST with its body) leaves as 32700 bytes in
// the request and 7300 in the next chunk; the origin receives all of it.
TEST_F(Ss2022Test, LargeFirstWriteIsSplitAt32700) {
  auto m = method("aes-128-gcm");
  ASSERT_TRUE(m);
  auto tcp = net::DialTcp(zantor::runtime::Background(),
                          *net::AddrPort::Parse("127.0.0.1:" + std::to_string(P().servers["aes-128-gcm"].port)));
  ASSERT_TRUE(tcp.ok());
  auto c = m->DialEarlyConn(*tcp, zantor::platform::socksaddr::Destination::FromAddrPort(
                                      {net::IP::V4(127, 0, 0, 1), P().originHttp}));
  std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ";
  size_t body = 40000 - head.size() - 9;  // 5 digits and two line ends
  std::string req = head + std::to_string(body) + "\r\n\r\n" + std::string(body, 'b');
  ASSERT_EQ(req.size(), 40000u);
  ASSERT_EQ(c->Write(zantor::runtime::AsBytes(req)).n, 40000u);
  c->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  std::string got;
  char buf[4096];
  for (;;) {
    auto r = c->Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    got.append(buf, r.n);
    if (r.err) break;
  }
  EXPECT_NE(got.find("{\"received\": " + std::to_string(body) + "}"), std::string::npos) << got;
  c->Close();
  EXPECT_NE(log("aes-128-gcm").find("initial 32700\nchunk 7300\n"), std::string::npos) << log("aes-128-gcm");
}

// A UDP echo on 127.0.0.1, answering each datagram with the same bytes.
struct Echo {
  std::shared_ptr<net::UdpConn> sock = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  std::thread t{[s = sock] {
    uint8_t b[65536];
    for (;;) {
      auto r = s->ReadFrom(b);
      if (r.err) return;
      s->WriteTo(std::span(b, r.n), r.addr);
    }
  }};
  net::Addr addr = sock->LocalAddr();
  ~Echo() {
    sock->Close();
    t.join();
  }
};

Metadata udpTo(const net::Addr& a) {
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = a.addrPort.ip;
  m.DstPort = a.addrPort.port;
  return m;
}

net::PacketConnPtr listen(const std::string& proxyText, const net::Addr& to) {
  auto v = json::ReadValue(proxyText);
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return nullptr;
  Metadata m = udpTo(to);
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
  auto pc = (*p)->ListenPacketContext(ctx, m);
  cancel();
  EXPECT_TRUE(pc.ok()) << pc.error().Text();
  return pc.ok() ? *pc : nullptr;
}

// Sends payload and reads one answer (or the error reading it gives).
zantor::runtime::Error roundTrip(const net::PacketConnPtr& pc, const net::Addr& to, const std::string& payload,
                                 bool send = true) {
  if (send) {
    auto w = pc->WriteTo(zantor::runtime::AsBytes(payload), to);
    if (w.err) return w.err;
  }
  pc->SetReadDeadline(zantor::runtime::DeadlineAfter(5s));
  uint8_t buf[2048];
  auto r = pc->ReadFrom(buf);
  if (r.err) return r.err;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), payload);
  EXPECT_EQ(r.addr.String(), to.String());
  return {};
}

// 100 bytes to an IPv4 destination: 150 bytes on the wire with an AES
// method and one key, 174 with ChaCha, 32 more with two identity headers.
TEST_F(Ss2022Test, DatagramsThroughTheAdapter) {
  Echo echo;
  struct Case {
    const char* server;
    const char* size;
  } cases[] = {{"aes-128-gcm", "udp 150\n"}, {"chacha20", "udp 174\n"}, {"aes-256-gcm-3keys", "udp 182\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto pc = listen(proxy(c.server), echo.addr);
    ASSERT_TRUE(pc);
    for (int i = 0; i < 3; i++) EXPECT_FALSE(roundTrip(pc, echo.addr, std::string(100, char('a' + i))));
    pc->Close();
    EXPECT_NE(log(c.server).find(c.size), std::string::npos) << log(c.server);
  }
}

TEST_F(Ss2022Test, ReplayedAnswerIsRefused) {
  Echo echo;
  for (const char* server : {"replay-aes", "replay-chacha"}) {
    SCOPED_TRACE(server);
    auto pc = listen(proxy(server), echo.addr);
    ASSERT_TRUE(pc);
    EXPECT_FALSE(roundTrip(pc, echo.addr, "once"));
    auto e = roundTrip(pc, echo.addr, "once", false);  // the same packet again
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "packet id not unique");
    pc->Close();
  }
}

// The server answers each datagram from a new session: the first change is
// followed, a second within the minute is refused.
TEST_F(Ss2022Test, ServerSessionSwitch) {
  Echo echo;
  for (const char* server : {"switch-aes", "switch-chacha"}) {
    SCOPED_TRACE(server);
    auto pc = listen(proxy(server), echo.addr);
    ASSERT_TRUE(pc);
    EXPECT_FALSE(roundTrip(pc, echo.addr, "first"));
    EXPECT_FALSE(roundTrip(pc, echo.addr, "second"));
    auto e = roundTrip(pc, echo.addr, "third");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "server session changed more than once during the last minute");
    pc->Close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOrigin},
                             {"--server=", &gServer}});
}
