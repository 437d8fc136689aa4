// Question latency against one unbound on 127.0.0.1: DNS over HTTPS on a
// warm HTTP/2 connection (the kept client, no handshake per question)
// beside plain DNS over UDP to the same server, in one run. The benchmark
// starts unbound itself with a throwaway certificate and skips when unbound
// is not installed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "dns/doh.h"
#include "dns/upstream.h"
#include "platform/tls/tlstest/tlstest.h"
#include "runtime/context.h"

namespace {

using namespace zantor;
namespace dm = platform::dnsmsg;
namespace fs = std::filesystem;

// Port 0 in the bind lets the kernel choose; getsockname reads the choice back. The socket is
// closed before returning so that unbound can bind the port itself.
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Up to 500 attempts 10 ms apart, so about five seconds before giving up. Each attempt takes a new
// socket, since one whose connect failed can't portably be reused.
bool tcpReady(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string findUnbound() {
  for (const char* p : {"/usr/sbin/unbound", "/usr/local/sbin/unbound", "/usr/bin/unbound"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// One unbound for the whole run, stopped by its process id at exit.
struct Unbound {
  std::string dir;
  // Stays -1 until the fork; the destructor signals only a positive pid, because kill with -1
  // would reach every process the user may signal.
  pid_t pid = -1;
  uint16_t udpPort = 0, dohPort = 0;
  std::string skip;  // why there is none

  // Failures don't throw: they are left in skip, which each benchmark must check before using the
  // ports. The early returns leave dir empty and pid at -1, so the destructor has nothing to undo.
  Unbound() {
    std::string bin = findUnbound();
    if (bin.empty()) {
      skip = "unbound is not installed";
      return;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/doh-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      skip = "no scratch folder";
      return;
    }
    dir = tmpl;
    platform::tls::tlstest::CertRequest certReq;
    certReq.commonName = "localhost";
    certReq.ips = {"127.0.0.1"};
    auto leaf = platform::tls::tlstest::Make(certReq);
    platform::tls::tlstest::WriteFile(dir + "/server.crt", leaf.certPem);
    platform::tls::tlstest::WriteFile(dir + "/server.key", leaf.keyPem);
    udpPort = freePort();
    dohPort = freePort();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the fork. The zone example.test. is answered from local data and all other names
    // are refused, so no question depends on an outside server.
    std::ofstream(dir + "/unbound.conf")
        << "server:\n  interface: 127.0.0.1@" << udpPort << "\n  interface: 127.0.0.1@" << dohPort
        << "\n  https-port: " << dohPort << "\n  tls-service-key: \"" << dir << "/server.key\"\n"
        << "  tls-service-pem: \"" << dir << "/server.crt\"\n  http-endpoint: \"/dns-query\"\n"
        << "  username: \"\"\n  chroot: \"\"\n  directory: \"" << dir << "\"\n  pidfile: \"" << dir
        << "/unbound.pid\"\n  use-syslog: no\n  verbosity: 0\n  do-ip6: no\n  module-config: \"iterator\"\n"
        << "  access-control: 127.0.0.0/8 allow\n  outgoing-interface: 127.0.0.1\n"
        << "  local-zone: \".\" refuse\n  local-zone: \"example.test.\" static\n"
        << "  local-data: \"example.test. 60 IN A 192.0.2.10\"\n"
        << "remote-control:\n  control-enable: no\n";
    pid = fork();
    if (pid == 0) {
      std::string log = dir + "/unbound.log";
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "a", stderr);
      std::string conf = dir + "/unbound.conf";
      // With -d unbound stays in the foreground, so pid remains the server's own process for the
      // destructor to signal and wait for.
      execl(bin.c_str(), bin.c_str(), "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit keeps the child from running the parent's exit
      // handlers and static destructors.
      _exit(127);
    }
    // A failed exec also ends up here, once the probe has run out of attempts; pid is still set,
    // so the destructor reaps the child.
    if (pid < 0 || !tcpReady(dohPort)) skip = "unbound did not start";
  }
  ~Unbound() {
    if (pid > 0) {
      // Waiting for the exit before removing the folder means unbound is no longer using its files
      // there, and leaves no zombie.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) fs::remove_all(dir);
  }
};

Unbound& server() {
  // Built on the first call, once even when several benchmark threads arrive together, and
  // destroyed at normal exit.
  static Unbound u;
  return u;
}

dns::Msg question() {
  dns::Msg q;
  q.SetQuestion("example.test.", dm::TypeA);
  return q;
}

void run(benchmark::State& state, dns::dnsClient& c) {
  dns::Msg q = question();
  // Warm: the first question opens (and for DoH keeps) the connection.
  if (!c.ExchangeContext(runtime::Background(), q).ok()) {
    state.SkipWithError("warm-up question failed");
    return;
  }
  for (auto _ : state) {
    auto r = c.ExchangeContext(runtime::Background(), q);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_QuestionDoHWarm(benchmark::State& state) {
  auto& u = server();
  if (!u.skip.empty()) {
    state.SkipWithError(u.skip.c_str());
    return;
  }
  // Created after the skip check, so the port is one unbound answered on. All threads share this
  // client, and being built after the server it is destroyed before unbound is stopped.
  static auto c = dns::newDoHClient("https://127.0.0.1:" + std::to_string(u.dohPort) + "/dns-query", nullptr,
                                    false, {{"skip-cert-verify", "true"}}, nullptr, "");
  run(state, *c);
}
// Runs with 1, 2, 4 and 8 threads; real time is used because waiting for an answer costs little
// CPU time.
BENCHMARK(BM_QuestionDoHWarm)->ThreadRange(1, 8)->UseRealTime();

void BM_QuestionUDP(benchmark::State& state) {
  auto& u = server();
  if (!u.skip.empty()) {
    state.SkipWithError(u.skip.c_str());
    return;
  }
  static auto c = dns::newClient("127.0.0.1:" + std::to_string(u.udpPort), nullptr, "udp", {}, nullptr, "");
  run(state, *c);
}
BENCHMARK(BM_QuestionUDP)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
