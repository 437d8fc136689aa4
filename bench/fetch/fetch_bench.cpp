// The fetch binary against curl, whole process, one request per run, the
// two interleaved, medians of the runs:
//   small          plain-HTTP GET of a few bytes               (information)
//   small-tls      the same over HTTPS, trusting the test CA   (information)
//   small-system   HTTPS with the system trust store plus the test CA, as a
//                  caller with a private CA has it (goal: <= 0.5x curl)
//   16mib-http     plain-HTTP GET of 16 MiB of text with short lines
//   16mib-https    the same over HTTPS (goals: <= 1.3x `curl -o /dev/null`,
//                  peak RSS <= body + 12 MiB)
//   small-socks5   small HTTPS through microsocks, a relay that leaves
//                  Nagle's algorithm on (goal: <= 1.0x curl)
// Each case gives both tools the same trust: curl reads its bundle (the
// system's plus the test CA) as it does by default; the tool gets the test
// CA through SSL_CERT_FILE, or for small-system through a hashed folder in
// SSL_CERT_DIR beside the system's own.
//
//   bench_fetch [runs] [path-to-quaylet-fetch]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "process_run.h"

namespace {

using bench::Median;
using bench::Sample;

// Ordinary text with short lines (a subscription list, say): words, numbers
// and now and then a quoted word, lines of 20 to 70 bytes.
std::string OrdinaryText(size_t size) {
  static const char* kWords[] = {"server", "port", "name",  "node",     "proxy", "cipher", "password",
                                 "type",   "udp",  "true",  "false",    "tls",   "sni",    "example",
                                 "hong",   "kong", "tokyo", "\"fast\"", "443",   "8388",   "aes-128-gcm",
                                 "-",      "#",    "relay", "premium"};
  std::string out;
  out.reserve(size + 80);
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  while (out.size() < size) {
    size_t line = 20 + (next() >> 16) % 51, start = out.size();
    while (out.size() - start < line) {
      if (out.size() > start) out += ' ';
      out += kWords[(next() >> 16) % (sizeof kWords / sizeof *kWords)];
    }
    out += '\n';
  }
  out.resize(size);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  std::string tool = argc > 2 ? argv[2] : QUAYLET_FETCH_BIN;
  std::string curl = peers::FindProgram("curl");
  std::string microsocks = peers::FindProgram("microsocks");
  std::string openssl = peers::FindProgram("openssl");
  if (curl.empty() || peers::FindProgram("nginx").empty() || microsocks.empty() || openssl.empty()) {
    std::fprintf(stderr, "bench_fetch needs curl, nginx (nginx-light), microsocks and openssl\n");
    return 2;
  }

  peers::ScratchDir dir;
  peers::TestPKI pki(dir.Path());
  peers::LeafRequest leafReq;
  leafReq.ipAddresses = {"127.0.0.1"};
  auto cert = pki.Leaf("server", leafReq);
  constexpr size_t kBig = 16777216;
  dir.Write("www/big.txt", OrdinaryText(kBig));

  // The system's trust plus the test CA: as one bundle for curl, and as a
  // hashed folder of the test CA alone for the tool (the system's own
  // folder is searched beside it).
  std::string caPem = ReadFile(pki.CACert());
  std::string systemBundle = ReadFile("/etc/ssl/certs/ca-certificates.crt");
  if (systemBundle.empty()) {
    std::fprintf(stderr, "no system bundle at /etc/ssl/certs/ca-certificates.crt (ca-certificates)\n");
    return 2;
  }
  std::string curlBundle = dir.Write("system-and-test.pem", systemBundle + caPem);
  peers::RunOptions quiet;
  auto hash = peers::Run({openssl, "x509", "-hash", "-noout", "-in", pki.CACert()}, quiet);
  dir.Write("extra-ca/" + hash.out.substr(0, hash.out.find('\n')) + ".0", caPem);

  uint16_t http = peers::FreePort(), https = peers::FreePort(), socks = peers::FreePort();
  std::string blocks = "  server {\n    listen 127.0.0.1:" + std::to_string(http) +
                       ";\n    listen 127.0.0.1:" + std::to_string(https) + " ssl;\n    ssl_certificate " +
                       cert.cert + ";\n    ssl_certificate_key " + cert.key + ";\n    root " +
                       dir.File("www") + ";\n    location = /small { return 200 \"hello\\n\"; }\n  }\n";
  peers::Nginx nginx(dir, blocks, {http, https});
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start:\n%s\n", nginx.Log().c_str());
    return 2;
  }
  peers::Daemon relay({microsocks, "-i", "127.0.0.1", "-p", std::to_string(socks)},
                      dir.File("microsocks.log"));
  if (!peers::WaitTcp(socks)) {
    std::fprintf(stderr, "microsocks did not start:\n%s\n", relay.Log().c_str());
    return 2;
  }

