// The fetch binary end to end: JSON on standard input, one answer line on
// standard output, against nginx, dnsmasq and scripted origins on
// 127.0.0.1. Every test also checks that nothing but the answer reaches
// standard output and nothing at all reaches standard error.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <sstream>
#include <string>

#include "peers.h"
#include "platform/net/nettest/wait.h"

namespace {

using peers::milliseconds;

struct Answer {
  bool ok = false;
  int64_t status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  int64_t elapsedMs = -1;
  std::string code;
  std::string message;
  std::string raw;
  peers::RunResult run;
};

std::string Quote(const std::string& s) {
  return boost::json::serialize(boost::json::value(s));
}

// Checks the process contract and reads the answer.
Answer ParseRun(peers::RunResult run) {
  Answer a;
  a.run = run;
  a.raw = run.out;
  EXPECT_FALSE(run.timedOut) << "the tool did not end";
  EXPECT_EQ(run.exitCode, 0) << "signal " << run.signal;
  EXPECT_EQ(run.err, "") << "standard error must stay empty";
  EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n' && run.out.find('\n') == run.out.size() - 1)
      << "standard output must be exactly one line: " << run.out.substr(0, 300);
  boost::system::error_code ec;
  auto v = boost::json::parse(run.out, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "answer is not a JSON object: " << run.out.substr(0, 300);
    return a;
  }
  const auto& o = v.as_object();
  if (auto* p = o.if_contains("ok")) a.ok = p->as_bool();
  if (auto* p = o.if_contains("status")) a.status = p->as_int64();
  if (auto* p = o.if_contains("body")) a.body = std::string(p->as_string());
  if (auto* p = o.if_contains("elapsedMs")) a.elapsedMs = p->as_int64();
  if (auto* p = o.if_contains("headers")) {
    for (const auto& [k, val] : p->as_object()) a.headers[std::string(k)] = std::string(val.as_string());
  }
  if (auto* p = o.if_contains("error")) {
    a.code = std::string(p->at("code").as_string());
    a.message = std::string(p->at("message").as_string());
  }
  return a;
}

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<peers::ScratchDir>();
    pki_ = std::make_unique<peers::TestPKI>(dir_->Path());
    peers::LeafRequest good;
    good.commonName = "origin.test";
    good.dnsNames = {"origin.test", "localhost"};
    good.ipAddresses = {"127.0.0.1"};
    auto server = pki_->Leaf("server", good);
    peers::LeafRequest expired = good;
    expired.notBefore = std::chrono::hours(-24 * 10);
    expired.notAfter = std::chrono::hours(-24);
    auto expiredFiles = pki_->Leaf("expired", expired);
    peers::LeafRequest wrong;
    wrong.commonName = "wrong.test";
    wrong.dnsNames = {"wrong.test"};
    auto wrongFiles = pki_->Leaf("wrongname", wrong);
    peers::LeafRequest self = good;
    self.selfSigned = true;
    auto selfFiles = pki_->Leaf("selfsigned", self);

