// The OpenVPN adapter: nothing is dialled at construction. The first dial
// starts a session (the link through the engine's dialer, the handshake,
// and a userspace IP stack device with the pushed addresses); four tasks at
// most carry packets and keep-alives between the device and the data
// channel. When the session ends (link error, ping-restart, Close), the
// next dial starts a new one.
#pragma once

#include <atomic>
#include <mutex>

#include "adapter/outbound/base.h"
#include "runtime/sync.h"

namespace zantor::protocol::wireguard {
class StackDevice;
}
namespace zantor::transport::openvpn {
class Client;
struct ClientConfig;
}  // namespace zantor::transport::openvpn

namespace zantor::adapter::outbound {

struct OpenVPNOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string TLSAuth;  // read only to refuse it: not built
  std::string Username;
  std::string Password;
  int Ping = 0;
  int PingRestart = 0;
  int MTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  static auto Fields() {
    using common::structure::Field;
    using common::structure::Squash;
    using O = OpenVPNOption;
    return common::structure::FieldList<O>{
        Squash(&O::Basic),
        Field("name", &O::Name),
        ServerField("server", &O::Server),
        PortField("port", &O::Port),
        Field("proto,omitempty", &O::Proto),
        Field("dev,omitempty", &O::Dev),
        Field("cipher,omitempty", &O::Cipher),
        Field("auth,omitempty", &O::Auth),
        Field("comp-lzo,omitempty", &O::CompLZO),
        Field("ca,omitempty", &O::CA),
        Field("cert,omitempty", &O::Cert),
        Field("key,omitempty", &O::Key),
        Field("tls-crypt,omitempty", &O::TLSCrypt),
        Field("tls-auth,omitempty", &O::TLSAuth),
        Field("username,omitempty", &O::Username),
        Field("password,omitempty", &O::Password),
        Field("ping,omitempty", &O::Ping),
        Field("ping-restart,omitempty", &O::PingRestart),
        Field("mtu,omitempty", &O::MTU),
        Field("udp,omitempty", &O::UDP),
        Field("remote-dns-resolve,omitempty", &O::RemoteDnsResolve),
        Field("dns,omitempty", &O::Dns),
    };
  }
};

class OpenVPN final : public Base {
 public:
  OpenVPN(const BaseSettings& s, OpenVPNOption option);
  ~OpenVPN() override;

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Error ResolveUDP(const Context& ctx, Metadata& m) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // Tests: handshakes started, and the current session's client.
  uint64_t SessionsStarted() const { return sessions_.load(); }
  std::shared_ptr<transport::openvpn::Client> CurrentClientForTesting();

 private:
  friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);
  struct Session;
  Result<std::shared_ptr<protocol::wireguard::StackDevice>> run(const Context& ctx);
  // A session with the server: the connection and the handshake on it.
  Result<Session> connect(const Context& ctx);
  Result<Session> handshake(const Context& ctx, platform::net::ConnPtr conn, bool tcp);
  Error lockRun(const Context& ctx);
  void unlockRun();
  Error contextErr(const Context& ctx) const;
  // Under the run lock. When a loop cannot start, the session is torn
  // down and the error comes back (the caller clears its fields).
  Error startPacketLoops(const std::shared_ptr<transport::openvpn::Client>& client,
                         const std::shared_ptr<protocol::wireguard::StackDevice>& dev);

  OpenVPNOption option_;
  std::shared_ptr<transport::openvpn::ClientConfig> config_;
  uint32_t mtu_ = 1500;
  std::shared_ptr<protocol::wireguard::StackDevice> tunDevice_;
  std::shared_ptr<transport::openvpn::Client> client_;
  component::resolver::ResolverPtr resolver_;
  Context runCtx_;
  runtime::CancelFunc runCancel_;
  runtime::Chan<int> runLock_{1};
  bool running_ = false;
  std::atomic<uint64_t> sessions_{0};
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);

}  // namespace zantor::adapter::outbound
