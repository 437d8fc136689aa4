// End-to-end proof of the Sudoku HTTP tunnel (stream mode) against the
// tunnel side of the Go Sudoku server (net/http, written from the tunnel's
// description): fetches with the binary, a path root and a host override;
// the server's request log shows the session opening, the numbered uploads
// (seq before token), the Host rules and the close request; its switches
// show pulls ended without the marker, pulls answered 503 and 401, an
// upload answered 500 (retried with the same number) and a FIN refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "adapter/outbound/sudoku.h"
#include "adapter/parser.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/conn.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "platform/tls/tls.h"
#include "platform/tls/x509.h"
#include "proxy_peers.h"
#include "runtime/context.h"
#include "transport/sudoku/obfs/httpmask/tunnel.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer;
const std::string kKey = "sudoku tunnel key";

struct Peers : pp::SuitePeers {
  std::map<std::string, uint16_t> port;
  std::map<std::string, std::string> log;
  pp::Pki pki;
  std::shared_ptr<net::TcpListener> relayTo;  // the far end of the TLS server's sessions

  void server(const std::string& name, std::vector<std::string> extra = {}) {
    uint16_t p = pp::FreePort();
    port[name] = p;
    log[name] = dir.File(name + ".log");
    std::vector<std::string> argv = {gPeer, "-tunnel", "-listen", "127.0.0.1:" + std::to_string(p),
                                     "-seed",  kKey,     "-log",    log[name]};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, p);
  }

  void Start() {
    StartOrigin(gOrigin);
    server("tunnel");
    server("root", {"-path-root", "/edge"});
    for (const char* f : {"pull-nomarker", "pull503", "pull401", "upload500", "fin400", "stream-silent", "badline", "early-none",
                          "early-nonce", "early-bad", "authorize-huge", "authorize-flood", "header-flood",
                          "endless-line"}) {
      server(f, {"-tunnel-fault", f});
    }
    pki = pp::MakePki(dir);
    auto r = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!r) {
      failure = "listen failed";
      return;
    }
    relayTo = *r;
    server("tls", {"-tls-cert", pki.cert, "-tls-key", pki.key, "-tunnel-relay", relayTo->Addr().String()});
    server("tls1",
           {"-tls-cert", pki.cert, "-tls-key", pki.key, "-tunnel-relay", relayTo->Addr().String(), "-http1"});
    // An independent HTTP/2 server for the end marker as a trailer: static
    // answers for the session opening, the pull and the control requests.
    std::string www = dir.File("www");
    std::filesystem::create_directories(www + "/api/v1");
    std::ofstream(www + "/session") << "token=tok\ncap=upload-seq\n";
    std::ofstream(www + "/stream") << "from nghttpd";
    std::ofstream(www + "/api/v1/upload") << "ok";
    port["nghttpd"] = pp::FreePort();
    start("nghttpd",
          {pp::FindProgram("nghttpd"), "-a", "127.0.0.1", "-d", www, "--trailer", "X-Sudoku-Stream-EOF: 1",
           std::to_string(port["nghttpd"]), pki.key, pki.cert},
          port["nghttpd"]);
  }
};

Peers* gPeers = nullptr;

std::string readLog(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

class SudokuTunnelTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  pp::RunResult fetch(const std::string& url, const std::string& proxy) {
    std::string req =
        "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":20000,\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {}, 60s);
  }

  std::string proxyMap(const std::string& name, const std::string& extra = "", const std::string& mode = "stream") {
    return R"({"type":"sudoku","name":"s","server":"127.0.0.1","key":")" + kKey + R"(","port":)" +
           std::to_string(P().port[name]) + R"(,"http-mask-mode":")" + mode + "\"" + extra + "}";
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

  ::testing::AssertionResult logHas(const std::string& name, const std::string& text) {
    return net::nettest::Eventually([&] { return readLog(P().log[name]).find(text) != std::string::npos; },
                                    "\"" + text + "\" in the log of " + name);
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(P().originHttp) + path;
  }

  // A bare tunnel to a server, without the Sudoku handshake.
  zantor::runtime::Result<net::ConnPtr> tunnel(const std::string& name, const std::string& mode = "stream") {
    zantor::transport::sudoku::obfs::httpmask::TunnelDialOptions o;
    o.Mode = mode;
    return zantor::transport::sudoku::obfs::httpmask::DialTunnel(
        zantor::runtime::Background(), "127.0.0.1:" + std::to_string(P().port[name]), o);
  }

  // One GET on a dialled connection, read to its end.
  static std::string get(const zantor::constant::ConnPtr& c, const std::string& path, std::string* err) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    if (auto w = c->Write(zantor::runtime::AsBytes(req)); w.err) {
      *err = w.err.Text();
      return "";
    }
    c->SetReadDeadline(zantor::runtime::DeadlineAfter(30s));
    std::string got;
    for (uint8_t buf[16384];;) {
      auto r = c->Read(buf);
      if (r.err) {
        *err = r.err.Text();
        return got;
      }
      got.append(buf, buf + r.n);
    }
  }
};

