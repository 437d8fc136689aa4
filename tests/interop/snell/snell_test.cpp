// End-to-end proof of the Snell adapter, versions 1 to 4: the binary
// fetches through the Go Snell server of tests/peers (written from the
// wire description, on Debian's x/crypto argon2 and chacha20poly1305 and
// Go's AES-GCM), plain and behind Debian's obfs-server (simple-obfs) in
// http and tls modes; version 3 carries DNS over UDP; the version 2 pool is
// checked from the adapter on a counting dialer; and the server's fault
// modes reach the caller as clear errors. Version 4 (the library client)
// runs against the Go server's v4 mode, plain and behind obfs-server (an
// independent server of the HTTP request and ClientHello bytes), with UDP
// and its fault flags. Everything listens on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "adapter/parser.h"
#include "dns_question.h"
#include "interop.h"
#include "platform/bufio/forward.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/snell/snellv4/client.h"
#include "proxy_peers.h"
#include "reuse_fixture.h"
#include "runtime/context.h"
#include "transport/snell/snell.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer;
const std::string kPsk = "snell-interop-psk";

struct Peers {
  pp::ScratchDir dir;
  pp::Pki pki;
  uint16_t originHttp = 0, originHttps = 0, dns = 0;
  std::map<std::string, uint16_t> port;  // servers by name
  std::vector<pp::DaemonPtr> daemons;
  std::unique_ptr<peers::Dnsmasq> dnsmasq;
  std::string failure;
  // A UDP echo: answers every datagram with the datagram.
  std::shared_ptr<net::UdpConn> echo;
  std::thread echoTask;

  ~Peers() {
    if (echo) echo->Close();
    if (echoTask.joinable()) echoTask.join();
  }

  void start(const std::string& name, std::vector<std::string> argv, uint16_t p) {
    pp::StartDaemon(daemons, failure, dir, name, std::move(argv), p);
  }

  // A Snell server of mode (v1, v2, v3) with extra flags.
  void snell(const std::string& name, const std::string& mode, std::vector<std::string> extra = {}) {
    uint16_t p = pp::FreePort();
    port[name] = p;
    std::vector<std::string> argv = {gPeer, "-listen", "127.0.0.1:" + std::to_string(p), "-psk", kPsk, "-mode", mode};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, p);
  }

  // Debian's obfs-server in front of the named Snell server.
  void obfs(const std::string& name, const std::string& obfsMode, const std::string& backend) {
    uint16_t p = pp::FreePort();
    port[name] = p;
    start(name,
          {"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(p), "--obfs", obfsMode, "-r",
           "127.0.0.1:" + std::to_string(port[backend])},
          p);
  }

  void Start() {
    pki = pp::MakePki(dir);
    originHttp = pp::FreePort();
    originHttps = pp::FreePort();
    start("origin",
          {"/usr/bin/python3", gOrigin, std::to_string(originHttp), std::to_string(originHttps), pki.cert, pki.key},
          originHttps);
    for (const char* mode : {"v1", "v2", "v3"}) {
      snell(mode, mode);
      obfs(std::string(mode) + "-http", "http", mode);
      obfs(std::string(mode) + "-tls", "tls", mode);
    }
    snell("reply-error", "v3", {"-reply-error", "7:bad"});
    snell("reply-byte", "v3", {"-reply-byte", "1"});
    snell("truncate", "v1", {"-truncate"});
    snell("tail-v1", "v1", {"-tail"});
    snell("tail-v2", "v2", {"-tail"});
    snell("udp-empty", "v3", {"-udp-frame", "047f0000010035"});
    snell("udp-six", "v3", {"-udp-frame", "047f00000100"});
    snell("udp-v5", "v3", {"-udp-frame", "057f000001003561"});
    snell("v4", "v4");
    obfs("v4-http", "http", "v4");
    obfs("v4-tls", "tls", "v4");
    snell("v4-reply-error", "v4", {"-reply-error", "7:bad"});
    snell("v4-reply-trailing", "v4", {"-reply-error", "7:bad", "-reply-trailing"});
    snell("v4-opcode", "v4", {"-reply-byte", "5"});
    snell("v4-flip-header", "v4", {"-flip", "header"});
    snell("v4-flip-payload", "v4", {"-flip", "payload"});
    snell("v4-version", "v4", {"-header-version", "5"});
    snell("v4-flood-100k", "v4", {"-flood", "102400"});
    snell("v4-flood-600k", "v4", {"-flood", "614400"});
    snell("v4-flood-late", "v4", {"-flood", "102400", "-flood-delay", "300ms"});
    if (!failure.empty()) return;

    dns = pp::FreePort(true);
    dnsmasq = std::make_unique<peers::Dnsmasq>(dir, dns, std::map<std::string, std::string>{{"example.test", "192.0.2.10"}});
    if (!dnsmasq->Ready()) failure = "dnsmasq did not start";

    auto e = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!e) {
      failure = "udp echo: " + e.error().Text();
      return;
    }
    echo = *e;
    echoTask = std::thread([u = echo] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = u->ReadFrom(buf);
        if (r.err) return;
        u->WriteTo(std::span(buf).first(r.n), r.addr);
      }
    });
  }
};

