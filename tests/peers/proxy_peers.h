// Small helpers for the proxy interop tests: a scratch folder, free ports,
// daemons stopped by their process id, one-shot program runs with input and
// a timeout, and a throwaway certificate authority made with openssl.
#pragma once

#include <sys/socket.h>

#include "peers.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace proxy_peers {

using std::chrono::milliseconds;

// The shared helpers of peers.h, under the names these tests use.
using peers::FindProgram;
using peers::RunResult;
using peers::ScratchDir;
using peers::WaitTcp;
using peers::WaitUdp;
// A TCP (or UDP) port on 127.0.0.1 free at the moment of the call.
inline uint16_t FreePort(bool udp = false) {
  return peers::FreePort(udp ? SOCK_DGRAM : SOCK_STREAM);
}
bool IsRoot();

using peers::Daemon;
using DaemonPtr = std::unique_ptr<Daemon>;

// Starts one daemon of a test's peers: argv[0] is a path or a program looked
// up on PATH, the log goes to dir/<name>.log, then the daemon's TCP (or UDP)
// port is waited for. Nothing happens once failure is set; a missing program
// or a port that does not open sets it.
void StartDaemon(std::vector<DaemonPtr>& daemons, std::string& failure, const ScratchDir& dir,
                 const std::string& name, std::vector<std::string> argv, uint16_t port, bool udp = false,
                 std::map<std::string, std::string> env = {});

// Runs argv to its end with input on stdin, stdout captured, stderr
// discarded; killed after timeout.
RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              const std::map<std::string, std::string>& env = {}, milliseconds timeout = milliseconds(60000));

// An EC certificate authority and leaves for localhost / 127.0.0.1.
struct Pki {
  std::string caCert, caKey;
  std::string cert, key, chain;     // leaf (SAN localhost, 127.0.0.1), leaf + CA
  std::string wrongCert, wrongKey;  // a leaf of another authority
};
Pki MakePki(const ScratchDir& dir);

// trojan-gfw's configuration files. The server listens on 127.0.0.1:port
// with cert and key, and sends what is not trojan to its fallback site
// 127.0.0.1:remotePort; the client is a SOCKS5 front on 127.0.0.1:port to
// the server on serverPort, trusting ca for the name "localhost". Log level
// 2 keeps warnings and errors.
std::string TrojanGfwServerConfig(uint16_t port, uint16_t remotePort, const std::string& password,
                                  const std::string& cert, const std::string& key, int logLevel = 2);
std::string TrojanGfwClientConfig(uint16_t port, uint16_t serverPort, const std::string& password,
                                  const std::string& ca);

// What the proxy suites' peers share: a scratch folder, a throwaway PKI, the
// HTTP and HTTPS origin, dnsmasq for example.test, the daemons, and the
// suite's failure (or skip) text that its fixture (peers::PeersTest) checks.
// A suite's Peers derives from it and starts its own servers in Start().
struct SuitePeers {
  ScratchDir dir;
  Pki pki;
  uint16_t originHttp = 0, originHttps = 0, dns = 0;
  std::vector<DaemonPtr> daemons;
  std::string failure, skip;

  // A daemon of the suite (see StartDaemon).
  void start(const std::string& name, std::vector<std::string> argv, uint16_t port, bool udp = false,
             std::map<std::string, std::string> env = {});
  // Makes the PKI and starts the origin script (tests/interop/proxies/
  // origin.py): plain HTTP on originHttp, HTTPS with the PKI's leaf on
  // originHttps. Without https, plain HTTP only and no PKI.
  void StartOrigin(const std::string& script, bool https = true);
  // dnsmasq on a free UDP port (dns), answering example.test with
  // 192.0.2.10; it runs as root. A port taken meanwhile is tried again.
  void StartExampleDns();
  // True when running as root; otherwise every test of the suite skips,
  // saying what needs root.
  bool NeedRoot(const std::string& what);
};

}  // namespace proxy_peers