    httpPort_ = peers::FreePort();
    httpsPort_ = peers::FreePort();
    expiredPort_ = peers::FreePort();
    wrongPort_ = peers::FreePort();
    selfPort_ = peers::FreePort();
    auto tlsServer = [](uint16_t port, const peers::CertFiles& f) {
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
             f.cert + ";\n    ssl_certificate_key " + f.key +
             ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
             "    location / { return 200 \"hello over $ssl_protocol\\n\"; }\n  }\n";
    };
    std::string blocks = "  server {\n    listen 127.0.0.1:" + std::to_string(httpPort_) +
                         ";\n    location / { return 200 \"hello from nginx\\n\"; }\n"
                         "    location /redirect { return 302 /elsewhere; }\n  }\n" +
                         tlsServer(httpsPort_, server) + tlsServer(expiredPort_, expiredFiles) +
                         tlsServer(wrongPort_, wrongFiles) + tlsServer(selfPort_, selfFiles);
    nginx_ = std::make_unique<peers::Nginx>(
        *dir_, blocks, std::vector<uint16_t>{httpPort_, httpsPort_, expiredPort_, wrongPort_, selfPort_});
    origin_ = std::make_unique<peers::ScriptedOrigin>(Script);
    certDir_ = dir_->File("empty-cert-dir");
    ::mkdir(certDir_.c_str(), 0755);
  }

  static void TearDownTestSuite() {
    origin_.reset();
    nginx_.reset();
    pki_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(nginx_ && nginx_->Ready()) << "nginx (nginx-light) must be installed and start:\n"
                                           << (nginx_ ? nginx_->Log() : "");
  }

  // The answers of the scripted origin, by path.
  static void Script(const peers::ScriptedOrigin::Exchange& x) {
    std::string path = x.head.substr(x.head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    path = path.substr(0, path.find('?'));
    if (path == "/hang") {
      x.Sleep(milliseconds(60000));
    } else if (path == "/drip") {
      x.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      for (int i = 0; i < 10 && x.Sleep(milliseconds(400)); ++i) x.Send("x");
    } else if (path == "/declared-too-long") {
      x.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
      x.Sleep(milliseconds(30000));
    } else if (path == "/undeclared-too-long") {
      x.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(200, 'a'));
      x.Sleep(milliseconds(30000));
    } else if (path == "/chunked-too-long") {
      x.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n" + std::string(200, 'a') + "\r\n");
      x.Sleep(milliseconds(30000));
    } else if (path == "/length-beyond-64-bits") {
      x.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000000000000000000000\r\n\r\nabc");
      x.Sleep(milliseconds(30000));
    } else if (path == "/big-text" || path == "/big-text-chunked" || path == "/late-bad-utf8") {
      // Sent in odd-sized pieces, so sequences and escapes straddle reads.
      std::string body = path == "/late-bad-utf8" ? BigText().substr(0, 300000) + "\xE2\x82x" : BigText();
      bool chunked = path == "/big-text-chunked";
      x.Send(chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      for (size_t at = 0; at < body.size(); at += 7001) {
        std::string piece = body.substr(at, 7001);
        if (chunked) {
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          piece = size + piece + "\r\n";
        }
        if (!x.Send(piece)) return;
      }
      if (chunked) x.Send("0\r\n\r\n");
    } else if (path == "/not-utf8") {
      x.Send(
          "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\xff\xfe"
          "AB");
    } else if (path == "/truncated") {
      x.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    } else if (path == "/headers") {
      x.Send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Subscription-Userinfo: upload=1; download=2\r\nSubscription-Userinfo: total=3\r\n"
          "Profile-Update-Interval: 24\r\nX-Brand-Vantro-Subscription-Userinfo: expire=4\r\n"
          "Set-Cookie: session=secret\r\nX-Other: dropped\r\nServer: scripted\r\n"
          "X-Big-Vantro-Subscription-Userinfo: " +
          std::string(16385, 'b') + "\r\nContent-Length: 3\r\n\r\nok\n");
    } else if (path == "/redirect") {
      x.Send(
          "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Type: text/html\r\n"
          "Content-Length: 6\r\n\r\nmoved\n");
    } else if (path == "/echo") {
      // The request head back as the body, so a test sees what was sent.
      x.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(x.head.size()) + "\r\n\r\n" + x.head);
    } else {
      x.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  }

  static std::string Http(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
  }
  static std::string Https(uint16_t port, const std::string& path = "/") {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  static std::string Scripted(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(origin_->Port()) + path;
  }

  // About 1 MiB of text with short lines, every kind of escape and
  // multi-byte characters (also U+2028, which the answer escapes).
  static std::string BigText() {
    static const std::string text = [] {
      std::string t;
      for (int i = 0; t.size() < (1u << 20); ++i) {
        t += "line " + std::to_string(i) +
             " caf\xC3\xA9 <a href=\"x\">&amp;</a>\t\xE2\x80\xA8 \xF0\x9F\x98\x80\\\r\n";
      }
      return t;
    }();
    return text;
  }

  // Runs the binary with the JSON request and checks the process contract.
  static Answer Fetch(const std::string& json, peers::RunOptions opts = {}) {
    opts.stdinData = json;
    opts.env.try_emplace("SSL_CERT_FILE", pki_->CACert());
    opts.env.try_emplace("SSL_CERT_DIR", certDir_);
    return ParseRun(peers::Run({QUAYLET_FETCH_BIN}, opts));
  }

  static inline std::unique_ptr<peers::ScratchDir> dir_;
  static inline std::unique_ptr<peers::TestPKI> pki_;
  static inline std::unique_ptr<peers::Nginx> nginx_;
  static inline std::unique_ptr<peers::ScriptedOrigin> origin_;
  static inline std::string certDir_;
  static inline uint16_t httpPort_, httpsPort_, expiredPort_, wrongPort_, selfPort_;
};

TEST_F(FetchTest, DirectOverHttpAndHttps) {
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  } cases[] = {
      {"http subscription, default proxy",
       R"({"url":)" + Quote(Http("/sub")) + R"(,"allowHttpSubscription":true})", "hello from nginx\n"},
      {"https, default proxy", R"({"url":)" + Quote(Https(httpsPort_)) + "}", "hello over TLSv1.3\n"},
      {"https, null proxy", R"({"url":)" + Quote(Https(httpsPort_)) + R"(,"proxy":null})",
       "hello over TLSv1.3\n"},
      // Dialled and its certificate checked as the IPv4 address it maps.
      {"https, IPv4-mapped host",
       R"({"url":"https://[::ffff:127.0.0.1]:)" + std::to_string(httpsPort_) + R"(/"})",
       "hello over TLSv1.3\n"},
      {"https, direct proxy map",
       R"({"url":)" + Quote(Https(httpsPort_)) +
           R"(,"method":"get","proxy":{"type":"direct","name":"d","skip-cert-verify":" False "},"timeoutMs":5000})",
       "hello over TLSv1.3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Fetch(c.request);
    EXPECT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers, (std::map<std::string, std::string>{{"content-type", "text/plain"}}));
    EXPECT_GE(a.elapsedMs, 0);
  }
}

