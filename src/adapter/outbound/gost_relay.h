// The GostRelay adapter: streams and UDP associations to any destination
// through a gost relay server, by the relay client of transport/gost.
#pragma once

#include "adapter/outbound/base.h"
#include "transport/gost/relay.h"

namespace zantor::adapter::outbound {

// Settings of one adapter as read from its configuration map. The switches start off and the texts
// empty.
struct GostRelayOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // 0 lies outside the accepted 1 to 65535, so NewGostRelay refuses a port that was not set.
  int Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;

  // Ties the map's keys to the members for DecodeOption. A new member needs an entry here to be
  // filled, and a copy in the GostRelay constructor if the relay client is to see it.
  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<GostRelayOption>{
        common::structure::Squash(&GostRelayOption::Basic),
        Field("name", &GostRelayOption::Name),
        ServerField("server", &GostRelayOption::Server),
        PortField("port", &GostRelayOption::Port),
        Field("forward,omitempty", &GostRelayOption::Forward),
        Field("udp,omitempty", &GostRelayOption::UDP),
        Field("tls,omitempty", &GostRelayOption::TLS),
        Field("mux,omitempty", &GostRelayOption::Mux),
        Field("sni,omitempty", &GostRelayOption::SNI),
        Field("username,omitempty", &GostRelayOption::Username),
        Field("password,omitempty", &GostRelayOption::Password),
        Field("skip-cert-verify,omitempty", &GostRelayOption::SkipCertVerify),
        Field("fingerprint,omitempty", &GostRelayOption::Fingerprint),
        Field("certificate,omitempty", &GostRelayOption::Certificate),
        Field("private-key,omitempty", &GostRelayOption::PrivateKey),
        Field("client-fingerprint,omitempty", &GostRelayOption::ClientFingerprint),
    };
  }
};

// Instances must be owned by a shared_ptr, because ListenPacketContext calls shared_from_this to
// tie the packet connection to its adapter.
class GostRelay final : public Base {
 public:
  GostRelay(const BaseSettings& s, GostRelayOption option);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override;

 private:
  // A friend because it asks the private dialer_ for its settings error once the adapter is built.
  friend Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option);
  // Kept after construction because ProxyInfo reads Mux and the dialer proxy from it.
  GostRelayOption option_;
  // Speaks the relay protocol over Base::dialer_, which this name hides.
  std::shared_ptr<transport::gost::RelayDialer> dialer_;
};

Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option);

}  // namespace zantor::adapter::outbound
