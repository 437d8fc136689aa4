// The Hysteria2 adapter: one Hysteria2 client over the engine's QUIC
// transport, with optional Salamander or Gecko obfuscation and port hopping.
// A TCP dial becomes a Hysteria2 stream, a packet connection a UDP session.
#pragma once

#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/tls.h"
#include "protocol/hysteria2/client.h"

namespace zantor::adapter::outbound {

struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> StunServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<Hysteria2RealmOption>{
        Field("enable,omitempty", &Hysteria2RealmOption::Enable),
        Field("server-url,omitempty", &Hysteria2RealmOption::ServerURL),
        Field("token,omitempty", &Hysteria2RealmOption::Token),
        Field("realm-id,omitempty", &Hysteria2RealmOption::RealmID),
        Field("stun-servers,omitempty", &Hysteria2RealmOption::StunServers),
        Field("sni,omitempty", &Hysteria2RealmOption::SNI),
        Field("skip-cert-verify,omitempty", &Hysteria2RealmOption::SkipCertVerify),
        Field("fingerprint,omitempty", &Hysteria2RealmOption::Fingerprint),
        Field("certificate,omitempty", &Hysteria2RealmOption::Certificate),
        Field("private-key,omitempty", &Hysteria2RealmOption::PrivateKey),
        Field("alpn,omitempty", &Hysteria2RealmOption::ALPN),
    };
  }
};

struct Hysteria2Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string HopInterval;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;

  static auto Fields() {
    using common::structure::Field;
    using O = Hysteria2Option;
    return common::structure::FieldList<O>{
        common::structure::Squash(&O::Basic),
        Field("name", &O::Name),
        ServerField("server", &O::Server),
        PortField("port,omitempty", &O::Port, PortZero::Unset),
        Field("ports,omitempty", &O::Ports),
        Field("hop-interval,omitempty", &O::HopInterval),
        Field("up,omitempty", &O::Up),
        Field("down,omitempty", &O::Down),
        Field("password,omitempty", &O::Password),
        Field("obfs,omitempty", &O::Obfs),
        Field("obfs-password,omitempty", &O::ObfsPassword),
        Field("obfs-min-packet-size,omitempty", &O::ObfsMinPacketSize),
        Field("obfs-max-packet-size,omitempty", &O::ObfsMaxPacketSize),
        Field("sni,omitempty", &O::SNI),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field("skip-cert-verify,omitempty", &O::SkipCertVerify),
        Field("fingerprint,omitempty", &O::Fingerprint),
        Field("certificate,omitempty", &O::Certificate),
        Field("private-key,omitempty", &O::PrivateKey),
        Field("alpn,omitempty", &O::ALPN),
        CountField("cwnd,omitempty", &O::CWND),
        Field("bbr-profile,omitempty", &O::BBRProfile),
        Field("udp-mtu,omitempty", &O::UdpMTU),
        Field("realm-opts,omitempty", &O::RealmOpts),
        Field("initial-stream-receive-window,omitempty", &O::InitialStreamReceiveWindow),
        Field("max-stream-receive-window,omitempty", &O::MaxStreamReceiveWindow),
        Field("initial-connection-receive-window,omitempty", &O::InitialConnectionReceiveWindow),
        Field("max-connection-receive-window,omitempty", &O::MaxConnectionReceiveWindow),
    };
  }
};

class Hysteria2 final : public Base {
 public:
  Hysteria2(const BaseSettings& s, Hysteria2Option option);
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const std::shared_ptr<protocol::hysteria2::Client>& Client() const { return client_; }

 private:
  Result<protocol::hysteria2::DialQuicResult> dialQuic(const Context& ctx, std::string_view address,
                                                       std::shared_ptr<protocol::hysteria2::PacketDialer> pd,
                                                       platform::quic::Config config, bool early);

  Hysteria2Option option_;
  std::shared_ptr<platform::tls::Config> tlsConfig_;
  component::ech::ConfigPtr echConfig_;
  std::shared_ptr<protocol::hysteria2::Client> client_;

  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace zantor::adapter::outbound