TEST_F(FetchTest, RequestAsSent) {
  Answer a = Fetch(
      R"({"url":)" + Quote(Scripted("/echo?q=1")) +
      R"(,"allowHttpSubscription":true,"headers":{"Accept":"text/plain","X-Client-Protocol-Capabilities":"v2"}})");
  ASSERT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(a.body.rfind("GET /echo?q=1 HTTP/1.1\r\n", 0), 0u) << a.raw;
  EXPECT_NE(a.body.find("Accept: text/plain\r\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("X-Client-Protocol-Capabilities: v2\r\n"), std::string::npos) << a.body;
  // No User-Agent unless the request names one.
  EXPECT_EQ(a.body.find("User-Agent"), std::string::npos) << a.body;
}

TEST_F(FetchTest, RejectProxyFailsTheRequest) {
  Answer a = Fetch(R"({"url":)" + Quote(Https(httpsPort_)) + R"(,"proxy":{"type":"reject","name":"r"}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.code, "NETWORK");
  EXPECT_EQ(a.message, "The request could not be completed");
}

// A machine out of threads: the tool runs as a user allowed only a few
// processes (threads count), so whichever task it starts first past them is
// refused, its timer thread among them, or a task that building the proxy
// starts (the userspace stack's of a wireguard map). A request that could
// not start is one that could not be completed, not an invalid
// configuration, and the answer still comes as one line. The user id is one
// no other process has, so the limit counts the tool's threads alone.
TEST_F(FetchTest, NoThreadLeftIsANetworkFailure) {
  if (::geteuid() != 0 || peers::FindProgram("setpriv").empty() || peers::FindProgram("prlimit").empty()) {
    GTEST_SKIP() << "needs root, setpriv and prlimit to run the tool as a user with no thread to spare";
  }
  const std::string id = std::to_string(200000 + ::getpid() % 100000);
  auto limited = [&](int threads, std::string program) {
    return std::vector<std::string>{peers::FindProgram("setpriv"),
                                    "--reuid=" + id,
                                    "--regid=" + id,
                                    "--clear-groups",
                                    peers::FindProgram("prlimit"),
                                    "--nproc=" + std::to_string(threads),
                                    "--",
                                    std::move(program)};
  };
  if (peers::Run(limited(1, "/bin/true"), {}).exitCode != 0) {
    GTEST_SKIP() << "this system does not let root run a program as another user with a process limit";
  }
  // With threads to spare the wireguard map fails too (nothing listens on
  // its port), as NETWORK.
  const std::string wireguard =
      R"(,"proxy":{"type":"wireguard","server":"127.0.0.1","port":)" + std::to_string(peers::FreePort()) +
      R"(,"ip":"10.0.0.2","private-key":"waBJdHz7xH4x4aXoNCmMU3eYs+CLloTF22mWho2SN6E=",)"
      R"("public-key":"mlEcyeQUnKu8PgCyFBjUWM3DC448nirwJhUGfEfxL1E="})";
  for (const std::string& proxy : {std::string(), wireguard}) {
    for (int threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE((proxy.empty() ? "direct, " : "wireguard, ") + std::to_string(threads));
      peers::RunOptions opts;
      opts.stdinData = R"({"url":)" + Quote(Https(httpsPort_)) + R"(,"timeoutMs":5000)" + proxy + "}";
      opts.env.try_emplace("SSL_CERT_FILE", pki_->CACert());
      Answer a = ParseRun(peers::Run(limited(threads, QUAYLET_FETCH_BIN), opts));
      if (a.ok) continue;
      EXPECT_EQ(a.code, "NETWORK") << a.raw;
      EXPECT_EQ(a.message, "The request could not be completed");
    }
  }
}

// Each row of the failure table that the checks produce, from the binary.
TEST_F(FetchTest, InputFailureRows) {
  const std::string https = Quote(Https(httpsPort_));
  const std::string http = Quote(Http("/"));
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {std::string(20971521, ' '), "Request input exceeds the allowed size"},
      {"{", "Request input is invalid JSON"},
      {R"({"url":)" + https + R"(,"extra":1})", "Request input is invalid JSON"},
      {R"({"url":)" + https + "} {}", "Only one request is supported"},
      {R"({"url":)" + https + R"(,"method":"PUT"})", "Only GET and POST are supported"},
      {R"({"url":"https://user@127.0.0.1/"})", "A valid request URL is required"},
      // Ports no server listens on (once a NETWORK failure at the dial).
      {R"({"url":"https://127.0.0.1:0/"})", "A valid request URL is required"},
      {R"({"url":"https://127.0.0.1:65536/"})", "A valid request URL is required"},
      {R"({"url":"https://127.0.0.1:-1/"})", "A valid request URL is required"},
      {R"({"url":)" + Quote(Http("/api/v1/user/info")) + R"(,"allowHttpAccount":true,"brand":"tolvin"})",
       "HTTP account request is outside the permitted brand origin or route"},
      {R"({"url":)" + http + "}", "HTTPS is required for this request"},
      {R"({"url":)" + http + R"(,"allowHttpSubscription":true,"method":"POST","body":"x"})",
       "HTTP subscriptions only support GET without a body"},
      {R"({"url":)" + https + R"(,"body":"x"})", "Request size or method is invalid"},
      {R"({"url":)" + https + R"(,"timeoutMs":120001})", "Timeout is outside the supported range"},
      {R"({"url":)" + https + R"(,"maxBodyBytes":16777217})",
       "Response limit is outside the supported range"},
      {R"({"url":)" + https + R"(,"headers":{"host":"x"}})", "Request headers are invalid"},
      {R"({"url":)" + http + R"(,"allowHttpSubscription":true,"headers":{"Authorization":"x"}})",
       "HTTP subscription headers are restricted"},
      {R"({"url":)" + https + R"(,"proxy":{"type":"qz"}})",
       "Proxy types requiring a local listener are unavailable"},
      {R"({"url":)" + https + R"(,"proxy":{"type":"direct","opts":[{"skip_cert_verify":"yes"}]}})",
       "Proxy must verify certificates and use its own dialer"},
      {R"({"url":)" + https + R"(,"proxy":{}})", "Proxy configuration is invalid"},
      {R"({"url":)" + https + R"(,"proxy":{"type":"no-such-type"}})", "Proxy configuration is invalid"},
      // Maps that could never reach their server are refused before
      // anything is sent: a port past 16 bits (once cut to 4464), a
      // WireGuard map without the server's key.
      {R"({"url":)" + https +
           R"(,"proxy":{"type":"hysteria2","server":"127.0.0.1","port":70000,"password":"secret"}})",
       "Proxy configuration is invalid"},
      {R"({"url":)" + https +
           R"(,"proxy":{"type":"wireguard","server":"127.0.0.1","port":51820,"ip":"10.0.0.2",)"
           R"("private-key":"waBJdHz7xH4x4aXoNCmMU3eYs+CLloTF22mWho2SN6E="}})",
       "Proxy configuration is invalid"},
      // A null port (a QUIC type dialled port 0 and waited out its whole
      // timeout) and a server that holds a port (it went to DNS as a name).
      {R"({"url":)" + https +
           R"(,"proxy":{"type":"tuic","server":"127.0.0.1","port":null,)"
           R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","password":"secret"}})",
       "Proxy configuration is invalid"},
      {R"({"url":)" + https + R"(,"proxy":{"type":"socks5","server":"127.0.0.1:17100","port":1080}})",
       "Proxy configuration is invalid"},
      // Settings every dial failed on: an IPv6-only look-up and an IPv6
      // server (IPv6 is off), ECH on the standard TLS client (no preset).
      {R"({"url":)" + https +
           R"(,"proxy":{"type":"socks5","server":"127.0.0.1","port":1080,"ip-version":"ipv6"}})",
       "Proxy configuration is invalid"},
      {R"({"url":)" + https + R"(,"proxy":{"type":"socks5","server":"::1","port":1080}})",
       "Proxy configuration is invalid"},
      {R"({"url":)" + https +
           R"(,"proxy":{"type":"trojan","server":"127.0.0.1","port":443,"password":"secret",)"
           R"("ech-opts":{"enable":true}}})",
       "Proxy configuration is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 120));
    Answer a = Fetch(c.input);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, "INPUT");
    EXPECT_EQ(a.message, c.message);
    EXPECT_GE(a.elapsedMs, 0);
  }
}

TEST_F(FetchTest, ResponseFailureRows) {
  struct Case {
    std::string name;
    std::string url;
    std::string extra;
    std::string code;
    std::string message;
  } cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(peers::FreePort()) + "/", "", "NETWORK",
       "The request could not be completed"},
      {"no answer", Scripted("/hang"), R"(,"timeoutMs":1000)", "NETWORK",
       "The request could not be completed"},
      {"trickled body past the timeout", Scripted("/drip"), R"(,"timeoutMs":1000)", "NETWORK",
       "The response could not be read"},
      {"body cut short", Scripted("/truncated"), "", "NETWORK", "The response could not be read"},
      {"declared length over the limit", Scripted("/declared-too-long"), R"(,"maxBodyBytes":100)", "INPUT",
       "Response exceeds the allowed size"},
      {"body over the limit without a length", Scripted("/undeclared-too-long"), R"(,"maxBodyBytes":100)",
       "INPUT", "Response exceeds the allowed size"},
      {"chunked body over the limit", Scripted("/chunked-too-long"), R"(,"maxBodyBytes":100)", "INPUT",
       "Response exceeds the allowed size"},
      {"invalid UTF-8", Scripted("/not-utf8"), "", "INPUT", "Response is not valid UTF-8"},
      {"declared length beyond 64 bits", Scripted("/length-beyond-64-bits"), "", "INPUT",
       "Response exceeds the allowed size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a timeout of their own get one past the origins' 30 s
    // hold, so that only the failure itself can end them early.
    std::string timeout = c.extra.find("timeoutMs") == std::string::npos ? R"(,"timeoutMs":60000)" : "";
    Answer a = Fetch(R"({"url":)" + Quote(c.url) + R"(,"allowHttpSubscription":true)" + c.extra + timeout + "}");
    EXPECT_FALSE(a.ok) << a.raw;
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
    // Over-limit answers come as soon as the limit is passed, and the 1 s
    // timeouts end their rows: neither waits for the origins, which hold
    // their connections open for 30 s. A row needs a second or less; the
    // bound leaves room for a machine many times slower.
    EXPECT_LT(a.run.wall.count(), 25000);
  }
}

TEST_F(FetchTest, LargeBodiesArriveWhole) {
  for (std::string path : {"/big-text", "/big-text-chunked"}) {
    SCOPED_TRACE(path);
    Answer a = Fetch(R"({"url":)" + Quote(Scripted(path)) + R"(,"allowHttpSubscription":true})");
    ASSERT_TRUE(a.ok) << a.raw.substr(0, 300);
    EXPECT_TRUE(a.body == BigText()) << "the body differs";
    // What a script must not see raw.
    EXPECT_EQ(a.raw.find_first_of("<>&\t\r"), std::string::npos);
    EXPECT_EQ(a.raw.find("\xE2\x80\xA8"), std::string::npos);
  }
  Answer bad = Fetch(R"({"url":)" + Quote(Scripted("/late-bad-utf8")) + R"(,"allowHttpSubscription":true})");
  EXPECT_EQ(bad.message, "Response is not valid UTF-8") << bad.raw;
}

// A caller whose end of the pipe is non-blocking (set so by itself, or
// inherited from a runtime that made its own standard output so), and who
// reads only late: the answer, larger than the pipe, still arrives whole.
// The stand-in caller starts the tool on such a pipe and reads nothing
// until the tool has filled half of it and half a second more has passed.
TEST_F(FetchTest, ANonBlockingPipeReadLateGetsTheWholeAnswer) {
  static constexpr const char* kCaller = R"(
import fcntl, os, subprocess, sys, termios, time, array
r, w = os.pipe()
os.set_blocking(w, False)
child = subprocess.Popen(sys.argv[1:], stdout=w)
os.close(w)
end = time.monotonic() + 30
while child.poll() is None and time.monotonic() < end:
    queued = array.array("i", [0])
    fcntl.ioctl(r, termios.FIONREAD, queued)
    if queued[0] >= fcntl.fcntl(r, fcntl.F_GETPIPE_SZ) // 2:
        break
    time.sleep(0.01)
time.sleep(0.5)
while True:
    piece = os.read(r, 1 << 16)
    if not piece:
        break
    sys.stdout.buffer.write(piece)
sys.stdout.buffer.flush()
sys.exit(child.wait())
)";
  peers::RunOptions opts;
  opts.stdinData = R"({"url":)" + Quote(Scripted("/big-text")) + R"(,"allowHttpSubscription":true})";
  opts.env.try_emplace("SSL_CERT_FILE", pki_->CACert());
  Answer a = ParseRun(peers::Run({peers::FindProgram("python3"), "-c", kCaller, QUAYLET_FETCH_BIN}, opts));
  ASSERT_TRUE(a.ok) << a.raw.size() << " bytes: " << a.raw.substr(0, 300);
  EXPECT_TRUE(a.body == BigText()) << "the body differs";
}

// With neither override the system's trust store alone decides: the test
// authority is unknown to it, which is a TLS answer. A hashed folder given
// by SSL_CERT_DIR adds a private authority.
TEST_F(FetchTest, SystemTrustStoreAndItsOverrides) {
  auto hash =
      peers::Run({peers::FindProgram("openssl"), "x509", "-hash", "-noout", "-in", pki_->CACert()}, {});
  ASSERT_EQ(hash.exitCode, 0) << hash.err;
  std::string hashed = dir_->File("hashed-ca");
  ::mkdir(hashed.c_str(), 0755);
  {
    std::ifstream in(pki_->CACert());
    std::ofstream(hashed + "/" + hash.out.substr(0, hash.out.find('\n')) + ".0") << in.rdbuf();
  }
  const std::string request = R"({"url":)" + Quote(Https(httpsPort_)) + "}";
  peers::RunOptions run;
  run.stdinData = request;
  Answer system = ParseRun(
      peers::Run({"/usr/bin/env", "-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR", QUAYLET_FETCH_BIN}, run));
  EXPECT_EQ(system.code, "TLS") << system.raw;
  EXPECT_EQ(system.message, "TLS certificate verification failed");
  run.env["SSL_CERT_DIR"] = hashed;
  Answer viaDir = ParseRun(peers::Run({"/usr/bin/env", "-u", "SSL_CERT_FILE", QUAYLET_FETCH_BIN}, run));
  EXPECT_TRUE(viaDir.ok) << viaDir.raw;
  EXPECT_EQ(viaDir.body, "hello over TLSv1.3\n");
}

TEST_F(FetchTest, CertificateFailuresAreTLS) {
  for (uint16_t port : {expiredPort_, wrongPort_, selfPort_}) {
    SCOPED_TRACE(port == expiredPort_ ? "expired" : port == wrongPort_ ? "wrong name" : "self-signed");
    Answer a = Fetch(R"({"url":)" + Quote(Https(port)) + "}");
    EXPECT_FALSE(a.ok) << a.raw;
    EXPECT_EQ(a.code, "TLS");
    EXPECT_EQ(a.message, "TLS certificate verification failed");
  }
}

TEST_F(FetchTest, AllowedHeadersJoinedAndRedirectUnchanged) {
  Answer a = Fetch(R"({"url":)" + Quote(Scripted("/headers")) + R"(,"allowHttpSubscription":true})");
  ASSERT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(a.body, "ok\n");
  EXPECT_EQ(a.headers, (std::map<std::string, std::string>{
                           {"content-type", "text/plain; charset=utf-8"},
                           {"subscription-userinfo", "upload=1; download=2; total=3"},
                           {"profile-update-interval", "24"},
                           {"x-brand-vantro-subscription-userinfo", "expire=4"},
                       }));

  for (const std::string& url : {Scripted("/redirect"), Http("/redirect")}) {
    SCOPED_TRACE(url);
    Answer r = Fetch(R"({"url":)" + Quote(url) + R"(,"allowHttpSubscription":true})");
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.status, 302);
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(r.headers.count("location"), 0u);  // not an allowed header
    EXPECT_EQ(r.headers.count("content-type"), 1u);
  }
}

TEST_F(FetchTest, SigtermDuringASlowRequestStillAnswers) {
  int before = origin_->Requests();
  std::thread killer;
  peers::RunOptions opts;
  opts.onStart = [&](pid_t pid) {
    killer = std::thread([before, pid] {
      if (origin_->WaitRequests(before + 1, milliseconds(20000))) ::kill(pid, SIGTERM);
    });
  };
  opts.timeout = milliseconds(30000);
  Answer a = Fetch(
      R"({"url":)" + Quote(Scripted("/hang")) + R"(,"allowHttpSubscription":true,"timeoutMs":60000})", opts);
  killer.join();
  EXPECT_FALSE(a.ok) << a.raw;
  EXPECT_EQ(a.code, "NETWORK");
  EXPECT_EQ(a.message, "The request could not be completed");
  EXPECT_LT(a.run.wall.count(), 20000);
}

// A dial that ignores its context altogether: the tool runs with a
// connect(2) that never returns for the origin's port (stuck_connect.c), so
// the fetch's own timeout cannot end it. The watchdog answers at timeoutMs
// and its grace all the same: NETWORK, one line, exit status 0. An answer
// before timeoutMs would mean the stand-in was not in place (the port is
// closed, which refuses at once).
TEST_F(FetchTest, ADialThatIgnoresItsContextStillAnswersOnTime) {
  constexpr int64_t kTimeoutMs = 1000;
  peers::RunOptions opts;
  const uint16_t port = peers::FreePort();
  opts.env["LD_PRELOAD"] = STUCK_CONNECT_LIB;
  opts.env["QUAYLET_TEST_STUCK_PORT"] = std::to_string(port);
  opts.timeout = milliseconds(60000);
  Answer a = Fetch(R"({"url":"http://127.0.0.1:)" + std::to_string(port) +
                       R"(/","allowHttpSubscription":true,"timeoutMs":)" + std::to_string(kTimeoutMs) + "}",
                   opts);
  EXPECT_FALSE(a.ok) << a.raw;
  EXPECT_EQ(a.code, "NETWORK");
  EXPECT_EQ(a.message, "The request could not be completed");
  // The grace is 50 ms: on an idle machine the answer comes within it; the
  // upper bound only tells a late answer from none, on a loaded machine.
  EXPECT_GE(a.elapsedMs, kTimeoutMs + 50) << a.raw;
  EXPECT_LT(a.elapsedMs, kTimeoutMs + 10000) << a.raw;
}

// A body read that ignores its context, past a response head that came in
// time: the watchdog answers as the run's own timeout would have, with the
// body's read failed.
TEST_F(FetchTest, ABodyReadThatIgnoresItsContextAnswersAsABodyCutOff) {
  constexpr int64_t kTimeoutMs = 1000;
  peers::RunOptions opts;
  opts.env["LD_PRELOAD"] = STUCK_CONNECT_LIB;
  opts.env["QUAYLET_TEST_STUCK_READ_PORT"] = std::to_string(origin_->Port());
  opts.timeout = milliseconds(60000);
  Answer a = Fetch(R"({"url":)" + Quote(Scripted("/drip")) + R"(,"allowHttpSubscription":true,"timeoutMs":)" +
                       std::to_string(kTimeoutMs) + "}",
                   opts);
  EXPECT_FALSE(a.ok) << a.raw;
  EXPECT_EQ(a.code, "NETWORK");
  EXPECT_EQ(a.message, "The response could not be read") << a.raw;
  EXPECT_GE(a.elapsedMs, kTimeoutMs + 50) << a.raw;
  EXPECT_LT(a.elapsedMs, kTimeoutMs + 10000) << a.raw;
}

// The same stuck dial, and a signal while it hangs: the signal cancels the
// fetch, which cannot end by itself, so the watchdog answers 50 ms after the
// signal instead of at timeoutMs. One of the signals is among those that a
// caller's limits send (SIGXCPU, for processor time).
TEST_F(FetchTest, ASignalDuringADialThatIgnoresItsContextAnswersAtOnce) {
  constexpr int64_t kTimeoutMs = 30000;
  const uint16_t port = peers::FreePort();
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGXCPU, "SIGXCPU"}}) {
    SCOPED_TRACE(name);
    const std::string mark = dir_->File(std::string("stuck-") + name);
    ::unlink(mark.c_str());
    std::thread sender;
    bool sent = false;
    peers::RunOptions opts;
    opts.env["LD_PRELOAD"] = STUCK_CONNECT_LIB;
    opts.env["QUAYLET_TEST_STUCK_PORT"] = std::to_string(port);
    opts.env["QUAYLET_TEST_STUCK_MARK"] = mark;
    opts.timeout = milliseconds(90000);
    opts.onStart = [&, sig = sig](pid_t pid) {
      sender = std::thread([&, pid, sig] {
        sent = static_cast<bool>(zantor::platform::net::nettest::Eventually(
            [&] { return ::access(mark.c_str(), F_OK) == 0; }, "the dial stuck", milliseconds(20000)));
        if (sent) ::kill(pid, sig);
      });
    };
    Answer a = Fetch(R"({"url":"http://127.0.0.1:)" + std::to_string(port) +
                         R"(/","allowHttpSubscription":true,"timeoutMs":)" + std::to_string(kTimeoutMs) + "}",
                     opts);
    sender.join();
    ASSERT_TRUE(sent) << "the dial never got stuck: " << a.raw;
    EXPECT_FALSE(a.ok) << a.raw;
    EXPECT_EQ(a.code, "NETWORK");
    EXPECT_EQ(a.message, "The request could not be completed");
    // Milliseconds after the signal on an idle machine; the bound only tells
    // an answer hastened by the signal from one at timeoutMs.
    EXPECT_LT(a.elapsedMs, kTimeoutMs / 2) << a.raw;
  }
}

