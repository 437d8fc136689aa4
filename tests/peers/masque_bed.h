// The MASQUE bed (root: network namespaces and TUN devices), shared by the
// interop suite and the benchmark: the Go CONNECT-IP server of
// tests/peers/masquepeer runs in a server namespace and moves the tunnel's
// packets to and from a TUN device there, so the far TCP/IP stack is the
// kernel's; the origin (tests/interop/proxies/origin.py) listens on
// 10.95.0.1:8080 in that namespace. The tool runs in a client namespace with
// no route to the tunnel's subnet: a fetch that works was carried by the
// tunnel. With extras, a second server that ends every other tunnel after a
// second (10.94.0.0/24) and unbound answering on 10.95.0.1:53 as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "netns.h"
#include "peers.h"

namespace peers {

struct MasquePrograms {
  std::string fetch, origin, peer;  // quaylet-fetch, origin.py, masquepeer
};

class MasqueBed {
 public:
  static constexpr uint16_t kOrigin = 8080, kMasque = 4443, kMasqueClosing = 4444;

  explicit MasqueBed(MasquePrograms programs) : programs_(std::move(programs)) {}
  void Start(bool extras = true);

  ScratchDir dir;
  NetnsBed ns{1};
  std::string failure;  // empty while the bed works
  std::string serverPub, otherPub, clientPriv, clientPub, strangerPriv;
  std::vector<std::unique_ptr<Daemon>> daemons;
  Daemon* closing = nullptr;
  std::string masqueTun;  // the TUN device the main server moves packets through

  // The proxy map of a masque proxy through the server on port (mtu 1200:
  // quic-go 0.29 takes DATAGRAM frames of at most 1,220 bytes, too few for
  // the default 1,280-byte packets); extra is appended to the map.
  std::string Proxy(const std::string& extra = "", uint16_t port = kMasque, const std::string& ip = "10.95.0.2",
                    const std::string& priv = "", const std::string& pub = "") const;
  // One quaylet-fetch run in the client namespace.
  RunResult Fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000,
                  size_t maxBodyBytes = 0) const;
  // The log of the server on port.
  std::string Log(uint16_t port = kMasque) const;

 private:
  Daemon* start(const std::string& name, std::vector<std::string> argv, const std::string& readyText = "");
  std::pair<std::string, std::string> ecKey(const std::string& name);
  void peer(const std::string& name, const std::string& tun, uint16_t port, const std::string& subnet,
            std::vector<std::string> extra);

  MasquePrograms programs_;
};

}  // namespace peers
