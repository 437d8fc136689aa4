// The VMess adapter: a VMess client connection over plain TCP, TLS (standard,
// a ClientHello preset, Reality or ECH), a websocket, HTTP/2, the HTTP
// obfuscation or a stream of the gRPC tunnel, for TCP destinations
// and for UDP as plain VMess UDP, XUDP or packet addresses.
#pragma once

#include <optional>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/grpc.h"
#include "adapter/outbound/reality.h"
#include "adapter/outbound/tls.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/xhttp.h"
#include "protocol/vmess/vmess.h"
#include "protocol/vmess/xudp.h"
#include "component/tls/stream.h"
#include "transport/vmess/websocket.h"

namespace zantor::adapter::outbound {

struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  TLSOption TLSOpts;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  XHTTPOptions XHTTPOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<VmessOption>{
        common::structure::Squash(&VmessOption::TLSOpts),
        common::structure::Squash(&VmessOption::Basic),
        Field("name", &VmessOption::Name),
        ServerField("server", &VmessOption::Server),
        PortField("port", &VmessOption::Port),
        Field("uuid,omitempty", &VmessOption::UUID),
        Field("alterId,omitempty", &VmessOption::AlterID),
        Field("cipher,omitempty", &VmessOption::Cipher),
        Field("udp,omitempty", &VmessOption::UDP),
        Field("network,omitempty", &VmessOption::Network),
        Field("tls,omitempty", &VmessOption::TLS),
        Field("alpn,omitempty", &VmessOption::ALPN),
        Field("servername,omitempty", &VmessOption::ServerName),
        Field("ech-opts,omitempty", &VmessOption::ECHOpts),
        Field("reality-opts,omitempty", &VmessOption::RealityOpts),
        Field("grpc-opts,omitempty", &VmessOption::GrpcOpts),
        Field("ws-opts,omitempty", &VmessOption::WSOpts),
        Field("http-opts,omitempty", &VmessOption::HTTPOpts),
        Field("h2-opts,omitempty", &VmessOption::HTTP2Opts),
        Field("xhttp-opts,omitempty", &VmessOption::XHTTPOpts),
        Field("packet-addr,omitempty", &VmessOption::PacketAddr),
        Field("xudp,omitempty", &VmessOption::XUDP),
        Field("packet-encoding,omitempty", &VmessOption::PacketEncoding),
        Field("global-padding,omitempty", &VmessOption::GlobalPadding),
        Field("authenticated-length,omitempty", &VmessOption::AuthenticatedLength),
        Field("client-fingerprint,omitempty", &VmessOption::ClientFingerprint),
    };
  }
};

class Vmess final : public Base {
 public:
  Vmess(const BaseSettings& s, VmessOption option, protocol::vmess::ClientPtr client, bool packetAddr,
        component::tls::TLSConfig tls, std::shared_ptr<platform::tls::Config> tlsConfig);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override { return true; }
  // What every dial would refuse to send: the websocket's, the HTTP/2
  // transport's or the HTTP obfuscation's request texts.
  Error CheckRequestTexts() const;
  // Builds the XHTTP client of the "xhttp" network (once, at construction).
  Error SetupXHTTP();
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the gRPC tunnel client and the XHTTP client, if any.
  Error Close() override;

  // The transport of `network` over a dialled connection (TLS, websocket,
  // HTTP/2, HTTP obfuscation; a gRPC tunnel stream is used as it is).
  Result<platform::net::ConnPtr> StreamTransport(const Context& ctx, platform::net::ConnPtr c);

  // Settings each dial uses, for the tests.
  const component::tls::TLSConfig& TLSSettings() const { return tls_; }
  transport::vmess::WebsocketConfig WebsocketSettings() const;
  transport::vmess::H2Config H2Settings() const;
  transport::vmess::HTTPConfig HTTPSettings() const;
  bool PacketAddrEncoding() const { return packetAddr_; }
  bool XUDPEncoding() const { return xudp_; }
  const protocol::vmess::ClientPtr& Client() const { return client_; }

 private:
  Result<platform::net::ConnPtr> connect(const Context& ctx);

  VmessOption option_;
  protocol::vmess::ClientPtr client_;
  bool packetAddr_;
  component::tls::TLSConfig tls_;
  std::shared_ptr<platform::tls::Config> tlsConfig_;
  std::shared_ptr<transport::gun::Client> gunClient_;  // the `grpc` network's
  std::shared_ptr<transport::xhttp::Client> xhttpClient_;
};

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

// The XUDP global id of a packet source: a keyed hash of its address text
// (key drawn once per process), least significant byte first; zero when the
// source has no port or no valid IP.
protocol::vmess::GlobalID XUDPGlobalID(const Metadata& m);

}  // namespace zantor::adapter::outbound
