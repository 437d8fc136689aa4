// How long a connection through the gost relay takes to become ready (TCP
// connect, the relay request and its answer; with smux the session and
// stream set-up; with TLS the handshake), next to a SOCKS5 CONNECT with
// username and password through dante, both to the same local sink in the
// same run. Each iteration times one dial until the connection is ready;
// the close after it is left out of the time. Read the per-iteration times
// side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "adapter/parser.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;

// One set of peers serves the four benchmarks in turn. Its members are built in the order declared
// and destroyed in reverse, so the scratch folder is there before any certificate, config or log
// is written and goes away after everything else.
struct Bed {
  pp::ScratchDir dir;
  pp::Pki pki;
  uint16_t relay = pp::FreePort(), relayMux = pp::FreePort(), relayTls = pp::FreePort(), dante = pp::FreePort();
  // The process id keeps two runs on one machine from fighting over the same account: process 4321
  // creates and later deletes qfbench4321.
  std::string user = "qfbench" + std::to_string(getpid());
  bool userMade = false;
  std::vector<pp::DaemonPtr> daemons;
  std::shared_ptr<net::TcpListener> sink;
  std::thread sinkTask;

  Bed() {
    zantor::log::SetOutput(nullptr);
    pki = pp::MakePki(dir);
    // The TLS proxy map names no CA, so the test CA has to come from the environment, and it must
    // be set before the first dial.
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!ln) throw std::runtime_error("sink: " + ln.error().Text());
    sink = *ln;
    // The thread holds its own reference to the listener. It drops each connection at once, since
    // only readiness is timed, and ends when Accept fails.
    sinkTask = std::thread([s = sink] {
      for (;;) {
        auto c = s->Accept();
        if (!c) return;
        (*c)->Close();
      }
    });
    auto relayArgs = [&](uint16_t port, std::vector<std::string> extra) {
      std::vector<std::string> a = {GOSTPEER_PATH, "-listen", "127.0.0.1:" + std::to_string(port),
                                    "-user",       "user",    "-pass",
                                    "pass"};
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
    daemons.push_back(std::make_unique<pp::Daemon>(relayArgs(relay, {}), dir.File("relay.log")));
    daemons.push_back(std::make_unique<pp::Daemon>(relayArgs(relayMux, {"-mux"}), dir.File("relay-mux.log")));
    daemons.push_back(std::make_unique<pp::Daemon>(relayArgs(relayTls, {"-cert", pki.chain, "-key", pki.key}),
                                                   dir.File("relay-tls.log")));
    // With the username method dante checks the password against the system's accounts, so a real
    // one must exist before a client logs in. The && makes a failure of either command throw.
    if (std::system(("useradd -M " + user + " && echo '" + user + ":pass' | chpasswd").c_str()) != 0)
      throw std::runtime_error("cannot create the SOCKS user (needs root)");
    userMade = true;
    dir.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(dante) +
                                 "\nexternal: 127.0.0.1\nsocksmethod: username\nclientmethod: none\n"
                                 "user.privileged: root\nuser.unprivileged: nobody\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n");
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{pp::FindProgram("danted"), "-f", dir.File("danted.conf"), "-p",
                                 dir.File("danted.pid"), "-N", "1"},
        dir.File("danted.log")));
    // Waiting for all four ports keeps daemon start-up out of the first timed dials.
    for (uint16_t p : {relay, relayMux, relayTls, dante})
      if (!pp::WaitTcp(p)) throw std::runtime_error("peers did not start");
  }
  ~Bed() {
    // The order matters: danted is stopped before its account is deleted, and the sink is closed
    // before the join, because only a failing Accept ends that thread.
    daemons.clear();
    if (userMade) std::system(("userdel " + user + " >/dev/null 2>&1").c_str());
    sink->Close();
    sinkTask.join();
  }
};

// Built on the first call, so merely listing the benchmarks neither starts daemons nor needs root.
Bed& bed() {
  static Bed b;
  return b;
}

// The proxy is parsed once, ahead of the loop, so parsing is not timed and all dials of a run go
// through the same adapter object.
void connectLoop(benchmark::State& state, const std::string& proxy) {
  auto v = zantor::platform::json::ReadValue(proxy);
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = bed().sink->Addr().port;
  for (auto _ : state) {
    auto c = (*p)->DialContext(zantor::runtime::Background(), m);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    (*c)->Close();
    state.ResumeTiming();
  }
}

// The extra text lands just before the closing brace and so must begin with a comma: port 7000
// with ,"mux":true ends in "port":7000,"mux":true}.
std::string relay(uint16_t port, const std::string& extra = "") {
  return R"({"type":"gost-relay","name":"g","server":"127.0.0.1","username":"user","password":"pass","port":)" +
         std::to_string(port) + extra + "}";
}

void BM_GostRelay_Connect(benchmark::State& state) {
  connectLoop(state, relay(bed().relay));
}
void BM_GostRelay_Mux_Connect(benchmark::State& state) {
  connectLoop(state, relay(bed().relayMux, R"(,"mux":true)"));
}
void BM_GostRelay_TLS_Connect(benchmark::State& state) {
  connectLoop(state, relay(bed().relayTls, R"(,"tls":true)"));
}
void BM_Socks5_Dante_Connect(benchmark::State& state) {
  connectLoop(state, R"({"type":"socks5","name":"s","server":"127.0.0.1","password":"pass","username":")" +
                         bed().user + R"(","port":)" + std::to_string(bed().dante) + "}");
}

// Without UseRealTime the one-second minimum is counted in this thread's CPU time, so waiting on
// sockets hardly counts and a run lasts longer by the clock.
BENCHMARK(BM_Socks5_Dante_Connect)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_GostRelay_Connect)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_GostRelay_Mux_Connect)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_GostRelay_TLS_Connect)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