TEST_F(SudokuTunnelTest, FetchesInStreamMode) {
  struct Case {
    std::string server, extra, logLine;
  } cases[] = {
      {"tunnel", "", "GET 127.0.0.1:" + std::to_string(P().port["tunnel"]) + " /session?ed="},
      {"tunnel", R"(,"http-mask-multiplex":"off")", "POST 127.0.0.1:"},
      {"tunnel", R"(,"http-mask-host":"front.example")",
       "GET front.example:" + std::to_string(P().port["tunnel"]) + " /session?ed="},
      {"tunnel", R"(,"http-mask-host":"front.example:80")", "GET front.example /session?ed="},
      {"root", R"(,"path-root":"/edge/")", "GET 127.0.0.1:" + std::to_string(P().port["root"]) + " /edge/session"},
  };
  for (const auto& c : cases) {
    auto r = fetch(url("/tunnel"), proxyMap(c.server, c.extra));
    EXPECT_EQ(r.exitCode, 0) << c.extra;
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << c.extra << ": " << r.out;
    EXPECT_NE(r.out.find("/tunnel"), std::string::npos) << c.extra << ": " << r.out;
    EXPECT_TRUE(logHas(c.server, c.logLine)) << c.extra << ": " << readLog(P().log[c.server]);
  }
  std::string log = readLog(P().log["tunnel"]);
  // The first batch of every session: seq 1 before the token.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(POST \S+ /api/v1/upload\?seq=1&token=[A-Za-z0-9_-]+ stream)")))
      << log;
  EXPECT_NE(log.find("&close=1 stream"), std::string::npos) << log;
}

TEST_F(SudokuTunnelTest, FetchesInPollAndAutoModes) {
  for (const char* mode : {"poll", "auto", " AUTO "}) {
    auto r = fetch(url("/polled"), proxyMap("tunnel", "", mode));
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << mode << ": " << r.out;
  }
  std::string log = readLog(P().log["tunnel"]);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(/session\?ed=\S+ poll)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(POST \S+ /api/v1/upload\?seq=1&token=\S+ poll)"))) << log;
  // Auto mode: a stream opening that stays silent for 3 s gives way to poll.
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(url("/fallback"), proxyMap("stream-silent", "", "auto"));
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(std::regex_search(readLog(P().log["stream-silent"]), std::regex(R"(/session\?ed=\S+ poll)")));
  // Both refused: the auto message carries both causes.
  auto bad = zantor::transport::sudoku::obfs::httpmask::DialTunnel(
      zantor::runtime::Background(), "127.0.0.1:" + std::to_string(pp::FreePort()),
      {.Mode = "auto"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("auto tunnel failed: stream: ", 0), 0u) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("; poll: "), std::string::npos) << bad.error().Text();
}

TEST_F(SudokuTunnelTest, PollPullFailuresCloseWithTheirMessage) {
  auto t = tunnel("badline", "poll");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  uint8_t b[16];
  (*t)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
  auto r = (*t)->Read(b);
  EXPECT_EQ(r.err.Text().rfind("poll pull decode failed: ", 0), 0u) << r.err.Text();
  (*t)->Close();
  t = tunnel("pull401", "poll");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  r = (*t)->Read(b);
  EXPECT_EQ(r.err.Text(), "poll pull bad status: 401 Unauthorized");
  (*t)->Close();
}

