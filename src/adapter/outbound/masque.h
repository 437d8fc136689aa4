// The MASQUE adapter: a layer-3 adapter whose connections are opened on a
// userspace IP stack device, with the device's packets carried through a
// CONNECT-IP tunnel (over HTTP/3, or over HTTP/2 with `network: h2`). The
// tunnel is built on the first dial and again on a later dial once it has
// ended; destination names may be resolved through servers inside it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "adapter/outbound/base.h"
#include "platform/quic/connection.h"
#include "transport/masque/masque.h"

namespace zantor::protocol::wireguard {
class StackDevice;
}

namespace zantor::adapter::outbound {

// The service's endpoint and server name when the map names none.
inline constexpr std::string_view kMasqueDefaultURI = "https://cloudflareaccess.com";
inline constexpr std::string_view kMasqueDefaultSNI = "consumer-masque.cloudflareclient.com";

struct MasqueOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  static auto Fields() {
    using common::structure::Field;
    using S = MasqueOption;
    return common::structure::FieldList<S>{
        common::structure::Squash(&S::Basic),
        Field("name", &S::Name),
        ServerField("server", &S::Server),
        PortField("port", &S::Port),
        Field("private-key", &S::PrivateKey),
        Field("public-key", &S::PublicKey),
        Field("ip,omitempty", &S::Ip),
        Field("ipv6,omitempty", &S::Ipv6),
        Field("uri,omitempty", &S::URI),
        Field("sni,omitempty", &S::SNI),
        Field("mtu,omitempty", &S::MTU),
        Field("udp,omitempty", &S::UDP),
        Field("skip-cert-verify,omitempty", &S::SkipCertVerify),
        Field("network,omitempty", &S::Network),
        Field("congestion-controller,omitempty", &S::CongestionController),
        CountField("cwnd,omitempty", &S::CWND),
        Field("bbr-profile,omitempty", &S::BBRProfile),
        Field("remote-dns-resolve,omitempty", &S::RemoteDnsResolve),
        Field("dns,omitempty", &S::Dns),
    };
  }

  // The local prefixes: ip (a host prefix when no length is given), then
  // ipv6.
  Result<std::vector<std::pair<platform::net::IP, int>>> Prefixes() const;
};

class Masque final : public Base {
 public:
  Masque(const BaseSettings& s, MasqueOption option);
  ~Masque() override;

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Error ResolveUDP(const Context& ctx, Metadata& m) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Error Close() override;

  // For the tests: tunnels built so far, and whether one is up.
  int Tunnels() const { return tunnels_.load(); }
  bool Running() const { return running_.load(); }
  uint32_t DeviceMTU() const { return mtu_; }

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);
  Error run(const Context& ctx);
  Result<transport::masque::Tunnel> connect(const Context& ctx, platform::net::PacketConnPtr& socket);
  void startPumps(transport::masque::Tunnel t, platform::net::PacketConnPtr socket);

  MasqueOption option_;
  std::shared_ptr<platform::tls::Config> tlsConfig_;
  platform::quic::Config quicConfig_;
  std::shared_ptr<protocol::wireguard::StackDevice> tunDevice_;
  component::resolver::ResolverPtr resolver_;
  std::string uri_;
  bool h2_ = false;
  uint32_t mtu_ = 1280;
  Context runCtx_;
  runtime::CancelFunc runCancel_;
  std::mutex runMutex_;
  std::atomic<bool> running_{false}, runDevice_{false};
  std::atomic<int> tunnels_{0};
};

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);

}  // namespace zantor::adapter::outbound
