// One HTTPS GET of a 16 MiB body from a local nginx: our client (TLS on
// libssl over a Conn, HTTP/1.1 on Beast, and HTTP/2 by ALPN) against
// `curl -s`, whole time per request (curl's includes its process start).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "peers.h"
#include "platform/http/http.h"
#include "platform/net/tcp.h"
#include "platform/tls/tlstest/tlstest.h"

// POSIX leaves this declaration to the program; curlRun passes it on so that curl inherits our
// environment.
extern char** environ;

namespace zantor {
namespace {

namespace tls = platform::tls;
namespace phttp = platform::http;
constexpr size_t kBody = 16 << 20;

// One nginx serves all six benchmarks. The folder is declared before the daemon and thus outlives
// it, and the daemon sits behind a pointer because it can start only once its files are written.
struct Origin {
  peers::ScratchDir dir;
  std::unique_ptr<peers::Daemon> nginx;
  uint16_t port = 0;
  std::shared_ptr<tls::CertPool> roots = tls::CertPool::New();
  std::string curl;

  Origin() {
    const std::string d = dir.Path();
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/tmp");
    auto ca = tls::tlstest::Make({.commonName = "Bench CA", .isCA = true});
    // The DNS name has to match the host in Url(), or certificate checks would fail in both
    // clients.
    auto leaf = tls::tlstest::Make({.commonName = "localhost", .dnsNames = {"localhost"}, .issuer = &ca});
    roots->AddCert(ca.cert);
    tls::tlstest::WriteFile(d + "/ca.crt", ca.certPem);
    // The leaf comes first because nginx pairs the private key with the first certificate in the
    // file; the CA follows as the rest of the chain.
    tls::tlstest::WriteFile(d + "/server.crt", leaf.certPem + ca.certPem);
    tls::tlstest::WriteFile(d + "/server.key", leaf.keyPem);
    std::string body(kBody, '\0');
    // The cast keeps the low byte, so the body starts 7, 38, 69 and, at index 9, 286 wraps to 30.
    // The pattern repeats every 256 bytes.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
    tls::tlstest::WriteFile(d + "/www/big.bin", body);
    port = peers::FreePort();
    std::ofstream conf(d + "/nginx.conf");
    // The temp paths point into the scratch folder so nginx needs no rights to its built-in ones.
    // One TLS port offers both HTTP versions, and ALPN picks between them for each connection.
    conf << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log stderr warn;\n"
         << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/tmp/body; proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fcgi; uwsgi_temp_path " << d << "/tmp/uwsgi; scgi_temp_path "
         << d << "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
         << "    ssl_certificate " << d << "/server.crt; ssl_certificate_key " << d << "/server.key;\n"
         << "    root " << d << "/www;\n  }\n}\n";
    // The stream is still in scope when nginx starts, so it has to be closed here; otherwise part
    // of the config could still sit in its buffer.
    conf.close();
    // With "daemon off;" nginx stays in the foreground, so the process started here is the one the
    // Daemon object holds.
    nginx = std::make_unique<peers::Daemon>(
        std::vector<std::string>{peers::FindProgram("nginx"), "-e", "stderr", "-p", d + "/", "-c",
                                 d + "/nginx.conf", "-g", "daemon off;"},
        d + "/nginx.log");
    peers::WaitTcp(port);
    curl = peers::FindProgram("curl");
  }
  std::string Url() const { return "https://localhost:" + std::to_string(port) + "/big.bin"; }
};

Origin& origin() {
  static Origin o;
  return o;
}

runtime::Result<platform::net::ConnPtr> loopbackDial(const runtime::Context& ctx, const std::string&,
                                                     const std::string& addr) {
  auto hp = platform::net::SplitHostPort(addr);
  if (!hp) return runtime::Error::New("bad address");
  auto c = platform::net::DialTcp(
      ctx, {platform::net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(std::stoi(hp->second))});
  if (!c) return c.error();
  return platform::net::ConnPtr(*c);
}

// keep: the body is read into memory with ReadBody, as the fetch does; else
// it is read and dropped, as `curl -o /dev/null` does.
void ourClient(benchmark::State& state, bool h2, bool keep) {
  Origin& o = origin();
  auto cfg = std::make_shared<tls::Config>();
  cfg->rootCAs = o.roots;
  // One client serves all iterations of a run, whereas curlRun starts a fresh process for each.
  phttp::Client client({.dial = loopbackDial, .tlsConfig = cfg, .enableHTTP2 = h2});
  phttp::Request req;
  req.url = *platform::url::Parse(o.Url());
  for (auto _ : state) {
    auto r = client.Do(runtime::Background(), req);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    size_t got = 0;
    if (keep) {
      // The limit equals the body's exact size. A failed read counts as zero bytes and so ends as
      // a short body below.
      auto body = phttp::ReadBody(*r, kBody);
      got = body ? body->size() : 0;
    } else {
      std::vector<uint8_t> buf(64 * 1024);
      // End of body and a failed read both leave the loop here; the size check after it tells them
      // apart.
      for (;;) {
        auto rr = r->body->Read(buf);
        if (rr.err) break;
        got += rr.n;
      }
    }
    r->body->Close();
    if (got != kBody) {
      state.SkipWithError("short body");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

void curlRun(benchmark::State& state, bool h2) {
  Origin& o = origin();
  if (o.curl.empty()) {
    state.SkipWithError("curl is not installed");
    return;
  }
  std::string cacert = o.dir.Path() + "/ca.crt";
  std::vector<std::string> args = {
      o.curl, "-s", "-o", "/dev/null", "--cacert", cacert, h2 ? "--http2" : "--http1.1", o.Url()};
  // These pointers lead into the strings of args, which must stay unchanged while argv is in use.
  // The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    // posix_spawn does not search PATH, so the first argument has to be the path found by
    // FindProgram.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code means something only after a normal exit, so that is tested first; a curl
    // killed by a signal also counts as failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

void BM_OurClientHttp1(benchmark::State& state) {
  ourClient(state, false, true);
}
void BM_OurClientHttp1Discard(benchmark::State& state) {
  ourClient(state, false, false);
}
void BM_CurlHttp1(benchmark::State& state) {
  curlRun(state, false);
}
void BM_OurClientHttp2(benchmark::State& state) {
  ourClient(state, true, true);
}
void BM_OurClientHttp2Discard(benchmark::State& state) {
  ourClient(state, true, false);
}
void BM_CurlHttp2(benchmark::State& state) {
  curlRun(state, true);
}

// Three requests per repetition and five repetitions make 15 measured requests, with only the
// aggregates printed. Real time is needed because the work of curl and nginx happens in other
// processes and would not show in our CPU time.
#define RUNS \
  Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)
BENCHMARK(BM_OurClientHttp1)->RUNS;
BENCHMARK(BM_OurClientHttp1Discard)->RUNS;
BENCHMARK(BM_CurlHttp1)->RUNS;
BENCHMARK(BM_OurClientHttp2)->RUNS;
BENCHMARK(BM_OurClientHttp2Discard)->RUNS;
BENCHMARK(BM_CurlHttp2)->RUNS;

}  // namespace
}  // namespace zantor