TEST_F(SudokuTunnelTest, OverTlsWithHttp2AndHttp11BothWaysAndBothEnds) {
  std::ifstream ca(P().pki.caCert);
  std::string pem((std::istreambuf_iterator<char>(ca)), {});
  auto roots = zantor::platform::tls::CertPool::New();
  ASSERT_TRUE(roots->AppendCertsFromPEM(pem));
  auto cfg = std::make_shared<zantor::platform::tls::Config>();
  cfg->rootCAs = roots;
  // "tls1" offers no h2: the same over HTTP/1.1, the marker a chunked
  // trailer.
  for (std::string server : {"tls", "tls1"})
  for (const char* mode : {"stream", "poll"}) {
    zantor::transport::sudoku::obfs::httpmask::TunnelDialOptions o;
    o.Mode = mode;
    o.TLSEnabled = true;
    o.HostOverride = "localhost";
    o.TLSConfig = cfg;
    auto t = zantor::transport::sudoku::obfs::httpmask::DialTunnel(
        zantor::runtime::Background(), "127.0.0.1:" + std::to_string(P().port[server]), o);
    ASSERT_TRUE(t.ok()) << mode << ": " << t.error().Text();
    auto far = P().relayTo->Accept();
    ASSERT_TRUE(far.ok()) << far.error().Text();
    ASSERT_FALSE((*t)->Write(zantor::runtime::AsBytes("ping")).err);
    uint8_t b[16];
    (*far)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
    auto r = (*far)->Read(b);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(b, b + r.n), "ping");
    // The upload ends alone: the far end sees its end, then answers.
    auto* hc = dynamic_cast<net::HalfCloser*>(t->get());
    ASSERT_NE(hc, nullptr);
    EXPECT_FALSE(hc->CloseWrite());
    EXPECT_EQ((*far)->Read(b).err, zantor::runtime::ErrEOF);
    ASSERT_FALSE((*far)->Write(zantor::runtime::AsBytes("pong")).err);
    (*far)->Close();
    (*t)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
    std::string got;
    for (;;) {
      r = (*t)->Read(b);
      if (r.err) break;
      got.append(b, b + r.n);
    }
    EXPECT_EQ(got, "pong") << mode;
    // The download ended with the server's end marker (a trailer).
    EXPECT_EQ(r.err, zantor::runtime::ErrEOF) << server << " " << mode << ": " << r.err.Text();
    (*t)->Close();
  }
  std::string log = readLog(P().log["tls"]);
  EXPECT_EQ(log.find("tunnel proto HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("tunnel proto HTTP/2.0"), std::string::npos) << log;
  EXPECT_NE(log.find("GET localhost:" + std::to_string(P().port["tls"]) + " /session poll"), std::string::npos) << log;
  log = readLog(P().log["tls1"]);
  EXPECT_EQ(log.find("tunnel proto HTTP/2.0"), std::string::npos) << log;
  EXPECT_NE(log.find("tunnel proto HTTP/1.1"), std::string::npos) << log;
}

TEST_F(SudokuTunnelTest, SharedTunnelClientReusesItsTransport) {
  zantor::adapter::outbound::SudokuOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = P().port["tunnel"];
  o.Key = kKey;
  o.HTTPMaskMode = "stream";
  o.HTTPMaskMultiplex = "auto";
  auto s = zantor::adapter::outbound::NewSudoku(o);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  Metadata m = toOrigin();
  for (const char* path : {"/one", "/two"}) {
    auto c = (*s)->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::string err;
    EXPECT_NE(get(*c, path, &err).find(path), std::string::npos) << err;
    (*c)->Close();
  }
  ASSERT_NE((*s)->httpMaskClientForTest(), nullptr);
  EXPECT_EQ((*s)->httpMaskClientForTest()->cachedTransportsForTest(), 1u);
  (*s)->Close();
  EXPECT_EQ((*s)->httpMaskClientForTest(), nullptr);
}

TEST_F(SudokuTunnelTest, ServerSwitches) {
  // Pulls ended without the marker, pulls refused with 503 six times, a
  // first upload answered 500: the fetch still completes.
  for (const char* name : {"pull-nomarker", "pull503", "upload500"}) {
    auto r = fetch(url(std::string("/") + name), proxyMap(name));
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << ": " << r.out;
  }
  std::string log = readLog(P().log["pull-nomarker"]);
  EXPECT_GE(count(log, "GET 127.0.0.1:" + std::to_string(P().port["pull-nomarker"]) + " /stream"), 1u) << log;
  // The refused upload went again under the same number.
  log = readLog(P().log["upload500"]);
  EXPECT_GE(count(log, "/api/v1/upload?seq=1&token="), 2u) << log;
  // A pull answered 401 ends the connection: a clear failure, no hang.
  auto r = fetch(url("/refused"), proxyMap("pull401"));
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  // A FIN answered 400 fails the half-close (on the bare tunnel).
  auto t = tunnel("fin400");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto* hc = dynamic_cast<net::HalfCloser*>(t->get());
  ASSERT_NE(hc, nullptr);
  zantor::runtime::Error e = hc->CloseWrite();
  EXPECT_EQ(e.Text(), "stream FIN failed: bad status: 400 Bad Request");
  auto w = (*t)->Write(zantor::runtime::AsBytes("x"));
  EXPECT_TRUE(w.err);
  (*t)->Close();
  EXPECT_TRUE(logHas("fin400", "&close=1 stream"));
}

TEST_F(SudokuTunnelTest, ReadDeadlineEndsAWaitOnASilentTunnel) {
  auto t = tunnel("tunnel");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  (*t)->SetReadDeadline(zantor::runtime::DeadlineAfter(200ms));
  uint8_t b[16];
  auto r = (*t)->Read(b);  // the server waits for a handshake: nothing comes
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
  // A later deadline lets the connection go on; Close ends a waiting read
  // (or one about to begin: the outcome is the same).
  (*t)->SetReadDeadline(zantor::runtime::kNoDeadline);
  r = zantor::platform::net::nettest::DuringARead([&] { return (*t)->Read(b); }, [&] { (*t)->Close(); });
  EXPECT_TRUE(r.err) << r.n;
}

TEST_F(SudokuTunnelTest, FetchesInWsModeWithTheToken) {
  struct Case {
    std::string server, extra, logLine;
  } cases[] = {
      {"tunnel", "", "GET 127.0.0.1:" + std::to_string(P().port["tunnel"]) + " /ws?auth="},
      {"tunnel", R"(,"http-mask-multiplex":"auto")", "tunnel ws auth ok"},
      {"tunnel", R"(,"http-mask-host":"front.example:80")", "GET front.example /ws?auth="},
      {"root", R"(,"path-root":"edge")", "GET 127.0.0.1:" + std::to_string(P().port["root"]) + " /edge/ws?auth="},
  };
  for (const auto& c : cases) {
    auto r = fetch(url("/wsfetch"), proxyMap(c.server, c.extra, "ws"));
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << c.extra << ": " << r.out;
    EXPECT_NE(r.out.find("/wsfetch"), std::string::npos) << c.extra << ": " << r.out;
    EXPECT_TRUE(logHas(c.server, c.logLine)) << c.extra << ": " << readLog(P().log[c.server]);
  }
  // The server found the same token in the header and the query, signed
  // with the key, within its 60 s window, also under a path root.
  EXPECT_EQ(readLog(P().log["tunnel"]).find("auth refused"), std::string::npos) << readLog(P().log["tunnel"]);
  EXPECT_TRUE(logHas("root", "tunnel ws auth ok"));
  // A wrong key, or none, is refused at the upgrade.
  for (const char* key : {"wrong key", " "}) {
    zantor::transport::sudoku::obfs::httpmask::TunnelDialOptions o;
    o.Mode = "ws";
    o.AuthKey = key;
    auto t = zantor::transport::sudoku::obfs::httpmask::DialTunnel(
        zantor::runtime::Background(), "127.0.0.1:" + std::to_string(P().port["tunnel"]), o);
    ASSERT_FALSE(t.ok()) << key;
    EXPECT_EQ(t.error().Text(), "unexpected status: 403 Forbidden") << key;
  }
  std::string log = readLog(P().log["tunnel"]);
  EXPECT_NE(log.find("tunnel ws auth refused: bad token signature"), std::string::npos) << log;
  EXPECT_NE(log.find("tunnel ws auth refused: no bearer token"), std::string::npos) << log;
}

// The client hello rides in the opening request (the session's ed
// parameter, or the websocket URL's); the server hello comes back in the
// authorize body or the X-Sudoku-Early header, and the session's records
// start at once. Without an answer the full handshake runs on the tunnel.
TEST_F(SudokuTunnelTest, EarlyHandshake) {
  for (const char* mode : {"stream", "poll", "ws"}) {
    auto r = fetch(url("/early"), proxyMap("tunnel", "", mode));
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << mode << ": " << r.out;
  }
  std::string log = readLog(P().log["tunnel"]);
  EXPECT_GE(count(log, " early\n"), 3u) << log;
  // Unanswered: the fetch still completes, through the full handshake.
  for (const char* mode : {"stream", "ws"}) {
    auto r = fetch(url("/late"), proxyMap("early-none", "", mode));
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << mode << ": " << r.out;
  }
  log = readLog(P().log["early-none"]);
  EXPECT_EQ(count(log, " early\n"), 0u) << log;
  EXPECT_GE(count(log, " hello "), 2u) << log;
  // Another nonce, or an answer that is no base64url: the dial fails.
  struct Case {
    std::string server, mode, want;
  } cases[] = {
      {"early-nonce", "stream", "early handshake nonce mismatch"},
      {"early-nonce", "ws", "early handshake nonce mismatch"},
      {"early-bad", "stream", "stream authorize failed: decode early authorize payload failed"},
      {"early-bad", "ws", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto p = parse(proxyMap(c.server, "", c.mode));
    ASSERT_TRUE(p);
    Metadata m = toOrigin();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_FALSE(conn.ok()) << c.server << " " << c.mode;
    EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << c.mode << ": " << conn.error().Text();
  }
}

// Hostile answers end in a clear error at a fixed bound, not in memory
// that grows with what the server sends.
TEST_F(SudokuTunnelTest, HostileServersGiveClearErrors) {
  // A valid authorize answer followed by 8 MiB: only its first 4096 bytes
  // are read, and the fetch completes.
  auto r = fetch(url("/huge"), proxyMap("authorize-huge", "", "stream"));
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
  struct Case {
    std::string server, mode, want;
  } cases[] = {
      {"authorize-flood", "stream", "stream authorize failed: missing token"},
      {"header-flood", "poll", "header limit exceeded"},
  };
  for (const auto& c : cases) {
    auto t = tunnel(c.server, c.mode);
    ASSERT_FALSE(t.ok()) << c.server;
    EXPECT_NE(t.error().Text().find(c.want), std::string::npos) << c.server << ": " << t.error().Text();
  }
  // A poll line that never ends: the pull stops at the line bound (64 KiB)
  // and the connection fails saying so.
  auto t = tunnel("endless-line", "poll");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  (*t)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
  uint8_t b[16];
  auto rr = (*t)->Read(b);
  EXPECT_EQ(rr.err.Text(), "poll pull scan failed: bufio.Scanner: token too long");
  (*t)->Close();
}

// The end marker as an HTTP/2 trailer from a server that is not ours
// (nghttpd): the download ends after the pull's body.
TEST_F(SudokuTunnelTest, EndMarkerTrailerFromNghttpd) {
  std::ifstream ca(P().pki.caCert);
  std::string pem((std::istreambuf_iterator<char>(ca)), {});
  auto roots = zantor::platform::tls::CertPool::New();
  ASSERT_TRUE(roots->AppendCertsFromPEM(pem));
  auto cfg = std::make_shared<zantor::platform::tls::Config>();
  cfg->rootCAs = roots;
  zantor::transport::sudoku::obfs::httpmask::TunnelDialOptions o;
  o.Mode = "stream";
  o.TLSEnabled = true;
  o.HostOverride = "localhost";
  o.TLSConfig = cfg;
  auto t = zantor::transport::sudoku::obfs::httpmask::DialTunnel(
      zantor::runtime::Background(), "127.0.0.1:" + std::to_string(P().port["nghttpd"]), o);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  (*t)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
  std::string got;
  uint8_t b[64];
  zantor::runtime::IoResult r;
  for (;;) {
    r = (*t)->Read(b);
    got.append(b, b + r.n);
    if (r.err) break;
  }
  EXPECT_EQ(got, "from nghttpd");
  EXPECT_EQ(r.err, zantor::runtime::ErrEOF) << r.err.Text();
  (*t)->Close();
}

TEST_F(SudokuTunnelTest, WsOverTls) {
  std::ifstream ca(P().pki.caCert);
  std::string pem((std::istreambuf_iterator<char>(ca)), {});
  auto roots = zantor::platform::tls::CertPool::New();
  ASSERT_TRUE(roots->AppendCertsFromPEM(pem));
  auto cfg = std::make_shared<zantor::platform::tls::Config>();
  cfg->rootCAs = roots;
  zantor::transport::sudoku::obfs::httpmask::TunnelDialOptions o;
  o.Mode = "ws";
  o.TLSEnabled = true;
  o.HostOverride = "localhost";
  o.TLSConfig = cfg;
  o.AuthKey = kKey;
  auto t = zantor::transport::sudoku::obfs::httpmask::DialTunnel(
      zantor::runtime::Background(), "127.0.0.1:" + std::to_string(P().port["tls"]), o);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto far = P().relayTo->Accept();
  ASSERT_TRUE(far.ok()) << far.error().Text();
  ASSERT_FALSE((*t)->Write(zantor::runtime::AsBytes("ping")).err);
  uint8_t b[16];
  (*far)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
  auto r = (*far)->Read(b);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(b, b + r.n), "ping");
  ASSERT_FALSE((*far)->Write(zantor::runtime::AsBytes("pong")).err);
  (*t)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
  r = (*t)->Read(b);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(b, b + r.n), "pong");
  (*t)->Close();
  (*far)->Close();
  std::string log = readLog(P().log["tls"]);
  // No application protocols offered: the upgrade runs on HTTP/1.1.
  EXPECT_NE(log.find("GET localhost:" + std::to_string(P().port["tls"]) + " /ws?auth="), std::string::npos) << log;
  EXPECT_NE(log.find("tunnel ws auth ok"), std::string::npos) << log;
}

