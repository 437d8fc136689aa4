// The fetch binary through the Snell adapter against ss-local + curl
// --socks5-hostname through ss-server, whole process, one 16 MiB plain-HTTP
// GET per run from the test origin on 127.0.0.1, interleaved, medians of the
// runs: version 3 (AES-128-GCM) beside aes-128-gcm and version 1
// (ChaCha20-Poly1305) beside chacha20-ietf-poly1305, and version 4 (the
// library's record layer, AES-128-GCM) beside aes-128-gcm and version 3
// (goal: at most 1.1x version 3). The first two roads carry the
// same chunk stream; ours has one hop fewer (goal: at most 0.8x the wall
// time). Wall time, processor time per MiB and peak RSS of each. Then the
// adapter's time to the first response byte of a new version 3 connection,
// in process, with the cost of one Argon2id run (a connection makes two:
// one per direction), and version 4's on a new stream against a reused
// session.
//
//   bench_snell [runs] [path-to-quaylet-fetch]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/bench_peers.h"
#include "../snell/fetch_sample.h"
#include "adapter/parser.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "proxy_peers.h"
#include "runtime/context.h"
#include "transport/snell/cipher.h"

namespace {

namespace pp = proxy_peers;
constexpr size_t kBody = 16 << 20;
const std::string kPsk = "snell-bench-psk";

using snell_bench::median;
using snell_bench::Sample;

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  std::string tool = argc > 2 ? argv[2] : QUAYLET_FETCH_BIN;
  std::string ssServer = pp::FindProgram("ss-server"), ssLocal = pp::FindProgram("ss-local"),
              curl = pp::FindProgram("curl");
  if (ssServer.empty() || ssLocal.empty() || curl.empty()) {
    std::fprintf(stderr, "bench_snell needs ss-server and ss-local (shadowsocks-libev) and curl\n");
    return 2;
  }
  zantor::log::SetOutput(nullptr);
  bench::PeersBed bed(ORIGIN_SCRIPT);
  const uint16_t origin = bed.originHttp;
  struct Road {
    const char* snellMode;
    int version;
    const char* ssMethod;
    uint16_t snell = 0, ss = 0, local = 0;
    Sample ours, theirs;
  } roads[] = {{"v3", 3, "aes-128-gcm"}, {"v1", 1, "chacha20-ietf-poly1305"}, {"v4", 4, "aes-128-gcm"}};
  for (auto& r : roads) {
    r.snell = pp::FreePort();
    r.ss = pp::FreePort();
    r.local = pp::FreePort();
    bed.start(std::string("snell-") + r.snellMode,
              {SNELLPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(r.snell), "-psk", kPsk, "-mode",
               r.snellMode},
              r.snell);
    bed.start(std::string("ss-server-") + r.ssMethod,
              {ssServer, "-s", "127.0.0.1", "-p", std::to_string(r.ss), "-k", kPsk, "-m", r.ssMethod}, r.ss);
    bed.start(std::string("ss-local-") + r.ssMethod,
              {ssLocal, "-s", "127.0.0.1", "-p", std::to_string(r.ss), "-l", std::to_string(r.local), "-b",
               "127.0.0.1", "-k", kPsk, "-m", r.ssMethod},
              r.local);
  }
  if (!bed.failure.empty()) {
    std::fprintf(stderr, "%s\n", bed.failure.c_str());
    return 2;
  }
  std::string url = bed.BigUrl(kBody);
  auto snellMap = [&](const Road& r) {
    return R"({"type":"snell","name":"s","server":"127.0.0.1","psk":")" + kPsk + R"(","port":)" +
           std::to_string(r.snell) + R"(,"version":)" + std::to_string(r.version) + "}";
  };