  const std::string base = "PATH=/usr/bin:/bin";
  const std::vector<std::string> plainEnv = {base};
  const std::vector<std::string> testCaEnv = {base, "SSL_CERT_FILE=" + pki.CACert()};
  const std::vector<std::string> systemEnv = {base, "SSL_CERT_DIR=" + dir.File("extra-ca")};
  const std::string smallTls = "https://127.0.0.1:" + std::to_string(https) + "/small";
  const std::string bigExtra = R"(,"maxBodyBytes":16777216)";
  struct Case {
    const char* name;
    std::string url;
    std::string extra;                    // more request keys
    const std::vector<std::string>* env;  // the tool's environment
    std::vector<std::string> curlArgs;    // between curl and the URL
    double goal = 0;                      // the largest time ratio met, 0: none
    bool big = false;
  } cases[] = {
      {"small",
       "http://127.0.0.1:" + std::to_string(http) + "/small",
       R"(,"allowHttpSubscription":true)",
       &plainEnv,
       {}},
      {"small-tls", smallTls, "", &testCaEnv, {"--cacert", pki.CACert()}},
      {"small-system", smallTls, "", &systemEnv, {"--cacert", curlBundle}, 0.5},
      {"16mib-http",
       "http://127.0.0.1:" + std::to_string(http) + "/big.txt",
       R"(,"allowHttpSubscription":true)" + bigExtra,
       &plainEnv,
       {"-o", "/dev/null"},
       1.3,
       true},
      {"16mib-https",
       "https://127.0.0.1:" + std::to_string(https) + "/big.txt",
       bigExtra,
       &testCaEnv,
       {"--cacert", pki.CACert(), "-o", "/dev/null"},
       1.3,
       true},
      {"small-socks5",
       smallTls,
       R"(,"proxy":{"type":"socks5","name":"relay","server":"127.0.0.1","port":)" + std::to_string(socks) +
           "}",
       &testCaEnv,
       {"--cacert", pki.CACert(), "--socks5", "127.0.0.1:" + std::to_string(socks)},
       1.0},
  };
  std::printf("%-13s %5s %10s %10s %7s %13s %13s  %s\n", "case", "runs", "tool ms", "curl ms", "ratio",
              "tool RSS MiB", "curl RSS MiB", "goal");
  bool allOk = true;
  for (const auto& c : cases) {
    std::string request = R"({"url":")" + c.url + "\"" + c.extra + "}";
    std::vector<std::string> curlArgs = {curl, "-s", "-f"};
    curlArgs.insert(curlArgs.end(), c.curlArgs.begin(), c.curlArgs.end());
    curlArgs.push_back(c.url);
    std::vector<double> toolWall, curlWall;
    std::vector<long> toolRss, curlRss;
    for (int i = -2; i < runs; ++i) {  // two warm-up rounds
      Sample t = bench::RunOnce({tool}, request, *c.env);
      Sample k = bench::RunOnce(curlArgs, "", *c.env);
      if (t.status != 0 || k.status != 0 || t.outBytes < (c.big ? kBig : 1)) {
        std::fprintf(stderr, "%s: a run failed (tool %d with %zu bytes out, curl %d)\n", c.name, t.status,
                     t.outBytes, k.status);
        return 1;
      }
      if (i < 0) continue;
      toolWall.push_back(t.wallMs);
      curlWall.push_back(k.wallMs);
      toolRss.push_back(t.maxRssKiB);
      curlRss.push_back(k.maxRssKiB);
    }
    double tw = Median(toolWall), cw = Median(curlWall);
    double tr = Median(toolRss) / 1024.0, cr = Median(curlRss) / 1024.0;
    std::string goal = "-";
    if (c.goal > 0) {
      bool met = tw <= c.goal * cw;
      char text[64];
      std::snprintf(text, sizeof text, "<= %.1fx", c.goal);
      goal = text;
      if (c.big) {
        met = met && tr <= 16.0 + 12.0;
        goal += ", RSS <= 28 MiB";
      }
      goal += met ? ": met" : ": MISSED";
      allOk = allOk && met;
    }
    std::printf("%-13s %5d %10.2f %10.2f %7.2f %13.1f %13.1f  %s\n", c.name, runs, tw, cw, tw / cw, tr, cr,
                goal.c_str());
  }
  std::printf("goals: %s\n", allOk ? "all met" : "MISSED");
  return 0;
}
