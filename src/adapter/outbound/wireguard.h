// The WireGuard adapter: a userspace IP stack (the tunnel's addresses and
// its sockets), our WireGuard device (optionally shaped the AmneziaWG way)
// that encrypts the stack's packets, and the client bind that carries them
// through the engine's dialer. Nothing is sent at construction: the device
// is configured and brought up on the first dial, and the servers' names
// are resolved then (and again at a configured interval).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "adapter/outbound/base.h"

namespace zantor::platform::wireguard {
class Device;
}
namespace zantor::protocol::wireguard {
class ClientBind;
class StackDevice;
}  // namespace zantor::protocol::wireguard

namespace zantor::adapter::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<WireGuardPeerOption>{
        // Optional: the several-peer form names its servers in `peers`
        // only; the constructor refuses a form without its server.
        ServerField("server,omitempty", &WireGuardPeerOption::Server, ServerEmpty::Unset),
        PortField("port,omitempty", &WireGuardPeerOption::Port, PortZero::Unset),
        Field("public-key,omitempty", &WireGuardPeerOption::PublicKey),
        Field("pre-shared-key,omitempty", &WireGuardPeerOption::PreSharedKey),
        Field("reserved,omitempty", &WireGuardPeerOption::Reserved),
        Field("allowed-ips,omitempty", &WireGuardPeerOption::AllowedIPs),
    };
  }
};

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4;
  std::string I1, I2, I3, I4, I5;
  std::string J1, J2, J3;
  int64_t ITime = 0;

  static auto Fields() {
    using common::structure::Field;
    using O = AmneziaWGOption;
    return common::structure::FieldList<O>{
        Field("jc,omitempty", &O::JC),     Field("jmin,omitempty", &O::JMin), Field("jmax,omitempty", &O::JMax),
        Field("s1,omitempty", &O::S1),     Field("s2,omitempty", &O::S2),     Field("s3,omitempty", &O::S3),
        Field("s4,omitempty", &O::S4),     Field("h1,omitempty", &O::H1),     Field("h2,omitempty", &O::H2),
        Field("h3,omitempty", &O::H3),     Field("h4,omitempty", &O::H4),     Field("i1,omitempty", &O::I1),
        Field("i2,omitempty", &O::I2),     Field("i3,omitempty", &O::I3),     Field("i4,omitempty", &O::I4),
        Field("i5,omitempty", &O::I5),     Field("j1,omitempty", &O::J1),     Field("j2,omitempty", &O::J2),
        Field("j3,omitempty", &O::J3),     Field("itime,omitempty", &O::ITime),
    };
  }
};

// The device starts workers - 1 handshake tasks beside its own; 0 and -1
// mean one (the control task). The bound keeps a fetch able to start the
// tasks it needs besides (the process caps its running tasks at 512): a
// larger count, or another negative one, refuses the map.
inline constexpr int64_t kMaxWireGuardWorkers = 64;
Error CheckWireGuardWorkers(const std::string& path, const int64_t& workers);

struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;  // the single-server form's peer (squashed)
  std::string Name;
  std::string IP;
  std::string IPv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;

  static auto Fields() {
    using common::structure::Field;
    using common::structure::Squash;
    using O = WireGuardOption;
    return common::structure::FieldList<O>{
        Squash(&O::Basic),
        Squash(&O::Peer),
        Field("name", &O::Name),
        Field("ip,omitempty", &O::IP),
        Field("ipv6,omitempty", &O::IPv6),
        Field("private-key", &O::PrivateKey),
        common::structure::CheckedField<int64_t>("workers,omitempty", &O::Workers, &CheckWireGuardWorkers),
        Field("mtu,omitempty", &O::MTU),
        Field("udp,omitempty", &O::UDP),
        // Seconds, as the device's configuration takes them: 16 bits.
        common::structure::CheckedField<int64_t>("persistent-keepalive,omitempty", &O::PersistentKeepalive,
                                                 &CheckCount<uint16_t>),
        Field("amnezia-wg-option,omitempty", &O::AmneziaWG),
        Field("peers,omitempty", &O::Peers),
        Field("remote-dns-resolve,omitempty", &O::RemoteDnsResolve),
        Field("dns,omitempty", &O::Dns),
        Field("refresh-server-ip-interval,omitempty", &O::RefreshServerIPInterval),
    };
  }
};

class WireGuard final : public Base {
 public:
  WireGuard(const BaseSettings& s, WireGuardOption option);
  ~WireGuard() override;

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Error ResolveUDP(const Context& ctx, Metadata& m) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // The configuration text: the whole one, or the update of the servers'
  // addresses (empty when none changed).
  Result<std::string> genIpcConf(const Context& ctx, bool update);

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);
  Error init(const Context& ctx);
  void updateServerAddr(const Context& ctx);
  Result<platform::net::AddrPort> resolve(const Context& ctx, const std::string& server, int port);

  std::shared_ptr<protocol::wireguard::ClientBind> bind_;
  std::shared_ptr<platform::wireguard::Device> device_;
  std::shared_ptr<protocol::wireguard::StackDevice> tunDevice_;
  component::resolver::ResolverPtr resolver_;
  std::atomic<bool> initOk_{false};
  std::mutex initMutex_;
  Error initErr_;
  WireGuardOption option_;  // keys rewritten as lower-case hexadecimal
  std::string connectServer_;
  int connectPort_ = 0;
  std::vector<std::pair<platform::net::IP, int>> localPrefixes_;
  std::map<std::string, platform::net::AddrPort> serverAddrMap_;
  std::atomic<int64_t> serverAddrTime_{0};  // steady-clock ticks of the last configuration
  std::mutex serverAddrMutex_;
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

}  // namespace zantor::adapter::outbound