Peers* gPeers = nullptr;

// Counts the dials of an adapter and what each connection writes, write
// by write.
class recordingConn final : public zantor::platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  zantor::runtime::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    writes.emplace_back(p.begin(), p.end());
    return inner_->Write(p);
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> writes;
};

class countingDialer final : public zantor::constant::Dialer {
 public:
  zantor::constant::Result<net::ConnPtr> DialContext(const zantor::constant::Context& ctx, std::string_view,
                                                    std::string_view address) override {
    auto ap = net::AddrPort::Parse(address);
    if (!ap) return zantor::runtime::Error::New("counting dialer: not an IP address");
    auto c = net::DialTcp(ctx, *ap);
    if (!c) return c.error();
    auto rc = std::make_shared<recordingConn>(*c);
    std::lock_guard lk(mu);
    conns.push_back(rc);
    return net::ConnPtr(rc);
  }
  zantor::constant::Result<net::PacketConnPtr> ListenPacket(const zantor::constant::Context&, std::string_view,
                                                           std::string_view, const net::AddrPort&) override {
    return zantor::runtime::Error::New("no packets");
  }
  std::mutex mu;
  std::vector<std::shared_ptr<recordingConn>> conns;
};

class SnellTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  pp::RunResult fetch(const std::string& url, const std::string& proxy) {
    std::string req =
        "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }

  std::string snellMap(const std::string& name, const std::string& extra) {
    return R"({"type":"snell","name":"s","server":"127.0.0.1","psk":")" + kPsk + R"(","port":)" +
           std::to_string(P().port[name]) + extra + "}";
  }

  void fetchAll(const std::string& label, const std::string& proxy, bool https = true) {
    for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      if (!https && std::string(scheme) == "https") continue;
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/" + label;
        auto r = fetch(url, proxy);
        EXPECT_EQ(r.exitCode, 0) << label << " " << url;
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << label << " " << url << ": " << r.out;
        EXPECT_NE(r.out.find("/" + label), std::string::npos) << label << " " << url << ": " << r.out;
      }
    }
  }

  zantor::constant::ProxyPtr parse(const std::string& text, zantor::constant::DialerPtr dialer = nullptr) {
    auto v = json::ReadValue(text);
    EXPECT_TRUE(v.ok()) << text;
    if (!v) return nullptr;
    std::vector<zantor::adapter::ProxyOption> opts;
    if (dialer) opts.push_back([dialer](zantor::adapter::proxyOption& o) { o.DialerForAPI = dialer; });
    auto p = zantor::adapter::ParseProxy(*v->AsMap(), opts);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
    return p.ok() ? *p : nullptr;
  }

  Metadata toOrigin() {
    Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().originHttp;
    return m;
  }

  // One GET through a dialled connection, read to the end of stream.
  static std::string get(const zantor::constant::ConnPtr& c, const std::string& path, std::string* err) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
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

