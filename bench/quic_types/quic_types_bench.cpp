// The QUIC-based types against the tool's own trojan fetch of the same
// body (trojan-gfw's server in front of the same origin): whole processes,
// each pair run back to back in alternating order, medians of the pairs,
// the one-minute load average beside each figure.
//   16mib-<type>   16 MiB through hysteria2, tuic, hysteria, trusttunnel over
//                  HTTP/3 and kestrav's QUIC lanes (goals: <= 1.3x trojan's
//                  wall time, <= 1.5x its CPU per MiB)
//   small-<type>   a 100-byte body through hysteria2 and tuic (goal: <= 1.0x)
//   datagrams      the datagrams the client sends per datagram it receives on
//                  a 16 MiB hysteria2 and tuic download, counted by a relay in
//                  front of the server (goal: <= 0.5)
//
//   bench_quic_types [runs] [path-to-quaylet-fetch]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_peers.h"
#include "platform/net/nettest/lossy.h"
#include "process_bench.h"
#include "process_run.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
constexpr size_t kBig = 16u << 20, kSmall = 100;
const char* kUuid = "0b4e5c36-3a43-4d2b-9d6a-8a1c2e3f4a5b";

struct Bed : bench::PeersBed {
  uint16_t trojan = pp::FreePort(), hy2 = pp::FreePort(true), hy1 = pp::FreePort(true), tuic = pp::FreePort(true),
           tt = pp::FreePort(), kestrav = pp::FreePort();

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    dir.Write("trojan.json", pp::TrojanGfwServerConfig(trojan, originHttp, "benchpass", pki.cert, pki.key));
    start("trojan", {"trojan", "-c", dir.File("trojan.json")}, trojan);
    start("hy2", {HY2PEER_BIN, "-listen", "127.0.0.1:" + std::to_string(hy2), "-cert", pki.cert, "-key", pki.key,
                  "-password", "benchpass"},
          hy2, true);
    start("hy1", {HY1PEER_BIN, "-listen", "127.0.0.1:" + std::to_string(hy1), "-cert", pki.cert, "-key", pki.key,
                  "-auth", "benchauth"},
          hy1, true);
    start("tuic", {TUICPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(tuic), "-cert", pki.cert, "-key", pki.key,
                   "-users", std::string(kUuid) + ":benchpass"},
          tuic, true);
    start("tt", {TTPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(tt), "-cert", pki.chain, "-key", pki.key}, tt);
    start("kestrav", {KESTRAVPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(kestrav), "-cert", pki.cert, "-key",
                      pki.key, "-constants", KESTRAV_CONSTANTS, "-secret", "benchpass"},
          kestrav);
    Started();
  }
};

std::string num(uint16_t p) { return std::to_string(p); }

struct Case {
  std::string name;
  std::function<std::string(uint16_t)> at;  // the proxy map for a server on a port
  uint16_t port;
};

std::vector<Case> Cases(const Bed& b) {
  auto hy2 = [](uint16_t p) {
    return R"({"type":"hysteria2","name":"h","server":"127.0.0.1","sni":"localhost","password":"benchpass","port":)" +
           num(p) + "}";
  };
  auto tuic = [](uint16_t p) {
    return R"({"type":"tuic","name":"t","server":"127.0.0.1","sni":"localhost","uuid":")" + std::string(kUuid) +
           R"(","password":"benchpass","port":)" + num(p) + "}";
  };
  auto hy1 = [](uint16_t p) {
    return R"({"type":"hysteria","name":"h","server":"127.0.0.1","sni":"localhost","auth-str":"benchauth",)"
           R"("up":"1000","down":"1000","port":)" +
           num(p) + "}";
  };
  auto tt = [](uint16_t p) {
    return R"({"type":"trusttunnel","name":"t","server":"127.0.0.1","sni":"localhost","username":"user",)"
           R"("password":"pass","quic":true,"port":)" +
           num(p) + "}";
  };
  auto kestrav = [](uint16_t p) {
    return R"({"type":"kestrav","name":"k","server":"127.0.0.1","sni":"localhost","tls":true,)"
           R"("password":"benchpass","up":"udp","down":"udp","port":)" +
           num(p) + "}";
  };
  return {{"hysteria2", hy2, b.hy2},
          {"tuic", tuic, b.tuic},
          {"hysteria", hy1, b.hy1},
          {"trusttunnel-h3", tt, b.tt},
          {"kestrav-quic", kestrav, b.kestrav}};
}

