// The peers of the Hysteria suites (both versions): the origin, dnsmasq
// and the version's Go test server, started once per variant under a
// name, each on its own UDP port, and once on three ports for hopping.
// The servers write "listening on <address>" for each port they serve.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proxy_peers.h"

namespace peers {

struct HysteriaPeers : proxy_peers::SuitePeers {
  std::map<std::string, uint16_t> port;
  std::vector<uint16_t> hopPorts;

  // bin: the Go server; auth: its flags for the secret (they differ by
  // version).
  HysteriaPeers(std::string bin, std::vector<std::string> auth)
      : bin_(std::move(bin)), auth_(std::move(auth)) {}

  // A server called name with the flags extra, on a free UDP port.
  void peer(const std::string& name, const std::vector<std::string>& extra) {
    uint16_t p = proxy_peers::FreePort(true);
    serve(name, "127.0.0.1:" + std::to_string(p), p, extra);
  }

  // One server on the three hopPorts, called "hop".
  void hoppingPeer() {
    hopPorts = {proxy_peers::FreePort(true), proxy_peers::FreePort(true), proxy_peers::FreePort(true)};
    std::string list = "127.0.0.1:" + std::to_string(hopPorts[0]);
    for (size_t i = 1; i < hopPorts.size(); ++i) list += "," + std::to_string(hopPorts[i]);
    serve("hop", list, hopPorts[0], {});
  }

  // The log of the server called name.
  std::string log(const std::string& name) {
    for (auto& d : daemons) {
      std::string l = d->Log();
      if (l.find("listening on 127.0.0.1:" + std::to_string(port[name])) != std::string::npos) return l;
    }
    return "";
  }

 private:
  void serve(const std::string& name, const std::string& listen, uint16_t first,
             const std::vector<std::string>& extra) {
    port[name] = first;
    std::vector<std::string> argv{bin_, "-listen", listen, "-cert", pki.cert, "-key", pki.key};
    argv.insert(argv.end(), auth_.begin(), auth_.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, first, true);
  }

  std::string bin_;
  std::vector<std::string> auth_;
};

}  // namespace peers
