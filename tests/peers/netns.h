// Network namespaces for the tunnel tests (root only): a client namespace
// joined to one or more server namespaces by veth pairs, neither with a
// default route, so the client reaches a server's tunnel addresses only
// through the tunnel. Server i is 10.233.i.1, the client's end of its link
// 10.233.i.2. Also wireguard-go (on a TUN device) in a server namespace.
// Everything is removed when the objects go away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peers.h"

namespace peers {

class NetnsBed {
 public:
  // servers: how many server namespaces.
  explicit NetnsBed(int servers);
  ~NetnsBed();
  NetnsBed(const NetnsBed&) = delete;
  NetnsBed& operator=(const NetnsBed&) = delete;

  // Empty when the bed is up, else why not (no root, no ip program, ...).
  const std::string& Failure() const { return failure_; }
  const std::string& Ip() const { return ip_; }
  const std::string& Client() const { return client_; }
  const std::string& Server(int i) const { return servers_[size_t(i)]; }
  std::string ServerAddr(int i) const { return "10.233." + std::to_string(i) + ".1"; }
  std::string ServerLink(int i) const { return "zqs" + tag_ + std::to_string(i); }
  // A name unique to this run for an interface (at most 15 bytes).
  std::string IfName(const std::string& prefix) const { return prefix + tag_; }
  // argv run inside namespace ns.
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const;
  // Runs argv in ns to its end; empty when it exits 0, else what it said.
  std::string Must(const std::string& ns, std::vector<std::string> argv) const;

 private:
  std::string ip_, tag_, client_;
  std::vector<std::string> servers_;
  std::vector<std::string> created_;
  std::string failure_;
};

// wireguard-go serving one client peer on a TUN device in a namespace, with
// the tunnel address addr (a /24) and the client's tunnel address allowed.
struct WireguardGo {
  std::unique_ptr<Daemon> daemon;
  std::string iface;
  std::string privateKey, publicKey;  // standard base64
  uint16_t port = 0;
};
// Empty failure text on success. psk may be empty (base64 otherwise).
std::string StartWireguardGo(const NetnsBed& bed, const ScratchDir& dir, const std::string& ns,
                             const std::string& iface, uint16_t port, const std::string& addr,
                             const std::string& clientPublicKey, const std::string& clientTunnelIP,
                             const std::string& psk, WireguardGo& out);

// Throwaway files for an OpenVPN server and its clients, in dir: root.crt
// (the CA), server.crt/.key (server authentication), client.crt/.key,
// noserver.crt/.key (client usage only), int1.crt and int2.crt below the
// root and bigchain.crt (big.key) with three 4096-bit RSA certificates (a
// flight of several datagrams), tc.key (tls-crypt) and checkpw.sh, which
// accepts vpnuser/vpnpass for auth-user-pass-verify via-file. Empty on
// success, else what failed.
std::string MakeOpenVPNFiles(const ScratchDir& dir);

// A fresh X25519 key pair in standard base64 (wg genkey / wg pubkey).
std::pair<std::string, std::string> WireguardKeyPair();

}  // namespace peers
