// End-to-end proof of VLESS encryption: the binary and the adapter fetch
// through a test server whose ML-KEM-768, X25519, BLAKE3 and AEADs are the
// independent @noble packages. Full handshakes with one key and with a
// relay chain, resumption with the hello in front of the first record, a
// ticket the server no longer knows, the header mask, both ciphers.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "adapter/outbound/vless.h"
#include "adapter/parser.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOriginScript, gServer, gOracles;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kX25519A = "x25519:" + std::string(64, '1');
const std::string kMlkemB = "mlkem:" + std::string(128, '2');
const std::string kMlkemC = "mlkem:" + std::string(128, '3');

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One encryption server: its keys as the client configures them, its log.
struct Server {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string log, keys;
  uint16_t port = 0;
  pp::DaemonPtr daemon;
};

struct Peers : pp::SuitePeers {
  std::map<std::string, Server> servers;

  void start(Server& s) {
    s.daemon = std::make_unique<pp::Daemon>(s.argv, s.log + ".out", s.env);
    if (!pp::WaitTcp(s.port)) failure = "encryption server did not start: " + s.daemon->Log();
  }

  void add(const std::string& name, const std::string& xorMode, int lifetime, std::vector<std::string> keys,
           std::map<std::string, std::string> env = {}) {
    Server s;
    s.env = std::move(env);
    s.port = pp::FreePort();
    s.log = dir.File(name + ".log");
    std::string keysFile = dir.File(name + ".keys");
    s.argv = {pp::FindProgram("node"), gServer, std::to_string(s.port), kUUID, xorMode, std::to_string(lifetime),
              s.log, keysFile};
    s.argv.insert(s.argv.end(), keys.begin(), keys.end());
    start(s);
    s.keys = readFile(keysFile);
    servers[name] = std::move(s);
  }

  void Start() {
    if (!std::filesystem::exists(std::filesystem::path(gOracles) / "node_modules/@noble/post-quantum")) {
      std::string why = "the npm oracles are not installed (scripts/test runs npm ci in tests/oracles)";
      // scripts/test installs them and says so: then their absence fails.
      const char* req = std::getenv("ZANTOR_ORACLES");
      (req && std::string_view(req) == "required" ? failure : skip) = why;
      return;
    }
    StartOrigin(gOriginScript);
    add("native", "native", 600, {kX25519A});
    add("random", "random", 600, {kX25519A, kMlkemB});
    add("xorpub", "xorpub", 0, {kMlkemC});
    add("rekey", "random", 0, {kX25519A}, {{"VLESS_ENC_NEAR_END", "1"}});
  }
};

Peers* gPeers = nullptr;

std::string proxyJson(const Server& s, const std::string& encryption) {
  return std::string("{\"type\":\"vless\",\"name\":\"v\",\"server\":\"127.0.0.1\",\"port\":") +
         std::to_string(s.port) + ",\"uuid\":\"" + kUUID + "\",\"encryption\":\"" + encryption + "\"}";
}

std::shared_ptr<zantor::adapter::outbound::Vless> adapter(const Server& s, const std::string& encryption) {
  auto v = json::ReadValue(proxyJson(s, encryption));
  EXPECT_TRUE(v.ok());
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  if (!p.ok()) return nullptr;
  // The parser hands the adapter out inside its closing wrapper.
  auto wrapper = std::dynamic_pointer_cast<zantor::adapter::outbound::AutoCloseProxyAdapter>((*p)->Adapter());
  EXPECT_TRUE(wrapper);
  if (!wrapper) return nullptr;
  auto a = std::dynamic_pointer_cast<zantor::adapter::outbound::Vless>(wrapper->Inner());
  EXPECT_TRUE(a);
  return a;
}

