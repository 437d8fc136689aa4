// The Hysteria (version 1) adapter: one Hysteria client over the engine's
// QUIC transport, with XPlus obfuscation, the video-call header socket
// layer and port hopping. A TCP dial becomes a Hysteria stream, a packet
// connection a UDP session; the client sends at the rate the server grants
// with the Brutal sender.
#pragma once

#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/tls.h"
#include "transport/hysteria/client.h"

namespace zantor::adapter::outbound {

// Plain values as decoded; defaults are applied in NewHysteria, which treats an empty text or a
// zero as not set.
struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  // The port hopping list. Either this or a nonzero Port is required.
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  // In megabits per second; replaces the rate read from Up when not 0. DownSpeed does the same for
  // Down.
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  // Base64 text; when it is empty, AuthString is sent as raw bytes instead.
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  // Falls back to Server when empty.
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  // Despite the name, this sets the window of a stream, while ReceiveWindow sets that of the whole
  // connection. Values in bytes; 0 selects 15 MiB and 64 MiB.
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  // In seconds; 0 means 10.
  int HopInterval = 0;
  std::string Certificate;
  std::string PrivateKey;

  static auto Fields() {
    using common::structure::Field;
    using O = HysteriaOption;
    // The port may be left out because Ports can stand in for it; NewHysteria refuses a map with
    // neither.
    return common::structure::FieldList<O>{
        common::structure::Squash(&O::Basic),
        Field("name", &O::Name),
        ServerField("server", &O::Server),
        PortField("port,omitempty", &O::Port, PortZero::Unset),
        Field("ports,omitempty", &O::Ports),
        Field("protocol,omitempty", &O::Protocol),
        Field("obfs-protocol,omitempty", &O::ObfsProtocol),
        Field("up,omitempty", &O::Up),
        CountField("up-speed,omitempty", &O::UpSpeed),
        Field("down,omitempty", &O::Down),
        CountField("down-speed,omitempty", &O::DownSpeed),
        Field("auth,omitempty", &O::Auth),
        Field("auth-str,omitempty", &O::AuthString),
        Field("obfs,omitempty", &O::Obfs),
        Field("sni,omitempty", &O::SNI),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field("skip-cert-verify,omitempty", &O::SkipCertVerify),
        Field("fingerprint,omitempty", &O::Fingerprint),
        Field("certificate,omitempty", &O::Certificate),
        Field("private-key,omitempty", &O::PrivateKey),
        Field("alpn,omitempty", &O::ALPN),
        CountField("recv-window-conn,omitempty", &O::ReceiveWindowConn),
        CountField("recv-window,omitempty", &O::ReceiveWindow),
        Field("disable-mtu-discovery,omitempty", &O::DisableMTUDiscovery),
        Field("fast-open,omitempty", &O::FastOpen),
        CountField("hop-interval,omitempty", &O::HopInterval),
    };
  }

  // The send and receive rates in bytes per second.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

// Create it through NewHysteria: the constructor stores the options but leaves client_ null, and
// both dial methods use client_ without a test.
class Hysteria final : public Base {
 public:
  Hysteria(const BaseSettings& s, HysteriaOption option);
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  // A reference to the member, so copy the pointer if it must outlive the adapter.
  const std::shared_ptr<transport::hysteria::Client>& Client() const { return client_; }

 private:
  // Called by the client through its quicDialer callback; applies ECH to its own copy of the
  // configuration, then dials.
  Result<transport::hysteria::DialQuicResult> dialQuic(const Context& ctx, std::string_view address,
                                                       std::shared_ptr<transport::hysteria::PacketDialer> pd,
                                                       platform::quic::Config config);

  HysteriaOption option_;
  std::shared_ptr<platform::tls::Config> tlsConfig_;
  // Parsed once at construction and applied again on every QUIC dial.
  component::ech::ConfigPtr echConfig_;
  // The client's callback refers back to the adapter weakly, so this ownership forms no cycle.
  std::shared_ptr<transport::hysteria::Client> client_;

  // NewHysteria fills the private fields after construction, since the client's callback needs an
  // existing adapter.
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);
};

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace zantor::adapter::outbound
