// The TLS client, the trust pool and the HTTP client against real servers on
// 127.0.0.1: nginx (HTTP/1.1, HTTPS with HTTP/1.1 and HTTP/2 by ALPN, TLS 1.2
// and 1.3) and `openssl s_server` with certificates that must be refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "component/ca/ca.h"
#include "component/http/http.h"
#include "peers.h"
#include "platform/http/http.h"
#include "platform/net/tcp.h"
#include "platform/tls/tlstest/tlstest.h"

namespace zantor {
namespace {

using namespace std::chrono_literals;
namespace tls = platform::tls;
namespace phttp = platform::http;
using tls::tlstest::Issued;

// The system trust store is read once per process, so it is pointed at the
// test's CA before anything runs; the file itself is written in SetUp.
peers::ScratchDir& dir() {
  // A function-local static is built on first use, so the initializer of envReady below can call
  // this without depending on the order of namespace-scope objects.
  static peers::ScratchDir d;
  return d;
}
// Runs during static initialization, ahead of main. The final 1 replaces values inherited from the
// environment, and SSL_CERT_DIR names a folder that SetUp creates and leaves empty, so the
// machine's own roots do not come in through these variables.
const bool envReady = [] {
  setenv("SSL_CERT_FILE", (dir().Path() + "/ca.crt").c_str(), 1);
  setenv("SSL_CERT_DIR", (dir().Path() + "/no-certs").c_str(), 1);
  return true;
}();

// State shared by all tests, filled once in SetUp. A null nginx or nghttpd means that server is
// missing or did not open its ports, and the tests that need it skip. chunked records whether the
// config has the /chunked location.
struct Bed {
  std::unique_ptr<Issued> ca, leaf, expired, wrongName, foreign, self;
  uint16_t plain = 0, secure = 0, tls12 = 0;
  bool chunked = false;
  std::unique_ptr<peers::Daemon> nginx;
  uint16_t nghttpdPort = 0;
  std::unique_ptr<peers::Daemon> nghttpd;
  std::string bigBody;
};
Bed* bed = nullptr;

class Environment : public ::testing::Environment {
 public:
  // The order matters: certificates and served files are written first, because the servers are
  // started with paths to them.
  void SetUp() override {
    bed = new Bed;
    const std::string d = dir().Path();
    std::filesystem::create_directories(d + "/no-certs");
    std::filesystem::create_directories(d + "/www/files");
    std::filesystem::create_directories(d + "/tmp");
    bed->ca = std::make_unique<Issued>(tls::tlstest::Make({.commonName = "Interop CA", .isCA = true}));
    // This CA is never written to ca.crt, so the leaf it signs below has a valid name and dates
    // but an issuer the client does not know.
    Issued other = tls::tlstest::Make({.commonName = "Other CA", .isCA = true});
    bed->leaf = std::make_unique<Issued>(tls::tlstest::Make({.commonName = "localhost",
                                                             .dnsNames = {"localhost"},
                                                             .ips = {"127.0.0.1"},
                                                             .issuer = bed->ca.get()}));
    // The validity window closed a day ago. Name and issuer are good, so expiry is the only reason
    // to refuse it.
    bed->expired = std::make_unique<Issued>(tls::tlstest::Make(
        {.dnsNames = {"localhost"}, .notBefore = -48h, .notAfter = -24h, .issuer = bed->ca.get()}));
    bed->wrongName =
        std::make_unique<Issued>(tls::tlstest::Make({.dnsNames = {"wrong.test"}, .issuer = bed->ca.get()}));
    bed->foreign =
        std::make_unique<Issued>(tls::tlstest::Make({.dnsNames = {"localhost"}, .issuer = &other}));
    // No issuer is given, which makes the certificate sign itself.
    bed->self = std::make_unique<Issued>(tls::tlstest::Make({.dnsNames = {"localhost"}}));
    using tls::tlstest::WriteFile;
    WriteFile(d + "/ca.crt", bed->ca->certPem);
    // The leaf must come first: TLS servers present the first certificate in the file as their own
    // and the rest as its chain.
    WriteFile(d + "/server.crt", bed->leaf->certPem + bed->ca->certPem);
    WriteFile(d + "/server.key", bed->leaf->keyPem);
    // 1 << 20 is 1,048,576 bytes, well above HTTP/2's default 65,535-byte flow-control window. The
    // repeating alphabet (byte 0 is 'a', byte 25 'z', byte 26 'a' again) makes a lost or misplaced
    // block show up in the comparison, unless it shifts the text by a multiple of 26.
    bed->bigBody.resize(1 << 20);
    for (size_t i = 0; i < bed->bigBody.size(); ++i) bed->bigBody[i] = static_cast<char>('a' + i % 26);
    WriteFile(d + "/www/files/big.txt", bed->bigBody);
    WriteFile(d + "/www/files/small.txt", "small body\n");

    // nghttpd is started before nginx is looked for, because a missing nginx ends SetUp early and
    // would otherwise take the nghttpd test with it.
    if (std::string nghttpd = peers::FindProgram("nghttpd"); !nghttpd.empty()) {
      bed->nghttpdPort = peers::FreePort();
      bed->nghttpd = std::make_unique<peers::Daemon>(
          std::vector<std::string>{nghttpd, "-a", "127.0.0.1", "-d", d + "/www",
                                   std::to_string(bed->nghttpdPort), d + "/server.key", d + "/server.crt"},
          d + "/nghttpd.log");
      if (!peers::WaitTcp(bed->nghttpdPort)) bed->nghttpd.reset();
    }
    std::string nginx = peers::FindProgram("nginx");
    if (nginx.empty()) return;
    bed->plain = peers::FreePort();
    bed->secure = peers::FreePort();
    bed->tls12 = peers::FreePort();
    const char* echoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
    // nginx refuses to start when load_module names a file that does not exist, so both that line
    // and the /chunked location depend on this check.
    bed->chunked = std::filesystem::exists(echoModule);
    std::ofstream conf(d + "/nginx.conf");
    if (bed->chunked) conf << "load_module " << echoModule << ";\n";
    // The temp paths move into the scratch folder so that an unprivileged nginx need not write to
    // its compiled-in locations. The plain and the TLS port share one server block, so the same
    // locations answer over HTTP/1.1, HTTPS and HTTP/2; the second server offers TLS 1.2 alone.
    conf << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log stderr warn;\n"
         << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/tmp/body; proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fcgi; uwsgi_temp_path " << d << "/tmp/uwsgi; scgi_temp_path "
         << d << "/tmp/scgi;\n  default_type text/plain;\n"
         << "  ssl_certificate " << d << "/server.crt; ssl_certificate_key " << d << "/server.key;\n"
         << "  server {\n    listen 127.0.0.1:" << bed->plain << ";\n    listen 127.0.0.1:" << bed->secure
         << " ssl http2;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    root " << d << "/www;\n"
         << "    location = / { return 200 \"hello $server_protocol $ssl_protocol\\n\"; }\n"
         << "    location = /redirect { return 302 /elsewhere; }\n"
         << "    location = /echoheaders { return 200 \"ua=[$http_user_agent] ct=[$http_content_type] "
            "conn=[$http_connection]\\n\"; }\n"
         << "    location = /userinfo { add_header Subscription-Userinfo \"upload=1\"; add_header "
            "Subscription-Userinfo \"download=2\"; return 200 \"ok\\n\"; }\n";
    // The echo module sends its output without a length known in advance, which makes nginx use
    // chunked encoding for HTTP/1.1.
    if (bed->chunked) conf << "    location = /chunked { echo \"hello\"; echo \"world\"; }\n";
    conf << "    location /files/ { }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << bed->tls12 << " ssl;\n    ssl_protocols TLSv1.2;\n"
         << "    location / { return 200 \"only $ssl_protocol\\n\"; }\n  }\n}\n";
    // Flushes the config to disk before nginx is started to read it; the stream would otherwise
    // stay open until SetUp returns.
    conf.close();
    // "daemon off;" keeps nginx in the foreground, so the process started here is the nginx master
    // itself and not a parent that exits at once.
    bed->nginx = std::make_unique<peers::Daemon>(
        std::vector<std::string>{nginx, "-e", "stderr", "-p", d + "/", "-c", d + "/nginx.conf", "-g",
                                 "daemon off;"},
        d + "/nginx.log");
    // All three ports must open. A partly working nginx is dropped, so its tests skip instead of
    // failing one by one.
    if (!peers::WaitTcp(bed->plain) || !peers::WaitTcp(bed->secure) || !peers::WaitTcp(bed->tls12)) {
      bed->nginx.reset();
    }
  }
  void TearDown() override {
    // Destroying the bed also destroys the two Daemon objects it owns.
    delete bed;
    bed = nullptr;
  }
};
// googletest takes ownership of the environment. Registering it from a static initializer puts it
// in place before the tests are run.
const auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body;
// in a helper it would leave only the helper.
#define NEED_NGINX() \
  if (!bed->nginx) GTEST_SKIP() << "nginx is not installed or did not start"

// Dials "localhost" and literal addresses on the loopback only.
phttp::DialFunc loopbackDial() {
  return [](const runtime::Context& ctx, const std::string&,
            const std::string& address) -> runtime::Result<platform::net::ConnPtr> {
    auto hp = platform::net::SplitHostPort(address);
    if (!hp) return runtime::Error::New("bad address");
    std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
    auto ap = platform::net::AddrPort::Parse(platform::net::JoinHostPort(host, hp->second));
    if (!ap || !ap->ip.IsLoopback()) return runtime::Error::New("test traffic stays on the loopback");
    auto c = platform::net::DialTcp(ctx, *ap);
    if (!c) return c.error();
    return platform::net::ConnPtr(*c);
  };
}

// Redirects are not followed, so that a 302 itself can be examined. Keep-alives are off, which the
// /echoheaders check sees as "Connection: close".
runtime::Result<phttp::Response> fetch(const std::string& url, component::http::HeaderMap h = {},
                                       const std::string& method = "GET", const std::string& body = "") {
  using namespace component::http;
  return HttpRequest(runtime::Background(), url, method, h, body,
                     {WithDialer(loopbackDial()), WithNoRedirects(), WithDisabledKeepAlives()});
}

// The default limit, 64 << 20, is 67,108,864 bytes. A failed read is recorded as a test failure
// and gives an empty string, so the caller's comparison still runs; the body is closed either way.
std::string readAll(phttp::Response& r, uint64_t limit = 64 << 20) {
  auto b = phttp::ReadBody(r, limit);
  EXPECT_TRUE(b) << b.error().Text();
  r.body->Close();
  return b ? *b : "";
}

bool systemCaDisabled() {
  return component::ca::DisableSystemCa();
}

TEST(Nginx, PlainHttp) {
  NEED_NGINX();
  std::string base = "http://127.0.0.1:" + std::to_string(bed->plain);
  auto r = fetch(base + "/");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->statusCode, 200);
  // The space before the newline is expected: $ssl_protocol is empty on a plain connection.
  EXPECT_EQ(readAll(*r), "hello HTTP/1.1 \n");

