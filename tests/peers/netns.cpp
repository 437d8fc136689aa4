/*
 * Builds the namespaces by running ip, and prepares the VPN servers that run inside them. The
 * constructor lists its commands first and runs them in order up to the first failure, noting each
 * namespace it made so that the destructor can delete it. Other code enters a namespace through
 * In, or through Must when the command has to succeed. Must and the two set-up functions return an
 * empty string on success and the reason otherwise.
 */
#include "netns.h"

#include <unistd.h>

#include <random>
#include <thread>

namespace peers {

namespace {

RunResult runQuiet(const std::vector<std::string>& argv, const std::string& in = "") {
  RunOptions o;
  o.stdinData = in;
  o.timeout = std::chrono::seconds(30);
  return Run(argv, o);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

NetnsBed::NetnsBed(int servers) {
  if (::geteuid() != 0) {
    failure_ = "network namespaces need root";
    return;
  }
  ip_ = FindProgram("ip");
  if (ip_.empty()) {
    failure_ = "the ip program (iproute2) is not installed";
    return;
  }
  std::random_device rd;
  // The tag has at most six digits: process 123456 with the random number 7 gives 34567. That
  // keeps link names such as zqs345670 within the 15 bytes Linux allows for an interface name.
  tag_ = std::to_string(::getpid() % 10000) + std::to_string(rd() % 100);
  client_ = "zq-c-" + tag_;
  for (int i = 0; i < servers; ++i) servers_.push_back("zq-s" + std::to_string(i) + "-" + tag_);
  std::vector<std::vector<std::string>> steps;
  for (const auto& ns : servers_) steps.push_back({ip_, "netns", "add", ns});
  steps.push_back({ip_, "netns", "add", client_});
  for (int i = 0; i < servers; ++i) {
    std::string s = ServerLink(i), c = "zqc" + tag_ + std::to_string(i);
    // Both ends of the pair are created straight in their namespaces, so these must exist already
    // and no link shows up in the host's.
    steps.push_back({ip_, "link", "add", s, "netns", servers_[size_t(i)], "type", "veth", "peer", "name", c, "netns",
                     client_});
    steps.push_back({ip_, "-n", servers_[size_t(i)], "addr", "add", ServerAddr(i) + "/30", "dev", s});
    steps.push_back({ip_, "-n", client_, "addr", "add", "10.233." + std::to_string(i) + ".2/30", "dev", c});
    steps.push_back({ip_, "-n", servers_[size_t(i)], "link", "set", "lo", "up"});
    steps.push_back({ip_, "-n", servers_[size_t(i)], "link", "set", s, "up"});
    steps.push_back({ip_, "-n", client_, "link", "set", c, "up"});
  }
  steps.push_back({ip_, "-n", client_, "link", "set", "lo", "up"});
  for (const auto& step : steps) {
    auto r = runQuiet(step);
    // The name is noted before the failure check below and only if the add worked. The constructor
    // returns instead of throwing, so the destructor still runs and removes a half-built bed.
    if (step.size() > 2 && step[1] == "netns" && step[2] == "add" && r.exitCode == 0) created_.push_back(step[3]);
    if (r.exitCode != 0) {
      std::string cmd;
      for (const auto& a : step) cmd += a + " ";
      failure_ = cmd + ": " + r.err;
      return;
    }
  }
}

NetnsBed::~NetnsBed() {
  // Deleting the name frees the namespace and its links once no process is left in it, so daemons
  // in it should stop first. MasqueBed gets this by declaring its daemons after ns, since members
  // are destroyed in reverse order.
  for (const auto& ns : created_) runQuiet({ip_, "netns", "del", ns});
}

std::vector<std::string> NetnsBed::In(const std::string& ns, std::vector<std::string> argv) const {
  std::vector<std::string> out = {ip_, "netns", "exec", ns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string NetnsBed::Must(const std::string& ns, std::vector<std::string> argv) const {
  auto r = runQuiet(In(ns, argv));
  // A failure never looks like success, even if the program printed nothing, because the text
  // built below names the command and the namespace.
  if (r.exitCode == 0) return "";
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return cmd + "(in " + ns + "): " + r.out + r.err;
}

std::pair<std::string, std::string> WireguardKeyPair() {
  std::string wg = FindProgram("wg");
  if (wg.empty()) return {};
  std::string priv = trimmed(runQuiet({wg, "genkey"}).out);
  std::string pub = trimmed(runQuiet({wg, "pubkey"}, priv + "\n").out);
  return {priv, pub};
}

namespace {

// A root, an intermediate pair for the large flight, a server and a client
// certificate; all throwaway.
const char* kOpenVPNFiles = R"PKI(set -e
cd "$1"
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$2" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout $1.key -out $1.crt; }
sign() { # NAME ISSUER EXT KEYOPTS...
  n=$1; i=$2; e=$3; shift 3
  openssl req -newkey "$@" -nodes -subj "/CN=$n" -keyout $n.key -out $n.csr
  printf "$e" > $n.ext
  openssl x509 -req -in $n.csr -CA $i.crt -CAkey $i.key -CAcreateserial -days 2 -extfile $n.ext -out $n.crt; }
ca root "Test Root"
sign server root 'extendedKeyUsage=serverAuth\n' ec -pkeyopt ec_paramgen_curve:P-256
sign client root 'extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n' ec -pkeyopt ec_paramgen_curve:P-256
sign noserver root 'extendedKeyUsage=clientAuth\n' ec -pkeyopt ec_paramgen_curve:P-256
inter='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
sign int1 root "$inter" rsa:4096
sign int2 int1 "$inter" rsa:4096
sign big int2 'extendedKeyUsage=serverAuth\n' rsa:4096
cat big.crt int2.crt int1.crt > bigchain.crt
openvpn --genkey tls-crypt tc.key
printf '#!/bin/sh\n[ "$(sed -n 1p "$1")" = vpnuser ] && [ "$(sed -n 2p "$1")" = vpnpass ]\n' > checkpw.sh
chmod 755 checkpw.sh "$1"
)PKI";

}  // namespace

std::string MakeOpenVPNFiles(const ScratchDir& dir) {
  RunOptions o;
  // Three 4096-bit RSA keys are generated, which can be slow. In the command below, pki becomes
  // the script's $0 and the directory its $1; set -e ends the script at the first failing command.
  o.timeout = std::chrono::milliseconds(120000);
  auto r = Run({"/bin/sh", "-c", kOpenVPNFiles, "pki", dir.Path()}, o);
  return r.exitCode == 0 ? "" : "making the OpenVPN files failed: " + r.err;
}

std::string StartWireguardGo(const NetnsBed& bed, const ScratchDir& dir, const std::string& ns,
                             const std::string& iface, uint16_t port, const std::string& addr,
                             const std::string& clientPublicKey, const std::string& clientTunnelIP,
                             const std::string& psk, WireguardGo& out) {
  std::string wgGo = FindProgram("wireguard-go"), wg = FindProgram("wg");
  if (wgGo.empty() || wg.empty()) return "wireguard-go or wg not installed (wireguard-go, wireguard-tools)";
  auto [priv, pub] = WireguardKeyPair();
  out.privateKey = priv;
  out.publicKey = pub;
  out.iface = iface;
  out.port = port;
  // wg takes the private key, and the preshared key below, as the path of a file and not as text.
  std::string keyFile = dir.Write(iface + ".key", priv + "\n");
  out.daemon = std::make_unique<Daemon>(bed.In(ns, {wgGo, "-f", iface}), dir.File(iface + ".log"));
  // The interface appears once wireguard-go has opened its control socket
  // (at most 30 s, or until it exits).
  auto up = [&] {
    // A network namespace does not separate files, so the socket is visible from here, but the
    // interface has to be looked up inside ns.
    return ::access(("/var/run/wireguard/" + iface + ".sock").c_str(), F_OK) == 0 &&
           bed.Must(ns, {bed.Ip(), "link", "show", iface}).empty();
  };
  bool ready = false;
  // The wait also ends when the daemon exits, so ready keeps the last result of up to tell the two
  // apart.
  WaitUntil([&] { return (ready = up()) || !out.daemon->Running(); });
  if (!ready) return "wireguard-go did not start: " + out.daemon->Log();
  // The /32 ties the client's key to one tunnel address: packets it sends from another source are
  // dropped.
  std::vector<std::string> set = {wg, "set", iface, "listen-port", std::to_string(port), "private-key", keyFile,
                                  "peer", clientPublicKey, "allowed-ips", clientTunnelIP + "/32"};
  if (!psk.empty()) {
    set.push_back("preshared-key");
    set.push_back(dir.Write(iface + ".psk", psk + "\n"));
  }
  // The order matters: the key and the peer are set before the link comes up, and the route is
  // added after, since the kernel refuses a route through a device that is down.
  for (const auto& step : std::vector<std::vector<std::string>>{
           set,
           {bed.Ip(), "addr", "add", addr + "/24", "dev", iface},
           {bed.Ip(), "link", "set", iface, "up"},
           {bed.Ip(), "route", "replace", clientTunnelIP + "/32", "dev", iface},
       }) {
    if (std::string e = bed.Must(ns, step); !e.empty()) return e;
  }
  return "";
}

}  // namespace peers