// One HTTP exchange through the adapter; the answer, or the error text.
std::string get(const std::shared_ptr<zantor::adapter::outbound::Vless>& a, uint16_t port, const std::string& path) {
  Metadata m;
  m.NetWork = zantor::constant::NetWork::TCP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = port;
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 10s);
  auto c = a->DialContext(ctx, m);
  cancel();
  if (!c) return "dial error: " + c.error().Text();
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto w = (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.err) return "write error: " + w.err.Text();
  (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  std::string out;
  uint8_t buf[3000];  // smaller than a record: reads also come from the kept remainder
  for (;;) {
    auto r = (*c)->Read(buf);
    if (r.err) {
      if (!r.err.HasKind(zantor::runtime::ErrorKind::Eof)) out += "read error: " + r.err.Text();
      break;
    }
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
  (*c)->Close();
  return out;
}

std::vector<std::string> logLines(const Server& s) {
  std::vector<std::string> out;
  std::istringstream in(readFile(s.log));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The server's log line of its last handshake.
std::string lastHandshake(const Server& s) {
  auto lines = logLines(s);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("rtt") != std::string::npos) return *it;
  }
  return "";
}

class VlessEncryptionTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  Server& S(const std::string& name) { return P().servers.at(name); }
};

TEST_F(VlessEncryptionTest, BinaryFetches) {
  for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
    std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/via-vless-enc";
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" +
                      proxyJson(S("native"), "mlkem768x25519plus.native.1rtt." + S("native").keys) + "}";
    auto r = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
    EXPECT_EQ(r.exitCode, 0) << scheme;
    EXPECT_NE(r.out.find("via-vless-enc"), std::string::npos) << scheme << ": " << r.out;
  }
  EXPECT_NE(lastHandshake(S("native")).find("1rtt"), std::string::npos);
}

// A full handshake, then resumption: the second connection's first TCP
// segment is its 66+E byte hello and the first record together. Through
// the header mask and a relay chain (E = 64 + 1120 - 32), and with the
// plain layout and one key (E = 32); AES-GCM and ChaCha20-Poly1305.
TEST_F(VlessEncryptionTest, FullHandshakeThenZeroRtt) {
  struct Case {
    const char* server;
    const char* mode;
    size_t E;
    bool aes;
  } cases[] = {{"native", "native", 32, true}, {"native", "native", 32, false}, {"random", "random", 1152, true},
               {"random", "random", 1152, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.aes ? " aes" : " chacha"));
    Server& s = S(c.server);
    auto a = adapter(s, std::string("mlkem768x25519plus.") + c.mode + ".0rtt." + s.keys);
    ASSERT_TRUE(a);
    a->Encryption()->forceAES = c.aes;
    EXPECT_EQ(a->Encryption()->RelaysLength(), c.E);
    std::string out = get(a, P().originHttp, "/big?n=50000");
    EXPECT_NE(out.find("200 OK"), std::string::npos) << out.substr(0, 300);
    EXPECT_EQ(out.size() - out.find("\r\n\r\n") - 4, 50000u);
    std::string full = lastHandshake(s);
    EXPECT_NE(full.find(std::string("1rtt ") + (c.aes ? "aes" : "chacha")), std::string::npos) << full;
    EXPECT_TRUE(a->Encryption()->HasTicket());

    out = get(a, P().originHttp, "/resumed");
    EXPECT_NE(out.find("/resumed"), std::string::npos) << out;
    std::string resumed = lastHandshake(s);
    EXPECT_NE(resumed.find("0rtt accepted " + std::string(c.aes ? "aes" : "chacha") +
                           " hello=" + std::to_string(66 + c.E)),
              std::string::npos)
        << resumed;
    // The first segment holds the hello and one whole record behind it.
    auto at = resumed.find("first=");
    ASSERT_NE(at, std::string::npos);
    size_t first = std::stoul(resumed.substr(at + 6));
    EXPECT_GT(first, 66 + c.E + 5 + 16) << resumed;
  }
}