  r = fetch(base + "/redirect");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 302);
  // The config names only /elsewhere; nginx by default expands it to an absolute URL with the host
  // and port of the request.
  EXPECT_EQ(r->header.Get("location"), "http://127.0.0.1:" + std::to_string(bed->plain) + "/elsewhere");
  readAll(*r);

  // nginx rejects a method in lower case, so a normal answer shows that "post" went out as POST.
  // The empty ua shows that no User-Agent is added by default.
  r = fetch(base + "/echoheaders", {{"content-type", {"text/x"}}}, "post", "body");
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r), "ua=[] ct=[text/x] conn=[close]\n");

  r = fetch(base + "/userinfo");
  ASSERT_TRUE(r);
  // The two fields of the same name must stay separate and in order, not be joined into one value.
  EXPECT_EQ(r->header.Values("subscription-userinfo"), (std::vector<std::string>{"upload=1", "download=2"}));
  readAll(*r);

  r = fetch(base + "/files/big.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contentLength, bed->bigBody.size());
  EXPECT_EQ(readAll(*r), bed->bigBody);
}

TEST(Nginx, BodyLimits) {
  NEED_NGINX();
  std::string base = "http://127.0.0.1:" + std::to_string(bed->plain);
  auto r = fetch(base + "/files/big.txt");
  ASSERT_TRUE(r);
  // One byte short of the file: the limit is 1,048,575 and the body 1,048,576.
  auto b = phttp::ReadBody(*r, bed->bigBody.size() - 1);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error() == phttp::ErrBodyTooLarge);
  r->body->Close();
  // The skip comes only here so that the Content-Length half of the test runs without the echo
  // module.
  if (!bed->chunked) GTEST_SKIP() << "nginx echo module missing: no chunked origin";
  r = fetch(base + "/chunked");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contentLength);
  EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(readAll(*r), "hello\nworld\n");
  r = fetch(base + "/chunked");
  ASSERT_TRUE(r);
  // The body "hello\nworld\n" has 12 bytes, so a limit of 11 is passed by one. No length is
  // announced, so this can only be noticed while reading.
  EXPECT_TRUE(phttp::ReadBody(*r, 11).error() == phttp::ErrBodyTooLarge);
  r->body->Close();
}