TEST_F(SnellTest, FetchesThroughEachVersion) {
  for (const char* v : {"0", "1", "2", "3"}) {
    std::string mode = std::string("v") + (std::string(v) == "0" ? "1" : v);
    fetchAll(std::string("version-") + v, snellMap(mode, std::string(R"(,"version":)") + v));
  }
  // No version key runs version 1.
  fetchAll("no-version", snellMap("v1", ""), false);
}

TEST_F(SnellTest, FetchesBehindObfsServer) {
  for (const char* v : {"1", "2", "3"}) {
    for (const char* mode : {"http", "tls"}) {
      std::string server = std::string("v") + v + "-" + mode;
      fetchAll(server, snellMap(server, std::string(R"(,"version":)") + v + R"(,"obfs-opts":{"mode":")" + mode +
                                            R"(","host":"cdn.example.test"})"),
               false);
    }
  }
}

TEST_F(SnellTest, Version2RequestsShareOneConnection) {
  auto dialer = std::make_shared<countingDialer>();
  auto p = parse(snellMap("v2", R"(,"version":2)"), dialer);
  ASSERT_TRUE(p);
  for (int i = 1; i <= 2; ++i) {
    Metadata m = toOrigin();
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::string err;
    std::string got = get(*c, "/pooled-" + std::to_string(i), &err);
    EXPECT_EQ(err, "EOF");
    EXPECT_NE(got.find("/pooled-" + std::to_string(i)), std::string::npos) << got;
    EXPECT_FALSE((*c)->Close());
  }
  std::lock_guard lk(dialer->mu);
  ASSERT_EQ(dialer->conns.size(), 1u);
  auto& w = dialer->conns[0]->writes;
  // First request: the salt alone, the header chunk (18 + 4 + 9 + 2 + 16
  // for "127.0.0.1"), the HTTP request, the zero chunk (18). The second
  // starts with its header chunk: no new salt; the server opening it at
  // all shows that the nonces continued.
  ASSERT_GE(w.size(), 7u);
  EXPECT_EQ(w[0].size(), 16u);
  EXPECT_EQ(w[1].size(), 49u);
  EXPECT_EQ(w[3].size(), 18u);
  EXPECT_EQ(w[4].size(), 49u);
  EXPECT_EQ(w.back().size(), 18u);
}

