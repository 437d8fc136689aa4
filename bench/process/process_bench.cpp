// The tool against each protocol's own long-running client driven by curl,
// whole processes, the two interleaved, medians of the pairs:
//   start          `{}` on standard input against `curl --version`: what
//                  starting the process costs (goal: <= 0.4x)
//   trojan-small   a small HTTPS GET through trojan-gfw against trojan-gfw's
//                  client (a local SOCKS5 front) and curl (goal: <= 0.8x)
//   trojan-16mib   16 MiB over HTTP through the same                (information)
//   vmess-small    a small HTTPS GET through v2ray's VMess inbound on TLS
//                  against v2ray's VMess client and curl            (information)
//   vmess-16mib    16 MiB over HTTP through the same (goal: <= 1.0x)
// Both sides trust the same test authority. The one-minute load average is
// printed before and after each case: the machine may be shared.
//
//   bench_process [runs] [path-to-quaylet-fetch]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "process_run.h"
#include "proxy_peers.h"

namespace {

// The VMess user shared by the server, v2ray's client and the tool's proxy settings; the server
// accepts only an id it has been given.
const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string num(uint16_t p) {
  return std::to_string(p);
}

}  // namespace

// Exit status 2 means a program is missing or a peer did not start, 1 that a measured command
// failed, 0 that every case was measured. A missed goal is only printed and leaves the status at
// 0.
int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  std::string tool = argc > 2 ? argv[2] : QUAYLET_FETCH_BIN;
  std::string curl = peers::FindProgram("curl"), trojan = peers::FindProgram("trojan"),
              v2ray = peers::FindProgram("v2ray");
  if (curl.empty() || trojan.empty() || v2ray.empty() || peers::FindProgram("nginx").empty()) {
    std::fprintf(stderr, "bench_process needs curl, trojan, v2ray and nginx (nginx-light)\n");
    return 2;
  }

  peers::ScratchDir dir;
  peers::TestPKI pki(dir.Path());
  peers::LeafRequest leafReq;
  leafReq.dnsNames = {"localhost"};
  leafReq.ipAddresses = {"127.0.0.1"};
  auto leaf = pki.Leaf("server", leafReq);
  // 16,777,216 bytes: the size of the served file and also the least output accepted from the
  // large cases.
  constexpr size_t kBig = 16u << 20;
  dir.Write("www/big", std::string(kBig, 'x'));

  // The ports are chosen together before any configuration is written, because the client files
  // name the servers' ports.
  uint16_t http = peers::FreePort(), https = peers::FreePort(), trojanServer = peers::FreePort(),
           trojanClient = peers::FreePort(), vmessServer = peers::FreePort(), vmessClient = peers::FreePort();
  // One nginx server answers on both ports with the same leaf certificate. /small is a fixed
  // six-byte body that needs no file, so the small cases measure connection setup rather than
  // transfer.
  peers::Nginx nginx(dir,
                     "  server {\n    listen 127.0.0.1:" + num(http) +
                         ";\n    listen 127.0.0.1:" + num(https) + " ssl;\n    ssl_certificate " + leaf.cert +
                         ";\n    ssl_certificate_key " + leaf.key + ";\n    root " + dir.File("www") +
                         ";\n    location = /small { return 200 \"hello\\n\"; }\n  }\n",
                     {http, https});
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start:\n%s\n", nginx.Log().c_str());
    return 2;
  }

  dir.Write("trojan-server.json",
            proxy_peers::TrojanGfwServerConfig(trojanServer, http, "trojanpass", leaf.cert, leaf.key));
  dir.Write("trojan-client.json",
            proxy_peers::TrojanGfwClientConfig(trojanClient, trojanServer, "trojanpass", pki.CACert()));
  // The same array goes into the server's clients and the client's users, so the id, alterId and
  // security cannot drift apart.
  std::string users = "[{\"id\":\"" + std::string(kUUID) + "\",\"alterId\":0,\"security\":\"aes-128-gcm\"}]";
  dir.Write("v2ray-server.json",
            "{\"log\":{\"loglevel\":\"warning\"},\"outbounds\":[{\"protocol\":\"freedom\"}],\"inbounds\":[{"
            "\"listen\":\"127.0.0.1\",\"port\":" +
                num(vmessServer) + ",\"protocol\":\"vmess\",\"settings\":{\"clients\":" + users +
                "},\"streamSettings\":{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{"
                "\"certificates\":[{\"certificateFile\":\"" +
                leaf.cert + "\",\"keyFile\":\"" + leaf.key + "\"}]}}}]}");
  // The certificate entry with usage "verify" makes v2ray accept the test authority, and
  // serverName has to be a name in the leaf.
  dir.Write(
      "v2ray-client.json",
      "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":" +
          num(vmessClient) +
          ",\"protocol\":\"socks\",\"settings\":{}}],\"outbounds\":[{\"protocol\":\"vmess\","
          "\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":" +
          num(vmessServer) + ",\"users\":" + users +
          "}]},\"streamSettings\":{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{"
          "\"serverName\":\"localhost\",\"certificates\":[{\"usage\":\"verify\",\"certificateFile\":\"" +
          pki.CACert() + "\"}]}}}]}");
  // Declared after the directory and nginx, so on any return from here on the proxies are stopped
  // first, while their files still exist.
  std::vector<std::unique_ptr<peers::Daemon>> daemons;
  daemons.push_back(std::make_unique<peers::Daemon>(
      std::vector<std::string>{trojan, "-c", dir.File("trojan-server.json")}, dir.File("trojan-server.log")));
  daemons.push_back(std::make_unique<peers::Daemon>(
      std::vector<std::string>{trojan, "-c", dir.File("trojan-client.json")}, dir.File("trojan-client.log")));
  daemons.push_back(std::make_unique<peers::Daemon>(
      std::vector<std::string>{v2ray, "-config", dir.File("v2ray-server.json")},
      dir.File("v2ray-server.log")));
  daemons.push_back(std::make_unique<peers::Daemon>(
      std::vector<std::string>{v2ray, "-config", dir.File("v2ray-client.json")},
      dir.File("v2ray-client.log")));
  // All four must accept connections before the first case: a run that dials too early would fail,
  // and a failed run ends the whole benchmark.
  for (uint16_t p : {trojanServer, trojanClient, vmessServer, vmessClient}) {
    if (!peers::WaitTcp(p)) {
      std::fprintf(stderr, "a peer did not start (port %u)\n", p);
      return 2;
    }
  }

  // Given to both sides of each pair. The tool's JSON names no authority, so SSL_CERT_FILE carries
  // the test one; curl is also given it through --cacert.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + pki.CACert()};
  const std::string smallUrl = "https://127.0.0.1:" + num(https) + "/small";
  const std::string bigUrl = "http://127.0.0.1:" + num(http) + "/big";
  // The proxy is spliced in as a JSON object and the URL is not escaped, so callers must pass text
  // that is already valid. The body limit for large requests equals kBig and has to change with
  // it. Plain HTTP must be allowed because the large file is fetched without TLS.
  auto request = [](const std::string& url, const std::string& proxy, bool big) {
    return "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":60000" +
           (big ? ",\"maxBodyBytes\":16777216" : "") + ",\"proxy\":" + proxy + "}";
  };
  const std::string trojanProxy =
      "{\"type\":\"trojan\",\"name\":\"t\",\"server\":\"127.0.0.1\",\"port\":" + num(trojanServer) +
      ",\"password\":\"trojanpass\",\"sni\":\"localhost\"}";
  const std::string vmessProxy =
      "{\"type\":\"vmess\",\"name\":\"v\",\"server\":\"127.0.0.1\",\"port\":" + num(vmessServer) +
      ",\"uuid\":\"" + kUUID +
      "\",\"alterId\":0,\"cipher\":\"aes-128-gcm\",\"tls\":true,"
      "\"servername\":\"localhost\"}";
  // -f turns an HTTP error into a failing exit status, and writing the body to standard output
  // lets the run's byte count show that it arrived. --socks5-hostname leaves name resolution to
  // the proxy.
  auto curlVia = [&](uint16_t socks, const std::string& url) {
    return std::vector<std::string>{
        curl, "-s",          "-f", "--cacert", pki.CACert(), "--socks5-hostname", "127.0.0.1:" + num(socks),
        "-o", "/dev/stdout", url};
  };
  // For each case, input is fed to the tool on standard input and other is the full command it is
  // compared with. Both must write at least leastOut bytes, which catches a transfer that exits
  // cleanly but is short.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> other;
    double goal;  // the largest time ratio met, 0: none
    size_t leastOut;
  } cases[] = {
      {"start", "{}", {curl, "--version"}, 0.4, 1},
      {"trojan-small", request(smallUrl, trojanProxy, false), curlVia(trojanClient, smallUrl), 0.8, 1},
      {"trojan-16mib", request(bigUrl, trojanProxy, true), curlVia(trojanClient, bigUrl), 0, kBig},
      {"vmess-small", request(smallUrl, vmessProxy, false), curlVia(vmessClient, smallUrl), 0, 1},
      {"vmess-16mib", request(bigUrl, vmessProxy, true), curlVia(vmessClient, bigUrl), 1.0, kBig},
  };
  std::printf("%-13s %5s %10s %10s %7s %12s  %s\n", "case", "runs", "tool ms", "other ms", "ratio", "load",
              "goal");
  bool allOk = true;
  for (const auto& c : cases) {
    std::vector<double> toolWall, otherWall;
    double loadBefore = bench::LoadAverage();
    // With 21 runs, i goes from -2 to 20: 23 pairs are executed and the last 21 are kept.
    for (int i = -2; i < runs; ++i) {  // two warm-up rounds
      bench::Sample t = bench::RunOnce({tool}, c.input, env);
      bench::Sample k = bench::RunOnce(c.other, "", env);
      // The time of a failed or short run means nothing, so one failure on either side stops the
      // program, in the warm-up rounds too.
      if (t.status != 0 || k.status != 0 || t.outBytes < c.leastOut || k.outBytes < c.leastOut) {
        std::fprintf(stderr, "%s: a run failed (tool %d with %zu bytes out, other %d with %zu)\n", c.name,
                     t.status, t.outBytes, k.status, k.outBytes);
        return 1;
      }
      if (i < 0) continue;
      toolWall.push_back(t.wallMs);
      otherWall.push_back(k.wallMs);
    }
    // Each side gets its own median, and the ratio is taken between the two medians, not pair by
    // pair.
    double tw = bench::Median(toolWall), ow = bench::Median(otherWall);
    char load[32];
    std::snprintf(load, sizeof load, "%.1f-%.1f", loadBefore, bench::LoadAverage());
    std::string goal = "-";
    if (c.goal > 0) {
      // With a goal of 0.8 and a median of 50 ms for the other side, the tool passes at 40 ms or
      // less.
      bool met = tw <= c.goal * ow;
      char text[48];
      std::snprintf(text, sizeof text, "<= %.1fx: %s", c.goal, met ? "met" : "MISSED");
      goal = text;
      allOk = allOk && met;
    }
    // A ratio below 1 means the tool was faster; 20 ms against 50 ms prints 0.40.
    std::printf("%-13s %5d %10.2f %10.2f %7.2f %12s  %s\n", c.name, runs, tw, ow, tw / ow, load,
                goal.c_str());
  }
  std::printf("goals: %s\n", allOk ? "all met" : "MISSED");
  return 0;
}
