// The fetch binary against curl, whole process, one request per run:
//   small   plain-HTTP GET of a few bytes   (goal: median wall <= 1.2x curl's)
//   small-tls  the same over HTTPS          (for information)
//   16mib   plain-HTTP GET of a 16 MiB body (goal: wall <= curl's, RSS <= 48 MiB)
// Both tools read from a local nginx and write the body (curl) or the
// answer (the tool) into a pipe this program drains. Medians of the runs.
//
//   bench_fetch [runs] [path-to-quaylet-fetch]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"

namespace {

struct Sample {
  double wallMs = 0;
  long maxRssKiB = 0;
  size_t outBytes = 0;
  int status = -1;
};

Sample runOnce(const std::vector<std::string>& argv, const std::string& input,
               const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return {};
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) {
    (void)!::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  Sample s;
  static std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    s.outBytes += static_cast<size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  s.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  s.maxRssKiB = ru.ru_maxrss;
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  std::string tool = argc > 2 ? argv[2] : QUAYLET_FETCH_BIN;
  std::string curl = peers::FindProgram("curl");
  if (curl.empty() || peers::FindProgram("nginx").empty()) {
    std::fprintf(stderr, "bench_fetch needs curl and nginx (nginx-light)\n");
    return 2;
  }

  peers::ScratchDir dir;
  peers::TestPKI pki(dir.Path());
  peers::LeafRequest leafReq;
  leafReq.ipAddresses = {"127.0.0.1"};
  auto cert = pki.Leaf("server", leafReq);
  std::string big(16777216, 'a');
  for (size_t i = 0; i < big.size(); i += 64) big[i] = '\n';
  dir.Write("www/big.txt", big);
  big.clear();
  big.shrink_to_fit();

  uint16_t http = peers::FreePort(), https = peers::FreePort();
  std::string blocks = "  server {\n    listen 127.0.0.1:" + std::to_string(http) +
                       ";\n    listen 127.0.0.1:" + std::to_string(https) + " ssl;\n    ssl_certificate " +
                       cert.cert + ";\n    ssl_certificate_key " + cert.key + ";\n    root " +
                       dir.File("www") + ";\n    location = /small { return 200 \"hello\\n\"; }\n  }\n";
  peers::Nginx nginx(dir, blocks, {http, https});
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start:\n%s\n", nginx.Log().c_str());
    return 2;
  }

  // Plain-HTTP runs see the system trust store as a real caller's would;
  // only the TLS case trusts the test authority (both tools alike).
  std::vector<std::string> plainEnv = {"PATH=/usr/bin:/bin"};
  std::vector<std::string> tlsEnv = {"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + pki.CACert()};
  struct Case {
    const char* name;
    std::string url;
    std::string extra;
    bool tls = false;
  } cases[] = {
      {"small", "http://127.0.0.1:" + std::to_string(http) + "/small", R"(,"allowHttpSubscription":true)"},
      {"small-tls", "https://127.0.0.1:" + std::to_string(https) + "/small", "", true},
      {"16mib", "http://127.0.0.1:" + std::to_string(http) + "/big.txt",
       R"(,"allowHttpSubscription":true,"maxBodyBytes":16777216)"},
  };
  std::printf("%-10s %5s %12s %12s %8s %14s %14s\n", "case", "runs", "tool ms", "curl ms", "ratio",
              "tool RSS MiB", "curl RSS MiB");
  bool allOk = true;
  for (const auto& c : cases) {
    std::string request = R"({"url":")" + c.url + "\"" + c.extra + "}";
    const auto& env = c.tls ? tlsEnv : plainEnv;
    std::vector<std::string> curlArgs = {curl, "-s", c.url};
    if (c.tls) curlArgs = {curl, "-s", "--cacert", pki.CACert(), c.url};
    std::vector<double> toolWall, curlWall;
    std::vector<long> toolRss, curlRss;
    for (int i = -2; i < runs; ++i) {  // two warm-up rounds
      Sample t = runOnce({tool}, request, env);
      Sample k = runOnce(curlArgs, "", env);
      if (t.status != 0 || k.status != 0 || t.outBytes == 0) {
        std::fprintf(stderr, "%s: a run failed (tool %d, curl %d)\n", c.name, t.status, k.status);
        return 1;
      }
      if (i < 0) continue;
      toolWall.push_back(t.wallMs);
      curlWall.push_back(k.wallMs);
      toolRss.push_back(t.maxRssKiB);
      curlRss.push_back(k.maxRssKiB);
    }
    double tw = median(toolWall), cw = median(curlWall);
    double tr = median(toolRss) / 1024.0, cr = median(curlRss) / 1024.0;
    std::printf("%-10s %5d %12.2f %12.2f %8.2f %14.1f %14.1f\n", c.name, runs, tw, cw, tw / cw, tr, cr);
    if (std::string(c.name) == "small" && tw > 1.2 * cw) allOk = false;
    if (std::string(c.name) == "16mib" && (tw > cw || tr > 48.0)) allOk = false;
  }
  std::printf("goals (small <= 1.2x curl; 16 MiB <= curl and <= 48 MiB RSS): %s\n", allOk ? "met" : "MISSED");
  return 0;
}