// Header names that are not tokens and values with control characters are
// refused as the caller's error before anything is dialled: the proxy (the
// scripted origin) never sees a connection. The last row is the control: a
// valid header does reach it.
TEST_F(FetchTest, MalformedHeadersRefusedBeforeAnyConnection) {
  const std::string proxy = R"(,"proxy":{"type":"http","name":"p","server":"127.0.0.1","port":)" +
                            std::to_string(origin_->Port()) + "}";
  struct Case {
    std::string headers;
    std::string code;
    std::string message;
  } cases[] = {
      {R"({"X A":"v"})", "INPUT", "Request headers are invalid"},
      {R"({"X-A ":"v"})", "INPUT", "Request headers are invalid"},
      {R"({"X\tA":"v"})", "INPUT", "Request headers are invalid"},
      {R"({"":"v"})", "INPUT", "Request headers are invalid"},
      {R"({"X\u007f":"v"})", "INPUT", "Request headers are invalid"},
      {R"({"X-\u00e9":"v"})", "INPUT", "Request headers are invalid"},
      {R"({"X-A":"a\u0001b"})", "INPUT", "Request headers are invalid"},
      {R"({"X-A":"a\u000bb"})", "INPUT", "Request headers are invalid"},
      {R"({"X-A":"a\u007fb"})", "INPUT", "Request headers are invalid"},
      {R"({"X-A":"tab\tand \u00e9"})", "NETWORK", "The request could not be completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    int before = origin_->Requests();
    Answer a = Fetch(R"({"url":)" + Quote(Https(httpsPort_)) + R"(,"headers":)" + c.headers + proxy + "}");
    EXPECT_FALSE(a.ok) << a.raw;
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
    bool dialled = c.code != "INPUT";
    if (dialled) {
      EXPECT_TRUE(origin_->WaitRequests(before + 1, milliseconds(10000)));
    }
    EXPECT_EQ(origin_->Requests(), before + (dialled ? 1 : 0));
  }
}

// Waits until the process sleeps in poll, that is, has started and waits
// for its input (bounded; false when it never does).
bool WaitPolling(pid_t pid) {
  return static_cast<bool>(zantor::platform::net::nettest::Eventually(
      [&] {
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        long nr = -1;
        return f >> nr && (nr == 7 || nr == 271);  // poll, ppoll (x86-64)
      },
      "the process waiting in poll", milliseconds(10000)));
}

// Every signal that would end the process by default cancels the run
// instead, whenever it comes: pending at the first instruction, while the
// input is still open, or while the fetch waits on the network. The
// signals of a caller's limits and timers share the handler of the others:
// pending at start shows they are among them from the first instruction.
TEST_F(FetchTest, SignalsCancelAtEveryMoment) {
  enum Moment { AtStart, ReadingInput, Fetching };
  const struct {
    int sig;
    const char* name;
    bool everyMoment;
  } signals[] = {
      {SIGHUP, "SIGHUP", true},    {SIGINT, "SIGINT", true},        {SIGTERM, "SIGTERM", true},
      {SIGQUIT, "SIGQUIT", true},  {SIGUSR1, "SIGUSR1", true},      {SIGUSR2, "SIGUSR2", true},
      {SIGALRM, "SIGALRM", true},  {SIGXCPU, "SIGXCPU", false},     {SIGXFSZ, "SIGXFSZ", false},
      {SIGPROF, "SIGPROF", false}, {SIGVTALRM, "SIGVTALRM", false}, {SIGIO, "SIGIO", false},
      {SIGPWR, "SIGPWR", false},
  };
  const std::string hang =
      R"({"url":)" + Quote(Scripted("/hang")) + R"(,"allowHttpSubscription":true,"timeoutMs":60000})";
  for (Moment moment : {AtStart, ReadingInput, Fetching}) {
    for (const auto& [sig, name, everyMoment] : signals) {
      if (!everyMoment && moment != AtStart) continue;
      SCOPED_TRACE(std::string(name) + (moment == AtStart        ? " pending at start"
                                        : moment == ReadingInput ? " while the input is open"
                                                                 : " during the fetch"));
      int before = origin_->Requests();
      std::thread sender;
      peers::RunOptions opts;
      opts.timeout = milliseconds(30000);
      if (moment == AtStart) opts.pendingAtStart = {sig};
      if (moment == ReadingInput) {
        opts.keepStdinOpen = true;
        opts.onStart = [&, sig = sig](pid_t pid) {
          sender = std::thread([pid, sig] {
            if (WaitPolling(pid)) ::kill(pid, sig);
          });
        };
      }
      if (moment == Fetching) {
        opts.onStart = [&, sig = sig](pid_t pid) {
          sender = std::thread([before, pid, sig] {
            if (origin_->WaitRequests(before + 1, milliseconds(20000))) ::kill(pid, sig);
          });
        };
      }
      // While the input is open only part of the request has come.
      Answer a = Fetch(moment == ReadingInput ? hang.substr(0, 20) : hang, opts);
      if (sender.joinable()) sender.join();
      EXPECT_FALSE(a.ok) << a.raw;
      if (moment == Fetching) {
        EXPECT_EQ(a.code, "NETWORK");
        EXPECT_EQ(a.message, "The request could not be completed");
      } else {
        EXPECT_EQ(a.code, "INPUT");
        EXPECT_EQ(a.message, "Request input exceeds the allowed size");
        EXPECT_EQ(origin_->Requests(), before);
      }
      EXPECT_LT(a.run.wall.count(), 20000);
    }
  }
}

// Inputs built to cost time or memory, each within the 20 MiB input cap:
// every one is answered in bounded time and its peak memory above a minimal
// run's stays under three times its size plus 16 MiB. The time bound proves
// no hang and no work that grows faster than the input (that would take
// minutes at this size); each run takes a second or two of this sanitized
// build, most of it the process's start, several times that on a busy
// machine.
TEST_F(FetchTest, LargeInputsStayWithinTimeAndMemory) {
  auto repeat = [](size_t n, const std::function<std::string(size_t)>& item) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item(i);
    return s;
  };
  auto key = [](size_t i) { return "\"k" + std::to_string(i) + "\":\"\""; };
  const std::string url = R"({"url":)" + Quote(Https(httpsPort_)) + R"(,"timeoutMs":1000)";
  const std::string httpProxy = R"(,"proxy":{"type":"http","name":"p","server":"127.0.0.1","port":)" +
                                std::to_string(origin_->Port()) + R"(,"headers":{)";
  struct Case {
    std::string name;
    std::string input;
    std::string message;
  } cases[] = {
      {"a minimal request", url + R"(,"proxy":{"type":"reject"}})", "The request could not be completed"},
      {"6.5 million empty lists in the proxy map",
       url + R"(,"proxy":{"type":"direct","x":[)" + repeat(6500000, [](size_t) { return "[]"; }) + "]}}",
       "Proxy configuration is invalid"},
      {"1.5 million unused proxy keys",
       url + R"(,"proxy":{"type":"direct",)" + repeat(1500000, key) + "}}", "Proxy configuration is invalid"},
      {"150000 CONNECT headers", url + httpProxy + repeat(150000, key) + "}}}",
       "Proxy configuration is invalid"},
      // With type, name, server, port and the headers map itself, the most
      // values a proxy map may hold: built and sent in one piece.
      {"16379 CONNECT headers", url + httpProxy + repeat(16379, key) + "}}}",
       "The request could not be completed"},
      {"16000 CONNECT headers of 1200 bytes",
       url + httpProxy + repeat(16000, [](size_t i) { return "\"k" + std::to_string(i) + "\":\"" + std::string(1200, 'v') + "\""; }) +
           "}}}",
       "Proxy configuration is invalid"},
      {"1.5 million request headers", url + R"(,"headers":{)" + repeat(1500000, key) + "}}",
       "Request size or method is invalid"},
      {"a 20 MiB body", url + R"(,"method":"POST","body":")" + std::string(20 * 1024 * 1024 - 200, 'b') + "\"}",
       "Request size or method is invalid"},
      {"the url key 700000 times", "{" + repeat(700000, [](size_t) { return std::string(R"("url":"x")"); }) + "}",
       "Request input is invalid JSON"},
  };
  peers::RunOptions opts;
  // Freed memory goes back at once rather than into the sanitizer's
  // quarantine, so the peak is what the program holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  opts.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  const std::string rssFile = dir_->File("peak-rss");
  long baseline = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.input.size(), 20u * 1024 * 1024);
    opts.stdinData = c.input;
    opts.env["SSL_CERT_FILE"] = pki_->CACert();
    opts.env["SSL_CERT_DIR"] = certDir_;
    Answer a = ParseRun(peers::Run({RSS_PROBE_BIN, rssFile, QUAYLET_FETCH_BIN}, opts));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message, c.message) << a.raw;
    long peak = 0;
    std::ifstream(rssFile) >> peak;
    ASSERT_GT(peak, 0);
    if (baseline == 0) baseline = peak;
    long grown = peak - baseline;
    EXPECT_LT(grown, static_cast<long>(3 * c.input.size() / 1024 + 16 * 1024)) << "KiB over a minimal run";
    EXPECT_LT(a.run.wall.count(), 30000);
  }
}