std::string Trojan(const Bed& b) {
  return R"({"type":"trojan","name":"t","server":"127.0.0.1","sni":"localhost","password":"benchpass","port":)" +
         num(b.trojan) + "}";
}

bench::Sample Fetch(const std::string& tool, const Bed& b, const std::string& proxy, size_t size) {
  return bench::RunOnce({tool}, bench::FetchRequest(b.BigUrl(size), proxy, size),
                        {"SSL_CERT_FILE=" + b.pki.caCert});
}

bool Ok(const bench::Sample& s, size_t size) { return s.status == 0 && s.outBytes > size; }

// Runs the pair runs times, alternating which goes first, and prints the
// medians and ratios with the load before and after.
void Pair(const std::string& tool, const Bed& b, const std::string& name, const std::string& proxy, size_t size,
          int runs) {
  double loadBefore = bench::LoadAverage();
  std::vector<double> wall, cpu, refWall, refCpu;
  for (int i = 0; i < runs; i++) {
    bench::Sample a, r;
    if (i % 2 == 0) {
      r = Fetch(tool, b, Trojan(b), size);
      a = Fetch(tool, b, proxy, size);
    } else {
      a = Fetch(tool, b, proxy, size);
      r = Fetch(tool, b, Trojan(b), size);
    }
    if (!Ok(a, size) || !Ok(r, size)) {
      std::printf("%-22s run %d failed (exit %d / %d, %zu / %zu bytes out)\n", name.c_str(), i, a.status, r.status,
                  a.outBytes, r.outBytes);
      return;
    }
    wall.push_back(a.wallMs);
    cpu.push_back(a.cpuMs);
    refWall.push_back(r.wallMs);
    refCpu.push_back(r.cpuMs);
  }
  double w = bench::Median(wall), rw = bench::Median(refWall), c = bench::Median(cpu), rc = bench::Median(refCpu);
  // CPU per MiB for a body that is mostly bytes; per fetch for a small one,
  // whose cost is the start and the handshake.
  bool perMiB = size >= (1u << 20);
  double unit = perMiB ? double(size) / (1 << 20) : 1.0;
  std::printf("%-22s wall %8.1f ms vs trojan %8.1f ms: %.2fx   cpu%s %7.2f vs %7.2f ms: %.2fx   load %.1f -> %.1f\n",
              name.c_str(), w, rw, w / rw, perMiB ? "/MiB " : "/run ", c / unit, rc / unit, c / rc, loadBefore,
              bench::LoadAverage());
  std::fflush(stdout);
}

// One 16 MiB download through a relay in front of the server, which counts
// the datagrams each way.
void Datagrams(const std::string& tool, const Bed& b, const Case& c) {
  zantor::platform::net::nettest::LossyRelay relay(c.port, {});
  auto s = Fetch(tool, b, c.at(relay.front->LocalAddr().addrPort.port), kBig);
  if (!Ok(s, kBig)) {
    std::printf("datagrams-%-12s run failed (exit %d)\n", c.name.c_str(), s.status);
    return;
  }
  double up = double(relay.toServer->Offered()), down = double(relay.toClient->Offered());
  std::printf("datagrams-%-12s client sent %.0f, received %.0f: %.3f per datagram received\n", c.name.c_str(), up,
              down, up / down);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string tool = argc > 2 ? argv[2] : QUAYLET_FETCH_BIN;
  if (pp::FindProgram("trojan").empty()) {
    std::fprintf(stderr, "bench_quic_types needs trojan (trojan-gfw)\n");
    return 2;
  }
  Bed b;
  auto cases = Cases(b);
  for (const auto& c : cases) Pair(tool, b, "16mib-" + c.name, c.at(c.port), kBig, runs);
  for (const auto& c : cases) {
    if (c.name == "hysteria2" || c.name == "tuic") Pair(tool, b, "small-" + c.name, c.at(c.port), kSmall, runs * 3);
  }
  for (const auto& c : cases) {
    if (c.name == "hysteria2" || c.name == "tuic") Datagrams(tool, b, c);
  }
  return 0;
}
