// The AnyTLS adapter: every TCP destination is one stream of a pooled
// AnyTLS session over TLS (standard, a ClientHello preset, Reality or ECH)
// or over an XHTTP tunnel; UDP travels as UDP over TCP version 2 inside
// one stream.
#pragma once

#include <optional>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/reality.h"
#include "adapter/outbound/xhttp.h"
#include "transport/anytls/client.h"

namespace zantor::adapter::outbound {

struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Network;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  XHTTPOptions XHTTPOpts;
  std::string ClientFingerprint;
  TLSOption TLSOpts;  // skip-cert-verify, fingerprint, certificate, private-key
  bool UDP = false;
  int IdleSessionCheckInterval = 0;
  int IdleSessionTimeout = 0;
  int MinIdleSession = 0;

  static auto Fields() {
    using common::structure::Field;
    using S = AnyTLSOption;
    return common::structure::FieldList<S>{
        common::structure::Squash(&S::TLSOpts),
        common::structure::Squash(&S::Basic),
        Field("name", &S::Name),
        ServerField("server", &S::Server),
        PortField("port", &S::Port),
        Field("password", &S::Password),
        Field("network,omitempty", &S::Network),
        Field("alpn,omitempty", &S::ALPN),
        Field("sni,omitempty", &S::SNI),
        Field("ech-opts,omitempty", &S::ECHOpts),
        Field("reality-opts,omitempty", &S::RealityOpts),
        Field("xhttp-opts,omitempty", &S::XHTTPOpts),
        Field("client-fingerprint,omitempty", &S::ClientFingerprint),
        Field("udp,omitempty", &S::UDP),
        Field("idle-session-check-interval,omitempty", &S::IdleSessionCheckInterval),
        Field("idle-session-timeout,omitempty", &S::IdleSessionTimeout),
        Field("min-idle-session,omitempty", &S::MinIdleSession),
    };
  }
};

class AnyTLS final : public Base {
 public:
  AnyTLS(const BaseSettings& s, AnyTLSOption option);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override { return true; }
  // Closes the session pool and the XHTTP client; their errors joined.
  Error Close() override;

  // What construction gave, for the tests.
  const component::tls::TLSConfig& TLSSettings() const { return tls_; }
  const std::shared_ptr<transport::xhttp::Client>& XHTTPClient() const { return xhttpClient_; }
  transport::anytls::Client& client() { return *client_; }

 private:
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

  AnyTLSOption option_;
  component::tls::TLSConfig tls_;
  std::shared_ptr<transport::xhttp::Client> xhttpClient_;
  std::unique_ptr<transport::anytls::Client> client_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

// The destination a host text names: an IP literal (brackets removed) or a
// domain name.
platform::socksaddr::Destination AnyTLSDestination(std::string_view host, uint16_t port);

}  // namespace zantor::adapter::outbound