// The bare tunnels (stream, poll, ws) and Sudoku connections over them (the
// early handshake wraps those) in the contract suite: the far end is a TCP
// connection the Go server (relaying each session, or serving its target)
// makes to a listener here.
struct ContractPeers : pp::SuitePeers {
  std::shared_ptr<net::TcpListener> relayTo, target;
  uint16_t relayPort = 0, sudokuPort = 0;
};

ContractPeers& contractPeers() {
  static ContractPeers* peers = [] {
    auto* p = new ContractPeers();
    auto r = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    auto t = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!r || !t) {
      p->failure = "listen failed";
      return p;
    }
    p->relayTo = *r;
    p->target = *t;
    p->relayPort = pp::FreePort();
    p->start("relay",
             {gPeer, "-tunnel", "-listen", "127.0.0.1:" + std::to_string(p->relayPort), "-seed", kKey,
              "-tunnel-relay", (*r)->Addr().String()},
             p->relayPort);
    p->sudokuPort = pp::FreePort();
    p->start("sudoku", {gPeer, "-tunnel", "-listen", "127.0.0.1:" + std::to_string(p->sudokuPort), "-seed", kKey},
             p->sudokuPort);
    return p;
  }();
  return *peers;
}

zantor::runtime::Result<net::nettest::ConnPair> bareTunnelPair(const std::string& mode) {
  ContractPeers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  zantor::transport::sudoku::obfs::httpmask::TunnelDialOptions o;
  o.Mode = mode;
  o.AuthKey = kKey;
  auto a = zantor::transport::sudoku::obfs::httpmask::DialTunnel(
      zantor::runtime::Background(), "127.0.0.1:" + std::to_string(peers.relayPort), o);
  if (!a) return a.error();
  auto b = peers.relayTo->Accept();
  if (!b) return b.error();
  return net::nettest::ConnPair{*a, *b, nullptr};
}