TEST_F(SnellTest, ServerFaultsAreClearErrors) {
  struct Case {
    const char* server;
    std::string version;
    std::string want;
  } cases[] = {
      {"reply-error", "3", "server reported code: 7, message: bad"},
      {"reply-byte", "3", "command not support"},
      {"truncate", "1", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto p = parse(snellMap(c.server, R"(,"version":)" + c.version));
    ASSERT_TRUE(p);
    Metadata m = toOrigin();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    std::string err;
    get(*conn, "/fault", &err);
    EXPECT_EQ(err, c.want) << c.server;
    (*conn)->Close();
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x", snellMap(c.server, R"(,"version":)" + c.version));
    EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << c.server << ": " << r.out;
  }
}

TEST_F(SnellTest, BytesAfterTheServersEndAreNotData) {
  // Version 1: the response ends at the server's zero chunk; what follows
  // it is never read as body.
  auto p = parse(snellMap("tail-v1", R"(,"version":1)"));
  ASSERT_TRUE(p);
  Metadata m = toOrigin();
  auto c = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok());
  std::string err;
  std::string got = get(*c, "/tail", &err);
  EXPECT_EQ(err, "EOF");
  EXPECT_EQ(got.find("after the end"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("}\n")) << got;
  fetchAll("tail", snellMap("tail-v1", R"(,"version":1)"), false);

  // Version 2: the bytes past the end reach the next request on the
  // pooled connection as its reply, which fails as such rather than being
  // taken for the response.
  auto p2 = parse(snellMap("tail-v2", R"(,"version":2)"));
  ASSERT_TRUE(p2);
  for (int i = 0; i < 2; ++i) {
    Metadata m2 = toOrigin();
    auto c2 = p2->DialContext(zantor::runtime::Background(), m2);
    ASSERT_TRUE(c2.ok());
    std::string got2 = get(*c2, "/tail-v2", &err);
    if (i == 0) {
      EXPECT_EQ(err, "EOF");
      EXPECT_NE(got2.find("/tail-v2"), std::string::npos);
    } else {
      EXPECT_EQ(err, "command not support");
      EXPECT_EQ(got2, "");
    }
    (*c2)->Close();
  }
}

TEST_F(SnellTest, Version3CarriesUdp) {
  auto p = parse(snellMap("v3", R"(,"version":3,"udp":true)"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SupportUDP());
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = P().dns;
  auto pc = p->ListenPacketContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();

  // A DNS question and its answer.
  ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**pc, P().dns));

  // The frame limits: 9 + 16374 bytes to IPv4 is the largest frame and
  // comes back whole from the echo; one byte more is refused unsent.
  auto echoAddr = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().echo->LocalAddr().addrPort.port});
  std::vector<uint8_t> big(16374, 0x42);
  auto w = (*pc)->WriteTo(big, echoAddr);
  ASSERT_FALSE(w.err) << w.err.Text();
  (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  uint8_t buf[65536];
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, big.size());
  big.push_back(0x42);
  EXPECT_EQ((*pc)->WriteTo(big, echoAddr).err.Text(), "snell UDP payload too large");
  // A 255-byte name leaves room for 16124 bytes.
  auto named = net::Addr::Udp({});
  named.name = std::string(250, 'n') + ".test:53";
  std::vector<uint8_t> most(16124, 1);
  EXPECT_FALSE((*pc)->WriteTo(most, named).err);
  most.push_back(1);
  EXPECT_EQ((*pc)->WriteTo(most, named).err.Text(), "snell UDP payload too large");
  (*pc)->Close();
}

TEST_F(SnellTest, ServerUdpFrames) {
  struct Case {
    const char* server;
    std::string wantErr;
  } cases[] = {{"udp-empty", ""}, {"udp-six", "insufficient UDP length"}, {"udp-v5", "ip version invalid"}};
  for (const auto& c : cases) {
    auto p = parse(snellMap(c.server, R"(,"version":3,"udp":true)"));
    ASSERT_TRUE(p);
    Metadata m;
    m.NetWork = zantor::constant::NetWork::UDP;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().dns;
    auto pc = p->ListenPacketContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    const uint8_t q[] = {1, 2, 3};
    ASSERT_FALSE((*pc)->WriteTo(q, net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().dns})).err);
    uint8_t buf[64];
    auto r = (*pc)->ReadFrom(buf);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(r.err) << c.server << ": " << r.err.Text();
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.addr.String(), "127.0.0.1:53");
    } else {
      EXPECT_EQ(r.err.Text(), c.wantErr) << c.server;
    }
    (*pc)->Close();
  }
}

TEST_F(SnellTest, Version4FetchesPlainAndObfuscated) {
  for (const char* v : {"4", "5"}) fetchAll(std::string("v4-version-") + v, snellMap("v4", std::string(R"(,"version":)") + v));
  for (const char* mode : {"http", "tls"}) {
    std::string server = std::string("v4-") + mode;
    fetchAll(server, snellMap(server, R"(,"version":4,"obfs-opts":{"mode":")" + std::string(mode) +
                                          R"(","host":"cdn.example.test"})"),
             false);
  }
}

