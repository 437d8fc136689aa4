/*
 * Starts the daemons a test suite talks to, and makes the certificates and config texts they need.
 * Each start goes through StartDaemon, which keeps the process in a list and waits for its port.
 * The first problem is kept as text in failure, and while that is set further starts do nothing,
 * so a suite can queue its starts and look at failure once. A missing privilege goes to skip
 * instead. Certificate making is the exception: it throws when a command fails.
 */
#include "proxy_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace proxy_peers {

void StartDaemon(std::vector<DaemonPtr>& daemons, std::string& failure, const ScratchDir& dir,
                 const std::string& name, std::vector<std::string> argv, uint16_t port, bool udp,
                 std::map<std::string, std::string> env) {
  if (!failure.empty()) return;
  std::string prog = argv[0].starts_with("/") ? argv[0] : FindProgram(argv[0]);
  // argv must hold at least the program. A name without a leading slash is looked up, and an empty
  // result means it was not found.
  if (prog.empty()) {
    failure = "program " + argv[0] + " not found (install its Debian package)";
    return;
  }
  argv[0] = prog;
  daemons.push_back(std::make_unique<Daemon>(argv, dir.File(name + ".log"), std::move(env)));
  // The daemon joins the list before the wait, so one that never opens its port still has an owner
  // to stop it and a log to quote here.
  if (!(udp ? WaitUdp(port) : WaitTcp(port))) failure = name + " did not start: " + daemons.back()->Log();
}

void SuitePeers::start(const std::string& name, std::vector<std::string> argv, uint16_t port, bool udp,
                       std::map<std::string, std::string> env) {
  StartDaemon(daemons, failure, dir, name, std::move(argv), port, udp, std::move(env));
}

void SuitePeers::StartOrigin(const std::string& script, bool https) {
  originHttp = FreePort();
  if (!https) {
    start("origin", {"/usr/bin/python3", script, std::to_string(originHttp), "-"}, originHttp);
    return;
  }
  // Must come before the start below, whose arguments are paths that MakePki fills in.
  pki = MakePki(dir);
  originHttps = FreePort();
  // Only the HTTPS port is waited for, although the script is given both.
  start("origin",
        {"/usr/bin/python3", script, std::to_string(originHttp), std::to_string(originHttps), pki.cert,
         pki.key},
        originHttps);
}

void SuitePeers::StartExampleDns() {
  // Checked before the loop because each attempt clears failure, which would otherwise wipe out an
  // earlier peer's error.
  if (!failure.empty()) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    failure.clear();
    // A port is only known to be free at the moment of the call, so each attempt takes a new one
    // and rewrites the config to match.
    dns = FreePort(true);
    dir.Write("dnsmasq.conf", "port=" + std::to_string(dns) +
                                  "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                                  "address=/example.test/192.0.2.10\nuser=root\n");
    // With -k dnsmasq stays in the foreground, so the process id Daemon holds remains the server's
    // own.
    start("dnsmasq", {"dnsmasq", "-k", "-C", dir.File("dnsmasq.conf")}, dns, true);
    if (failure.empty()) return;
  }
}

bool SuitePeers::NeedRoot(const std::string& what) {
  if (IsRoot()) return true;
  // Leaves failure alone, so later starts are not blocked: the caller has to act on the false
  // result.
  skip = "peers need root (" + what + "); not running as root";
  return false;
}

RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              const std::map<std::string, std::string>& env, milliseconds timeout) {
  peers::RunOptions opts;
  opts.stdinData = input;
  opts.env = env;
  opts.timeout = timeout;
  return peers::Run(argv, opts);
}

namespace fs = std::filesystem;

bool IsRoot() {
  return geteuid() == 0;
}

namespace {

// The text goes through a shell, so paths put into it must need no quoting.
void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

Pki MakePki(const ScratchDir& dir) {
  Pki p;
  std::string d = dir.Path() + "/pki";
  fs::create_directories(d);
  p.caCert = d + "/ca.crt";
  p.caKey = d + "/ca.key";
  p.cert = d + "/server.crt";
  p.key = d + "/server.key";
  p.chain = d + "/chain.crt";
  p.wrongCert = d + "/wrong.crt";
  p.wrongKey = d + "/wrong.key";
  std::string q = " 2>/dev/null";
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj '/CN=Test CA' "
     "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
     p.caKey + " -out " + p.caCert + q);
  // Lands in the folder created above. The extensions are passed at signing because openssl x509
  // -req does not by default copy those of a request.
  dir.Write("pki/server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + p.key +
     " -out " + d + "/server.csr" + q);
  sh("openssl x509 -req -in " + d + "/server.csr -CA " + p.caCert + " -CAkey " + p.caKey +
     " -CAcreateserial -days 30 -extfile " + d + "/server.ext -out " + p.cert + q);
  // Leaf first, then its issuer, the order TLS servers present.
  sh("cat " + p.cert + " " + p.caCert + " > " + p.chain);
  // Self-signed, so no client of the test authority trusts it.
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost "
     "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
     p.wrongKey + " -out " + p.wrongCert + q);
  // openssl creates private keys readable by their owner only; this lets a peer running as another
  // user load them.
  chmod(p.key.c_str(), 0644);
  chmod(p.wrongKey.c_str(), 0644);
  return p;
}

// Values are pasted into the JSON unescaped, so a password or path must hold no quote or
// backslash.
std::string TrojanGfwServerConfig(uint16_t port, uint16_t remotePort, const std::string& password,
                                  const std::string& cert, const std::string& key, int logLevel) {
  return "{\"run_type\":\"server\",\"local_addr\":\"127.0.0.1\",\"local_port\":" + std::to_string(port) +
         ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" + std::to_string(remotePort) + ",\"password\":[\"" +
         password + "\"],\"log_level\":" + std::to_string(logLevel) + ",\"ssl\":{\"cert\":\"" + cert +
         "\",\"key\":\"" + key + "\",\"alpn\":[\"http/1.1\"]}}";
}

// With verify on and localhost as the SNI, the certificate from MakePki passes when ca is its
// caCert, while wrongCert carries the same name but fails on trust.
std::string TrojanGfwClientConfig(uint16_t port, uint16_t serverPort, const std::string& password,
                                  const std::string& ca) {
  return "{\"run_type\":\"client\",\"local_addr\":\"127.0.0.1\",\"local_port\":" + std::to_string(port) +
         ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" + std::to_string(serverPort) + ",\"password\":[\"" +
         password + "\"],\"log_level\":2,\"ssl\":{\"verify\":true,\"cert\":\"" + ca +
         "\",\"sni\":\"localhost\"}}";
}

}  // namespace proxy_peers