TEST(Nginx, HttpsThroughTheTrustPool) {
  NEED_NGINX();
  auto r = fetch("https://localhost:" + std::to_string(bed->secure) + "/");
  if (systemCaDisabled()) {
    // DISABLE_SYSTEM_CA leaves the trust pool without roots.
    ASSERT_FALSE(r);
    auto* d = runtime::As<tls::CertificateError>(r.error());
    ASSERT_NE(d, nullptr) << r.error().Text();
    EXPECT_EQ(d->reason, tls::CertReason::UnknownAuthority);
    return;
  }
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->proto, "HTTP/1.1");  // the fetch does not attempt HTTP/2
  EXPECT_EQ(readAll(*r), "hello HTTP/1.1 TLSv1.3\n");

  // The certificate has to match by its IP entry here, not by its DNS name.
  r = fetch("https://127.0.0.1:" + std::to_string(bed->secure) + "/files/big.txt");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(readAll(*r), bed->bigBody);

  r = fetch("https://localhost:" + std::to_string(bed->tls12) + "/");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(readAll(*r), "only TLSv1.2\n");
}

TEST(Nginx, Http2ByAlpn) {
  NEED_NGINX();
  // Uses its own pool holding the test CA instead of the system store, so the result does not
  // depend on DISABLE_SYSTEM_CA.
  auto roots = tls::CertPool::New();
  roots->AddCert(bed->ca->cert);
  auto cfg = std::make_shared<tls::Config>();
  cfg->rootCAs = roots;
  phttp::Client client({.dial = loopbackDial(), .tlsConfig = cfg, .enableHTTP2 = true});
  auto req = [](const std::string& path, const std::string& method = "GET") {
    phttp::Request r;
    r.method = method;
    r.url = *platform::url::Parse("https://localhost:" + std::to_string(bed->secure) + path);
    return r;
  };
  auto r = client.Do(runtime::Background(), req("/"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->proto, "HTTP/2.0");
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(readAll(*r), "hello HTTP/2.0 TLSv1.3\n");

  r = client.Do(runtime::Background(), req("/files/big.txt"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->contentLength, bed->bigBody.size());
  EXPECT_EQ(readAll(*r), bed->bigBody);

  r = client.Do(runtime::Background(), req("/files/big.txt"));
  ASSERT_TRUE(r);
  // The body is given up part way through. The requests that follow use the same client, so an
  // abandoned stream must not break it.
  EXPECT_TRUE(phttp::ReadBody(*r, 1000).error() == phttp::ErrBodyTooLarge);
  r->body->Close();

  phttp::Request post = req("/echoheaders", "POST");
  post.header.Add("Content-Type", "text/y");
  post.body = "payload";
  r = client.Do(runtime::Background(), post);
  ASSERT_TRUE(r) << r.error().Text();
  // conn is empty because HTTP/2 has no Connection header.
  EXPECT_EQ(readAll(*r), "ua=[] ct=[text/y] conn=[]\n");

  r = client.Do(runtime::Background(), req("/redirect"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 302);
  readAll(*r);
}

// Repeats the HTTP/2 fetches against a second server implementation, independent of whether nginx
// is present.
TEST(Nghttpd, Http2) {
  if (!bed->nghttpd) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed or did not start";
  auto roots = tls::CertPool::New();
  roots->AddCert(bed->ca->cert);
  auto cfg = std::make_shared<tls::Config>();
  cfg->rootCAs = roots;
  phttp::Client client({.dial = loopbackDial(), .tlsConfig = cfg, .enableHTTP2 = true});
  auto get = [&](const std::string& path) {
    phttp::Request r;
    r.url = *platform::url::Parse("https://localhost:" + std::to_string(bed->nghttpdPort) + path);
    return client.Do(runtime::Background(), r);
  };
  auto r = get("/files/big.txt");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->proto, "HTTP/2.0");
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(readAll(*r), bed->bigBody);
  r = get("/files/small.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r), "small body\n");
  r = get("/missing");
  ASSERT_TRUE(r);
  // A 404 is a normal response, not an error of the call.
  EXPECT_EQ(r->statusCode, 404);
  readAll(*r);
}

TEST(TlsServers, CertificateFailuresReachTheCaller) {
  std::string openssl = peers::FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  const std::string d = dir().Path();
  // Each certificate has a single flaw, so the reason reported shows which check refused it.
  struct Case {
    const char* name;
    const Issued* leaf;
    tls::CertReason want;
  } cases[] = {
      {"expired", bed->expired.get(), tls::CertReason::Expired},
      {"wrong name", bed->wrongName.get(), tls::CertReason::HostnameMismatch},
      {"unknown issuer", bed->foreign.get(), tls::CertReason::UnknownAuthority},
      {"self-signed", bed->self.get(), tls::CertReason::SelfSigned},
  };
  for (const auto& c : cases) {
    std::string base = d + "/" + c.name;
    tls::tlstest::WriteFile(base + ".crt", c.leaf->certPem);
    tls::tlstest::WriteFile(base + ".key", c.leaf->keyPem);
    uint16_t port = peers::FreePort();
    // The server lives for one pass of the loop, and is also stopped by the continue or by a
    // failed ASSERT. With -www, s_server answers a GET with a status page, which is the 200 the
    // pinned request expects.
    peers::Daemon srv({openssl, "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                          "-cert", base + ".crt", "-key", base + ".key", "-www"},
                         base + ".log");
    ASSERT_TRUE(peers::WaitTcp(port)) << c.name;
    auto r = fetch("https://localhost:" + std::to_string(port) + "/");
    ASSERT_FALSE(r) << c.name;
    auto* detail = runtime::As<tls::CertificateError>(r.error());
    ASSERT_NE(detail, nullptr) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r.error().HasKind(runtime::ErrorKind::Certificate));
    if (systemCaDisabled()) continue;  // every failure is an unknown authority then
    EXPECT_EQ(detail->reason, c.want) << c.name << ": " << r.error().Text();

    // A pin on the presented certificate takes the place of those checks.
    auto cfg =
        component::ca::GetTLSConfig({.Fingerprint = component::ca::CalculateFingerprint(c.leaf->cert.Der())});
    ASSERT_TRUE(cfg);
    phttp::Request req;
    req.url = *platform::url::Parse("https://localhost:" + std::to_string(port) + "/");
    // Asks the server that was just refused again, with the leaf's fingerprint in the config, so
    // even the expired and wrongly named certificates must be accepted.
    auto pinned = phttp::Client({.dial = loopbackDial(), .tlsConfig = *cfg}).Do(runtime::Background(), req);
    ASSERT_TRUE(pinned) << c.name << ": " << pinned.error().Text();
    EXPECT_EQ(pinned->statusCode, 200);
    pinned->body->Close();
  }
}

TEST(Nginx, TimeoutEndsTheRequest) {
  // A server that accepts and never answers: the context's deadline ends
  // the TLS handshake.
  auto l = platform::net::ListenTcp({platform::net::IP::V4(127, 0, 0, 1), 0});
  // Port 0 lets the kernel choose a port. The kernel completes TCP connections to a listening
  // socket without accept being called, so the dial succeeds and the client then waits in the
  // handshake.
  ASSERT_TRUE(l);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 200ms);
  using namespace component::http;
  auto r = HttpRequest(ctx, "https://localhost:" + std::to_string((*l)->Addr().port) + "/", "GET", {}, "",
                       {WithDialer(loopbackDial())});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded)) << r.error().Text();
  // A handshake cut off by the deadline must not be reported as a certificate problem.
  EXPECT_EQ(runtime::As<tls::CertificateError>(r.error()), nullptr);
}

}  // namespace
}  // namespace zantor