// The engine's own version 4 framing (which no adapter path reaches) under
// the version 1 to 3 stream layers: its connect header reads as a library
// request with no user key, and the server's frames read back whole.
TEST_F(SnellTest, EngineVersion4FramingFetchesThroughTheServer) {
  auto tcp = net::DialTcp(zantor::runtime::Background(), net::AddrPort{net::IP::V4(127, 0, 0, 1), gPeers->port["v4"]});
  ASSERT_TRUE(tcp.ok()) << tcp.error().Text();
  auto c = zantor::transport::snell::NewStreamConn(*tcp, zantor::runtime::AsBytes(kPsk), 4);
  ASSERT_FALSE(zantor::transport::snell::WriteHeaderWithReuse(*c, "127.0.0.1", gPeers->originHttp, 4, false));
  // A long header makes the request several frames.
  std::string req = "GET /engine-v4 HTTP/1.1\r\nHost: origin\r\nX-Pad: " + std::string(20000, 'x') +
                    "\r\nConnection: close\r\n\r\n";
  ASSERT_FALSE(c->Write(zantor::runtime::AsBytes(req)).err);
  c->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  std::string got;
  uint8_t buf[4096];
  zantor::runtime::IoResult r;
  while (!(r = c->Read(buf)).err) got.append(buf, buf + r.n);
  EXPECT_TRUE(zantor::runtime::Is(r.err, zantor::runtime::ErrEOF)) << r.err.Text();
  EXPECT_NE(got.find("/engine-v4"), std::string::npos) << got;
  c->Close();
}

TEST_F(SnellTest, Version4ServerFaultsAreClearErrors) {
  struct Case {
    const char* server;
    std::string want;  // the start of the error
  } cases[] = {
      {"v4-reply-error", "snell: server error 7: bad"},
      {"v4-reply-trailing", "snell: server error reply has trailing data"},
      {"v4-opcode", "snell: unexpected reply opcode: 5"},
      {"v4-flip-header", "read reply: open record header: "},
      {"v4-flip-payload", "read reply: open record payload: "},
      {"v4-version", "read reply: snell: bad header version: 5"},
  };
  for (const auto& c : cases) {
    auto p = parse(snellMap(c.server, R"(,"version":4)"));
    ASSERT_TRUE(p);
    Metadata m = toOrigin();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    std::string err;
    get(*conn, "/fault", &err);
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << c.server << ": " << err;
    (*conn)->Close();
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x", snellMap(c.server, R"(,"version":4)"));
    EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << c.server << ": " << r.out;
  }
}

TEST_F(SnellTest, Version4CarriesUdp) {
  auto p = parse(snellMap("v4", R"(,"version":4,"udp":true)"));
  ASSERT_TRUE(p);
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = P().dns;
  auto pc = p->ListenPacketContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  const uint8_t query[] = {0x43, 0x21, 1,   0,   0,   1, 0,   0,   0,   0,   0, 0, 7, 'e', 'x',
                           'a',  'm',  'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
  auto dnsAddr = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().dns});
  auto w = (*pc)->WriteTo(query, dnsAddr);
  ASSERT_FALSE(w.err) << w.err.Text();
  uint8_t buf[65536];
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.addr.String(), dnsAddr.String());
  ASSERT_GE(r.n, 16u);
  EXPECT_EQ(buf[0], 0x43);
  EXPECT_EQ(net::IP::FromBytes(std::span<const uint8_t>(buf + r.n - 4, 4)).String(), "192.0.2.10");
  // A named destination travels as its name (the server resolves it).
  auto echoPort = P().echo->LocalAddr().addrPort.port;
  ASSERT_FALSE((*pc)->WriteTo(query, net::Addr::Named("udp", "localhost:" + std::to_string(echoPort))).err);
  r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, sizeof query);
  (*pc)->Close();
}