  for (auto& r : roads) {
    peers::RunOptions toolRun;
    toolRun.stdinData = R"({"url":")" + url + R"(","allowHttpSubscription":true,"maxBodyBytes":)" +
                        std::to_string(kBody) + R"(,"timeoutMs":60000,"proxy":)" + snellMap(r) + "}";
    peers::RunOptions quiet;
    std::vector<std::string> curlArgs = {curl, "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(r.local),
                                         url};
    for (int i = -2; i < runs; ++i) {  // two warm-up rounds
      auto t = peers::Run({tool}, toolRun);
      auto c = peers::Run(curlArgs, quiet);
      if (t.exitCode != 0 || t.out.size() < kBody || t.out.find("\"ok\":true") == std::string::npos ||
          c.exitCode != 0 || c.out.size() != kBody) {
        std::fprintf(stderr, "a run failed: tool %d with %zu bytes out (%s), curl %d with %zu bytes\n", t.exitCode,
                     t.out.size(), t.out.substr(0, 200).c_str(), c.exitCode, c.out.size());
        return 1;
      }
      if (i < 0) continue;
      r.ours.add(t);
      r.theirs.add(c);
    }
  }
  std::printf("16 MiB through Snell against ss-local + curl through ss-server, %d runs (medians)\n", runs);
  std::printf("%-28s %10s %14s %10s\n", "", "wall ms", "cpu ms/MiB", "RSS MiB");
  for (const auto& r : roads) {
    std::string ours = std::string("quaylet-fetch snell v") + std::to_string(r.version);
    std::string theirs = std::string("curl + ss-local ") + r.ssMethod;
    r.ours.print(ours.c_str());
    r.theirs.print(theirs.c_str());
  }
  for (const auto& r : roads) {
    double ratio = median(r.ours.wall) / median(r.theirs.wall);
    std::printf("version %d wall ratio %.2f (goal <= 0.8x): %s\n", r.version, ratio, ratio <= 0.8 ? "met" : "MISSED");
  }
  {
    double ratio = median(roads[2].ours.wall) / median(roads[0].ours.wall);
    std::printf("version 4 against version 3, wall ratio %.2f (goal <= 1.1x): %s\n", ratio,
                ratio <= 1.1 ? "met" : "MISSED");
  }

  // One Argon2id run (3 passes, 8 KiB).
  std::vector<double> argon;
  std::vector<uint8_t> salt(16, 7), psk(kPsk.begin(), kPsk.end());
  for (int i = 0; i < 50; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto k = zantor::transport::snell::DeriveKey(psk, salt);
    argon.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!k) return 1;
  }
  // Time to the first response byte of a new connection: TCP connect,
  // header (with the client's key), the server's reply (with its key), the
  // origin's first byte.
  std::vector<double> first;
  auto mapping = zantor::platform::json::ReadValue(snellMap(roads[0]));
  auto p = zantor::adapter::ParseProxy(*mapping->AsMap());
  if (!p) return 1;
  const std::string get = "GET /ttfb HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  for (int i = -2; i < runs * 3; ++i) {
    zantor::constant::Metadata m;
    m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
    m.DstPort = origin;
    auto start = std::chrono::steady_clock::now();
    auto c = (*p)->DialContext(zantor::runtime::Background(), m);
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
      return 1;
    }
    uint8_t b[1];
    if ((*c)->Write(zantor::runtime::AsBytes(get)).err || (*c)->Read(b).err) return 1;
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    (*c)->Close();
    if (i >= 0) first.push_back(took);
  }
  std::printf("time to the first byte, version 3: %.2f ms (median of %d); one Argon2id run: %.3f ms "
              "(two per connection)\n",
              median(first), runs * 3, median(argon));

  // Version 4: a new stream (TCP connect, two Argon2id runs) against one on
  // a reused session (its request in the session's record stream).
  auto ttfb = [&](const std::string& map) -> double {
    auto mv = zantor::platform::json::ReadValue(map);
    auto px = zantor::adapter::ParseProxy(*mv->AsMap());
    if (!px) return -1;
    std::vector<double> t;
    for (int i = -2; i < runs * 3; ++i) {
      zantor::constant::Metadata m;
      m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
      m.DstPort = origin;
      auto start = std::chrono::steady_clock::now();
      auto c = (*px)->DialContext(zantor::runtime::Background(), m);
      if (!c) return -1;
      uint8_t b[4096];
      if ((*c)->Write(zantor::runtime::AsBytes(get)).err || (*c)->Read(b).err) return -1;
      auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      while (!(*c)->Read(b).err) {
      }  // to the end, so the session goes back idle
      (*c)->Close();
      if (i >= 0) t.push_back(took);
    }
    return median(t);
  };
  std::string v4map = snellMap(roads[2]);
  double fresh = ttfb(v4map);
  double reused = ttfb(v4map.substr(0, v4map.size() - 1) + R"(,"reuse":true})");
  std::printf("time to the first byte, version 4: new stream %.2f ms, reused session %.2f ms (saves %.2f ms; two "
              "Argon2id runs are %.3f ms)\n",
              fresh, reused, fresh - reused, 2 * median(argon));
  return 0;
}