// By host name: the name goes to the system DNS client, which asks the
// servers of /etc/resolv.conf on port 53. The test runs the tool in its own
// network and mount namespaces, where dnsmasq can own 127.0.0.1:53 and a
// resolv.conf of the test is mounted over the system's one.
TEST_F(FetchTest, ByHostNameThroughLocalDNS) {
  if (::geteuid() != 0 || peers::FindProgram("unshare").empty() || peers::FindProgram("ip").empty()) {
    GTEST_SKIP() << "needs root, unshare and ip for a private network namespace";
  }
  peers::ScratchDir ns;
  ns.Write("resolv.conf", "nameserver 127.0.0.1\n");
  ns.Write("dnsmasq.conf",
           "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\n"
           "address=/origin.test/127.0.0.1\n");
  ns.Write("request.json", R"({"url":"https://origin.test:)" + std::to_string(httpsPort_) + R"(/"})");
  // The fully qualified name: looked up as it is, sent and checked without
  // its final dot.
  ns.Write("request2.json", R"({"url":"https://origin.test.:)" + std::to_string(httpsPort_) + R"(/"})");
  // nginx of the suite lives in the host's namespace; inside, a second one
  // serves the same certificate on the same port.
  ns.Write("nginx/nginx.conf",
           "worker_processes 1;\npid nginx.pid;\nerror_log stderr warn;\nevents {}\n"
           "http {\n  access_log off;\n  server {\n    listen 127.0.0.1:" +
               std::to_string(httpsPort_) + " ssl;\n    ssl_certificate " + dir_->File("server.crt") +
               ";\n    ssl_certificate_key " + dir_->File("server.key") +
               ";\n    location / { return 200 \"hello by name\\n\"; }\n  }\n}\n");
  std::string d = ns.Path();
  std::string port = std::to_string(httpsPort_);
  std::string script =
      "ip link set lo up || exit 3\n"
      "mount --bind " +
      d + "/resolv.conf /etc/resolv.conf || exit 3\n" + peers::FindProgram("dnsmasq") + " -k -C " + d +
      "/dnsmasq.conf > " + d + "/dnsmasq.log 2>&1 &\nDNS=$!\nmkdir -p " + d + "/nginx/logs\n" +
      peers::FindProgram("nginx") + " -e stderr -p " + d + "/nginx/ -c " + d +
      "/nginx/nginx.conf -g 'daemon off;' > " + d + "/nginx.log 2>&1 &\nWEB=$!\n" +
      // Both are ready once their sockets are bound: the kernel holds what
      // comes before they read it (a query in the socket's queue, a connection
      // in the backlog).
      "i=0\nuntil ss -Hltn 'sport = :" + port + "' | grep -q . && ss -Hlun 'sport = :53' | grep -q .; do\n" +
      "  i=$((i+1))\n"
      "  [ $i -le 2000 ] || { echo 'dnsmasq or nginx never bound its port' >&2; kill $DNS $WEB; exit 3; }\n"
      "  sleep 0.01\n"
      "done\n"
      "for n in '' 2; do\n"
      "  SSL_CERT_FILE=" +
      pki_->CACert() + " SSL_CERT_DIR=" + certDir_ + " " QUAYLET_FETCH_BIN " < " + d + "/request$n.json > " +
      d + "/out$n 2> " + d + "/err$n\n  echo $? > " + d + "/rc$n\ndone\nkill $DNS $WEB\nwait\n";
  ns.Write("run.sh", script);
  peers::RunOptions opts;
  opts.timeout = milliseconds(60000);
  auto run =
      peers::Run({peers::FindProgram("unshare"), "--net", "--mount", "/bin/sh", ns.File("run.sh")}, opts);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto slurp = [&](const std::string& f) {
    std::ifstream in(ns.File(f));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  for (std::string n : {"", "2"}) {
    SCOPED_TRACE("request" + n);
    peers::RunResult tool;
    tool.exitCode = std::stoi("0" + slurp("rc" + n));
    tool.out = slurp("out" + n);
    tool.err = slurp("err" + n);
    Answer a = ParseRun(tool);
    EXPECT_TRUE(a.ok) << a.raw << slurp("dnsmasq.log") << slurp("nginx.log");
    EXPECT_EQ(a.body, "hello by name\n");
  }
}

}  // namespace
