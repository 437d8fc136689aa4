// The TrustTunnel adapter: every dial is one CONNECT tunnel of a pooled
// TrustTunnel client (HTTP/2 over TLS, or HTTP/3 over QUIC with `quic`),
// every packet connection one "_udp2" tunnel.
#pragma once

#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/tls.h"
#include "transport/trusttunnel/client.h"

namespace zantor::adapter::outbound {

struct TrustTunnelOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  TLSOption TLSOpts;  // skip-cert-verify, fingerprint, certificate, private-key
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;

  static auto Fields() {
    using common::structure::Field;
    using S = TrustTunnelOption;
    return common::structure::FieldList<S>{
        common::structure::Squash(&S::Basic),
        common::structure::Squash(&S::TLSOpts),
        Field("name", &S::Name),
        ServerField("server", &S::Server),
        PortField("port", &S::Port),
        Field("username,omitempty", &S::UserName),
        Field("password,omitempty", &S::Password),
        Field("alpn,omitempty", &S::ALPN),
        Field("sni,omitempty", &S::SNI),
        Field("ech-opts,omitempty", &S::ECHOpts),
        Field("client-fingerprint,omitempty", &S::ClientFingerprint),
        Field("udp,omitempty", &S::UDP),
        Field("health-check,omitempty", &S::HealthCheck),
        Field("quic,omitempty", &S::Quic),
        Field("congestion-controller,omitempty", &S::CongestionController),
        CountField("cwnd,omitempty", &S::CWND),
        Field("bbr-profile,omitempty", &S::BBRProfile),
        Field("max-connections,omitempty", &S::MaxConnections),
        Field("min-streams,omitempty", &S::MinStreams),
        Field("max-streams,omitempty", &S::MaxStreams),
    };
  }
};

class TrustTunnel final : public Base {
 public:
  TrustTunnel(const BaseSettings& s, TrustTunnelOption option);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override { return true; }
  Error Close() override;

  transport::trusttunnel::PoolClient& client() { return *client_; }
  const transport::trusttunnel::ClientOptions& ClientOptions() const { return clientOptions_; }

 private:
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);
  TrustTunnelOption option_;
  transport::trusttunnel::ClientOptions clientOptions_;
  std::shared_ptr<transport::trusttunnel::PoolClient> client_;
};

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

}  // namespace zantor::adapter::outbound
