// The peers of a whole-process benchmark: a bed is a suite's peers
// (proxy_peers::SuitePeers: scratch folder, PKI, origin, daemons) that
// starts the origin first and, having no test to fail, throws when a
// daemon did not start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxy_peers.h"

namespace bench {

struct PeersBed : proxy_peers::SuitePeers {
  PeersBed() = default;
  // Starts the origin script (see SuitePeers::StartOrigin).
  explicit PeersBed(const std::string& originScript, bool https = true) { StartOrigin(originScript, https); }

  // The plain origin's answer of n bytes.
  std::string BigUrl(size_t n) const {
    return "http://127.0.0.1:" + std::to_string(originHttp) + "/big?n=" + std::to_string(n);
  }

  // trojan-gfw on server, in front of the plain origin, and its SOCKS5
  // client on client, trusting the bed's authority.
  void StartTrojanGfw(uint16_t server, uint16_t client, const std::string& password) {
    dir.Write("server.json",
              proxy_peers::TrojanGfwServerConfig(server, originHttp, password, pki.cert, pki.key));
    dir.Write("client.json", proxy_peers::TrojanGfwClientConfig(client, server, password, pki.caCert));
    start("server", {"trojan", "-c", dir.File("server.json")}, server);
    start("client", {"trojan", "-c", dir.File("client.json")}, client);
  }

  // shadowsocks-libev: ss-server on server and ss-local, its SOCKS5 front,
  // on local; with udp, both relay UDP too.
  void StartShadowsocks(uint16_t server, uint16_t local, const std::string& password,
                        const std::string& method, bool udp = false) {
    std::vector<std::string> serverArgv{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(server)};
    std::vector<std::string> localArgv{
        "ss-local", "-s",       "127.0.0.1", "-p", std::to_string(server), "-l", std::to_string(local),
        "-b",       "127.0.0.1"};
    for (auto* argv : {&serverArgv, &localArgv}) {
      argv->insert(argv->end(), {"-k", password, "-m", method});
      if (udp) argv->push_back("-u");
    }
    start("ss-server", serverArgv, server);
    start("ss-local", localArgv, local);
  }

  // The end of a bed's start-up: the first daemon that did not start, as
  // an exception.
  void Started() const {
    if (!failure.empty()) throw std::runtime_error(failure);
  }
};

}  // namespace bench