// The server forgot its tickets (restarted): the resumed connection fails
// with "new handshake needed", the ticket is dropped, the next connection
// runs a full handshake and works.
TEST_F(VlessEncryptionTest, RejectedTicketNeedsNewHandshake) {
  Server& s = S("native");
  auto a = adapter(s, "mlkem768x25519plus.native.0rtt." + s.keys);
  ASSERT_TRUE(a);
  EXPECT_NE(get(a, P().originHttp, "/one").find("/one"), std::string::npos);
  ASSERT_TRUE(a->Encryption()->HasTicket());
  s.daemon.reset();
  P().start(s);
  ASSERT_TRUE(P().failure.empty()) << P().failure;
  std::string out = get(a, P().originHttp, "/two");
  EXPECT_NE(out.find("new handshake needed"), std::string::npos) << out;
  EXPECT_NE(lastHandshake(s).find("0rtt rejected"), std::string::npos);
  EXPECT_FALSE(a->Encryption()->HasTicket());
  EXPECT_NE(get(a, P().originHttp, "/three").find("/three"), std::string::npos);
  EXPECT_NE(lastHandshake(s).find("1rtt"), std::string::npos);
}

// "1rtt" never resumes; a server that grants no lifetime gives no ticket.
// The padding item fixes P: the full hello is 1266 + E + P bytes.
TEST_F(VlessEncryptionTest, OneRttAndHelloSizes) {
  Server& s = S("native");
  auto a = adapter(s, "mlkem768x25519plus.native.1rtt.100-35-35." + s.keys);
  ASSERT_TRUE(a);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(get(a, P().originHttp, "/r").find("/r"), std::string::npos);
    std::string h = lastHandshake(s);
    EXPECT_NE(h.find("1rtt"), std::string::npos) << h;
    EXPECT_NE(h.find("hello=1333 "), std::string::npos) << h;  // 1298 + 35
  }
  EXPECT_FALSE(a->Encryption()->HasTicket());

  Server& x = S("xorpub");
  auto b = adapter(x, "mlkem768x25519plus.xorpub.0rtt.100-35-35." + x.keys);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Encryption()->RelaysLength(), 1088u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(get(b, P().originHttp, "/x").find("/x"), std::string::npos);
    EXPECT_NE(lastHandshake(x).find("1rtt aes hello=" + std::to_string(1266 + 1088 + 35) + " "),
              std::string::npos)
        << lastHandshake(x);
  }
  EXPECT_FALSE(b->Encryption()->HasTicket());
}

// Vision over the encryption layer: an HTTPS fetch (inner TLS 1.3) goes
// direct both ways, the client's later inner records arriving unwrapped on
// the connection beneath the layer (under the header mask in "random").
TEST_F(VlessEncryptionTest, VisionSwitchesToTheConnectionBeneath) {
  for (const char* name : {"native", "random"}) {
    SCOPED_TRACE(name);
    Server& s = S(name);
    truncate(s.log.c_str(), 0);
    std::string proxy = proxyJson(s, std::string("mlkem768x25519plus.") + name + ".1rtt." + s.keys);
    proxy.insert(proxy.size() - 1, ",\"flow\":\"xtls-rprx-vision\"");
    auto fetch = [&](const std::string& url, const std::string& extra) {
      std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000" + extra +
                        ",\"proxy\":" + proxy + "}";
      auto r = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
      EXPECT_EQ(r.exitCode, 0);
      return r.out;
    };
    // A body large enough that the client still writes after its switch.
    std::string out = fetch("https://127.0.0.1:" + std::to_string(P().originHttps) + "/vision-enc",
                            ",\"method\":\"POST\",\"body\":\"" + std::string(30000, 'b') + "\"");
    EXPECT_NE(out.find("30000"), std::string::npos) << out;
    // The server logs the raw bytes once the connection has ended, which
    // may be after the tool has exited.
    EXPECT_TRUE(peers::WaitLog(s.log, " records ")) << readFile(s.log);
    std::string log = readFile(s.log);
    auto raw = log.find("client raw bytes ");
    ASSERT_NE(raw, std::string::npos) << log;
    EXPECT_GT(std::stoul(log.substr(raw + 17)), 0u) << log;
    EXPECT_NE(log.find("vision"), std::string::npos) << log;
    EXPECT_NE(log.find("server hello tls13=true"), std::string::npos) << log;
    EXPECT_NE(log.find("server frame command 2"), std::string::npos) << log;
    EXPECT_NE(log.find("client frame command 2"), std::string::npos) << log;
    EXPECT_NE(log.find("records ok"), std::string::npos) << log;
    EXPECT_EQ(log.find("records bad"), std::string::npos) << log;
    EXPECT_EQ(log.find("plaintext after direct"), std::string::npos) << log;
    // Plain HTTP inside never switches.
    out = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/vision-enc-plain", "");
    EXPECT_NE(out.find("vision-enc-plain"), std::string::npos) << out;
  }
}