TEST_F(SnellTest, Version4ReuseSharesOneConnection) {
  auto dialer = std::make_shared<countingDialer>();
  auto p = parse(snellMap("v4", R"(,"version":4,"reuse":true)"), dialer);
  ASSERT_TRUE(p);
  for (int i = 1; i <= 2; ++i) {
    Metadata m = toOrigin();
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::string err;
    std::string got = get(*c, "/reused-" + std::to_string(i), &err);
    EXPECT_EQ(err, "EOF");
    EXPECT_NE(got.find("/reused-" + std::to_string(i)), std::string::npos) << got;
    EXPECT_FALSE((*c)->Close());
  }
  std::lock_guard lk(dialer->mu);
  ASSERT_EQ(dialer->conns.size(), 1u);
  auto& w = dialer->conns[0]->writes;
  // Stream one: its request with the GET (salt, padding), its end record.
  // Stream two: its request with the GET in one plain record: no salt, no
  // padding; the server opening it shows the nonces went on.
  std::string req = "GET /reused-2 HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  const size_t request = 3 + 1 + 9 + 2;  // 01 05 00, "127.0.0.1", port
  ASSERT_EQ(w.size(), 4u);
  EXPECT_GE(w[0].size(), 16 + 23 + 256 + request + req.size() - 1 + 16);
  EXPECT_EQ(w[1].size(), 23u);
  EXPECT_EQ(w[2].size(), 23 + request + req.size() + 16);
  EXPECT_EQ(w[3].size(), 23u);
  // The adapter with reuse, end to end.
  fetchAll("v4-reuse", snellMap("v4", R"(,"version":4,"reuse":true)"), false);
}

// The library client with reuse against a server that answers each stream
// with filler: what a stream closed early leaves behind is drained.
struct v4ReuseFixture : snell_interop::ReuseFixture<zantor::protocol::snell::snellv4::Client,
                                                    zantor::protocol::snell::snellv4::ClientOptions> {
  explicit v4ReuseFixture(uint16_t port) : ReuseFixture(options(), port) {}
  static zantor::protocol::snell::snellv4::ClientOptions options() {
    zantor::protocol::snell::snellv4::ClientOptions o;
    o.psk.assign(kPsk.begin(), kPsk.end());
    return o;
  }
};

TEST_F(SnellTest, Version4ReuseDrainsWhatAClosedStreamLeft) {
  {
    v4ReuseFixture f(P().port["v4-flood-100k"]);
    auto c = f.stream();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Close());
    EXPECT_TRUE(f.waitParked(true));  // drained to the server's end: idle
    auto again = f.stream();
    ASSERT_TRUE(again);
    again->Close();
    EXPECT_EQ(f.dials.load(), 1);
    uint8_t b[4];
    EXPECT_EQ(c->Read(b).err.Text(), "use of closed network connection");
  }
  {
    v4ReuseFixture f(P().port["v4-flood-600k"]);
    auto c = f.stream();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Close());
    EXPECT_TRUE(f.waitParked(false));  // past 512 KiB: closed, gone from the pool
    auto again = f.stream();
    ASSERT_TRUE(again);
    again->Close();
    EXPECT_EQ(f.dials.load(), 2);
  }
  {
    // A Read blocked in another task when Close comes reads the rest away.
    v4ReuseFixture f(P().port["v4-flood-late"]);
    auto c = f.client->DialContext(zantor::runtime::Background(), zantor::platform::socksaddr::Destination::FromFqdn("x.test", 80));
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write(zantor::runtime::AsBytes("hello")).err);
    (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
    zantor::runtime::IoResult r;
    std::atomic<pid_t> readerId{0};
    std::thread reader([&] {
      uint8_t b[100];
      // The reply and the filler's first byte; the rest comes 300 ms later.
      r = (*c)->Read(b);
      // Told only now: a close while the reply is still on its way gives
      // the session up (nothing says where the stream's bytes end), and
      // this case is about a close during the read that follows it.
      readerId = zantor::platform::net::nettest::ThreadId();
      if (!r.err) r = (*c)->Read(b);
    });
    // Closed once the read waits for the rest of the filler. (On a machine
    // so slow that the filler came first, the close meets ended reads, and
    // the rest must be read away all the same.)
    (void)zantor::platform::net::nettest::Blocked(readerId, "the read waiting for the filler");
    (*c)->Close();
    reader.join();
    EXPECT_TRUE(f.waitParked(true));
    EXPECT_EQ(f.dials.load(), 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