zantor::runtime::Result<net::nettest::ConnPair> sudokuOverTunnelPair(const std::string& mode) {
  ContractPeers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  zantor::adapter::outbound::SudokuOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = peers.sudokuPort;
  o.Key = kKey;
  o.HTTPMaskMode = mode;
  auto s = zantor::adapter::outbound::NewSudoku(o);
  if (!s) return s.error();
  Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = peers.target->Addr().port;
  auto a = (*s)->DialContext(zantor::runtime::Background(), m);
  if (!a) return a.error();
  auto b = peers.target->Accept();
  if (!b) return b.error();
  return net::nettest::ConnPair{*a, *b, *s};
}

ZANTOR_CONN_CONTRACT(SudokuStreamTunnel, [] { return bareTunnelPair("stream"); });
ZANTOR_CONN_CONTRACT(SudokuOverStreamTunnel, [] { return sudokuOverTunnelPair("stream"); });
ZANTOR_CONN_CONTRACT(SudokuPollTunnel, [] { return bareTunnelPair("poll"); });
ZANTOR_CONN_CONTRACT(SudokuWsTunnel, [] { return bareTunnelPair("ws"); });
ZANTOR_CONN_CONTRACT(SudokuOverWsTunnel, [] { return sudokuOverTunnelPair("ws"); });

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