// The layers of a connection, top first, down to the protected one.
std::shared_ptr<zantor::transport::vless::encryption::CommonConn> protectedConn(const net::ConnPtr& c) {
  zantor::platform::bufio::Layer l(c);
  for (int depth = 0; l && depth < 16; ++depth) {
    if (auto p = l.As<zantor::transport::vless::encryption::CommonConn>()) return p;
    auto up = l.As<zantor::platform::bufio::WithUpstream>();
    if (!up) break;
    l = up->Upstream();
  }
  return nullptr;
}

// Key renewal against the independent implementation: both ends start
// their counters just before MaxNonce, so the client's second record and
// the server's second record are sealed with the wrapped nonce and every
// record after them under the renewed keys.
TEST_F(VlessEncryptionTest, KeysRenewAtMaxNonce) {
  Server& s = S("rekey");
  auto a = adapter(s, "mlkem768x25519plus.random.1rtt." + s.keys);
  ASSERT_TRUE(a);
  Metadata m;
  m.NetWork = zantor::constant::NetWork::TCP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = P().originHttp;
  auto c = a->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto pc = protectedConn(*c);
  ASSERT_TRUE(pc);
  using zantor::transport::vless::encryption::MaxNonce;
  auto nonce = [](uint8_t last) {
    auto n = MaxNonce;
    n[11] = last;
    return n;
  };
  pc->WriteState()->SetCounter(nonce(0xfe));
  pc->ReadState()->SetCounter(nonce(0xfd));  // the server padding opens under MaxNonce - 1
  // Three writes, three records: MaxNonce, the wrapped zero, then the new key.
  for (std::string part : {"GET /big?n=60000 HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "Connection: close\r\n\r\n"}) {
    ASSERT_FALSE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size())).err);
  }
  (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    auto r = (*c)->Read(buf);
    if (r.err) {
      EXPECT_TRUE(r.err.HasKind(zantor::runtime::ErrorKind::Eof)) << r.err.Text();
      break;
    }
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
  (*c)->Close();
  EXPECT_NE(out.find("200 OK"), std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(out.size() - out.find("\r\n\r\n") - 4, 60000u);
  // The server logs when the client's stream has ended.
  EXPECT_TRUE(peers::WaitLog(s.log, "renewals=")) << readFile(s.log);
  EXPECT_NE(readFile(s.log).find("client records=3 renewals=2"), std::string::npos) << readFile(s.log);
}

// The wrong server key: the server cannot open the hello and drops the
// connection; the dial fails cleanly.
TEST_F(VlessEncryptionTest, WrongKeyFails) {
  Server& s = S("native");
  std::string other = S("random").keys.substr(0, S("random").keys.find('.'));
  // Same length, another X25519 key: the random server's first key is A too,
  // so flip one character to get a different valid key.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto a = adapter(s, "mlkem768x25519plus.native.1rtt." + other);
  ASSERT_TRUE(a);
  std::string out = get(a, P().originHttp, "/w");
  EXPECT_NE(out.find("error"), std::string::npos) << out;
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOriginScript},
                             {"--server=", &gServer},
                             {"--oracles=", &gOracles}});
}
