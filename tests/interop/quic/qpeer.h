// The quic-go test peer (tests/peers/qpeer) for the QUIC tests: started with
// a throwaway certificate on a free port, and a dial of our client to it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "platform/h3/client.h"
#include "platform/net/udp.h"
#include "platform/quic/connection.h"

namespace zantor::platform::quic {

class QuicPeer {
 public:
  explicit QuicPeer(bool retry, bool h3 = false, std::vector<std::string> extra = {},
                    std::vector<std::string> prefix = {}) {
    pki_ = std::make_unique<peers::TestPKI>(dir_.Path());
    peers::LeafRequest lr;
    lr.dnsNames = {"localhost"};
    lr.ipAddresses = {"127.0.0.1"};
    auto leaf = pki_->Leaf("qpeer", lr);
    // Built with the tests (tests/peers/qpeer).
    const std::string bin = QPEER;
    if (!std::filesystem::exists(bin)) {
      error_ = "the quic-go peer " + bin + " was not built (golang-go, golang-github-lucas-clemente-quic-go-dev)";
      return;
    }
    port_ = peers::FreePort(SOCK_DGRAM);
    std::vector<std::string> argv = {bin, "-addr", "127.0.0.1:" + std::to_string(port_), "-cert", leaf.cert,
                                     "-key", leaf.key};
    if (retry) argv.push_back("-retry");
    if (h3) argv.push_back("-h3");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    daemon_ = std::make_unique<peers::Daemon>(argv, dir_.File("qpeer.log"));
    // A peer in another network namespace cannot be seen from here: the
    // client there waits for it through its handshake retries.
    if (prefix.empty() && !peers::WaitUdp(port_)) error_ = "the peer did not start: " + daemon_->Log();
  }
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }

 private:
  peers::ScratchDir dir_;
  std::unique_ptr<peers::TestPKI> pki_;
  std::unique_ptr<peers::Daemon> daemon_;
  uint16_t port_ = 0;
  std::string error_;
};

inline Config TestConfig() {
  Config c;
  c.tls.serverName = "localhost";
  c.tls.nextProtos = {"qtest"};
  c.tls.insecureSkipVerify = true;
  c.enableDatagrams = true;
  return c;
}

inline runtime::Result<std::shared_ptr<Connection>> DialPeer(uint16_t port, Config cfg = TestConfig()) {
  auto remote = *net::AddrPort::Parse("127.0.0.1:" + std::to_string(port));
  auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!pc) return pc.error();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(10));
  auto c = Connection::Dial(ctx, *pc, remote, std::move(cfg));
  cancel();
  return c;
}

// An HTTP/3 connection of our client to the peer in its -h3 mode.
inline runtime::Result<std::shared_ptr<h3::ClientConn>> DialH3(uint16_t port, bool datagrams = true) {
  Config cfg = TestConfig();
  cfg.tls.nextProtos = {"h3"};
  h3::SetServerStreamLimits(cfg);
  cfg.enableDatagrams = datagrams;
  auto c = DialPeer(port, cfg);
  if (!c) return c.error();
  h3::ClientOptions o;
  o.enableDatagrams = datagrams;
  return h3::ClientConn::New(*c, o);
}

}  // namespace zantor::platform::quic
