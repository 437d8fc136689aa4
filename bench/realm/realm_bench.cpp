// Time to a punched connection on loopback with coturn: for each run a
// fresh Go peer registers in a realm of its own and waits; then our side's
// whole rendezvous is timed (sockets, STUN binding through coturn, the
// HTTPS registration that pairs with the waiting peer, punching until the
// first genuine packet). The first run also opens the HTTPS connection to
// the control server; later ones reuse it, as a client's next connection
// does. Median, minimum and maximum of the runs, the first apart.
//
//   bench_realm [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "log/log.h"
#include "protocol/hysteria2/realm/rendezvous.h"
#include "realm_peers.h"

namespace {

namespace realm = zantor::protocol::hysteria2::realm;
using namespace std::chrono_literals;

// Waits until the control server has logged the peer's registration.
bool waitRegistered(realm_peers::RealmPeers& p, const std::string& realmID) {
  for (int i = 0; i < 1000; ++i) {
    for (auto& d : p.daemons) {
      if (d->Log().find("register realm=" + realmID + " ") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  zantor::log::SetOutput(nullptr);
  realm_peers::RealmPeers p;
  p.Start(REALMPEER_BIN);
  if (!p.failure.empty()) {
    std::fprintf(stderr, "peers: %s\n", p.failure.c_str());
    return 1;
  }
  auto opts = p.Options("");
  auto control = realm::NewClientControl(opts, false);
  if (!control) {
    std::fprintf(stderr, "%s\n", control.error().Text().c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    opts.RealmID = "bench-" + std::to_string(i);
    auto peer = p.StartPeer(opts.RealmID);
    if (!waitRegistered(p, opts.RealmID)) {
      std::fprintf(stderr, "peer did not register: %s\n", peer->Log().c_str());
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = realm::Rendezvous(zantor::runtime::Background(), opts, **control, realm_peers::RealmPeers::Listen);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "run %d: %s\n", i, r.error().Text().c_str());
      return 1;
    }
    r->Conn->Close();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("first run (new HTTPS connection): %.2f ms\n", ms[0]);
  std::vector<double> rest(ms.begin() + 1, ms.end());
  if (!rest.empty()) {
    std::sort(rest.begin(), rest.end());
    std::printf("later runs (%zu): median %.2f ms, min %.2f ms, max %.2f ms\n", rest.size(), rest[rest.size() / 2],
                rest.front(), rest.back());
  }
  return 0;
}
