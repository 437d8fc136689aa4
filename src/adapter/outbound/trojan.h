// The Trojan adapter: the Trojan request over TLS (standard, a ClientHello
// preset, Reality or ECH), over a websocket on TLS or as a stream of the
// gRPC tunnel (which carries its own TLS), optionally inside a
// Shadowsocks encryption layer, for TCP destinations and, with the UDP
// command, for datagrams.
#pragma once

#include <map>
#include <optional>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/reality.h"
#include "adapter/outbound/tls.h"
#include "transport/shadowsocks/core/core.h"
#include "transport/gun/gun.h"
#include "transport/trojan/trojan.h"
#include "component/tls/stream.h"
#include "transport/vmess/websocket.h"

namespace zantor::adapter::outbound {

// `ws-opts`: the websocket settings of the stream adapters.
struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<WSOptions>{
        Field("path,omitempty", &WSOptions::Path),
        Field("headers,omitempty", &WSOptions::Headers),
        Field("max-early-data,omitempty", &WSOptions::MaxEarlyData),
        Field("early-data-header-name,omitempty", &WSOptions::EarlyDataHeaderName),
        Field("v2ray-http-upgrade,omitempty", &WSOptions::V2rayHttpUpgrade),
        Field("v2ray-http-upgrade-fast-open,omitempty", &WSOptions::V2rayHttpUpgradeFastOpen),
    };
  }
};

// `grpc-opts`: the gRPC tunnel's settings.
struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<GrpcOptions>{
        Field("grpc-service-name,omitempty", &GrpcOptions::GrpcServiceName),
        Field("grpc-user-agent,omitempty", &GrpcOptions::GrpcUserAgent),
        Field("ping-interval,omitempty", &GrpcOptions::PingInterval),
        Field("max-connections,omitempty", &GrpcOptions::MaxConnections),
        Field("min-streams,omitempty", &GrpcOptions::MinStreams),
        Field("max-streams,omitempty", &GrpcOptions::MaxStreams),
    };
  }
};

// `http-opts`: the HTTP obfuscation's request.
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<HTTPOptions>{
        Field("method,omitempty", &HTTPOptions::Method),
        Field("path,omitempty", &HTTPOptions::Path),
        Field("headers,omitempty", &HTTPOptions::Headers),
    };
  }
};

// `h2-opts`: the HTTP/2 transport's hosts and path.
struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<HTTP2Options>{
        Field("host,omitempty", &HTTP2Options::Host),
        Field("path,omitempty", &HTTP2Options::Path),
    };
  }
};

// `ss-opts`: a Shadowsocks encryption layer between the transport and the
// Trojan request (no Shadowsocks address of its own).
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<TrojanSSOption>{
        Field("enabled,omitempty", &TrojanSSOption::Enabled),
        Field("method,omitempty", &TrojanSSOption::Method),
        Field("password,omitempty", &TrojanSSOption::Password),
    };
  }
};

struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;  // absent: the network's default
  std::string SNI;
  TLSOption TLSOpts;
  bool UDP = false;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<TrojanOption>{
        common::structure::Squash(&TrojanOption::TLSOpts),
        common::structure::Squash(&TrojanOption::Basic),
        Field("name", &TrojanOption::Name),
        ServerField("server", &TrojanOption::Server),
        PortField("port", &TrojanOption::Port),
        Field("password", &TrojanOption::Password),
        Field("alpn,omitempty", &TrojanOption::ALPN),
        Field("sni,omitempty", &TrojanOption::SNI),
        Field("udp,omitempty", &TrojanOption::UDP),
        Field("network,omitempty", &TrojanOption::Network),
        Field("ech-opts,omitempty", &TrojanOption::ECHOpts),
        Field("reality-opts,omitempty", &TrojanOption::RealityOpts),
        Field("grpc-opts,omitempty", &TrojanOption::GrpcOpts),
        Field("ws-opts,omitempty", &TrojanOption::WSOpts),
        Field("ss-opts,omitempty", &TrojanOption::SSOpts),
        Field("client-fingerprint,omitempty", &TrojanOption::ClientFingerprint),
    };
  }
};

class Trojan final : public Base {
 public:
  Trojan(const BaseSettings& s, TrojanOption option, component::tls::TLSConfig tls,
         std::shared_ptr<platform::tls::Config> tlsConfig, transport::shadowsocks::core::CipherPtr ssCipher);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC tunnel client, if any.
  Error Close() override;

  // The transport and the Trojan request over a dialled stream. On an error
  // the caller closes c.
  Result<platform::net::ConnPtr> StreamConnContext(const Context& ctx, platform::net::ConnPtr c,
                                                   const Metadata& m);

  // The settings each dial uses, for the tests.
  const component::tls::TLSConfig& TLSSettings() const { return tls_; }
  transport::vmess::WebsocketConfig WebsocketSettings() const;
  // The Shadowsocks layer's cipher, or null without `ss-opts`.
  const transport::shadowsocks::core::CipherPtr& SSCipher() const { return ssCipher_; }

 private:
  Result<platform::net::ConnPtr> dialStream(const Context& ctx, const Metadata& m);

  TrojanOption option_;
  transport::trojan::KeyBytes hexPassword_;
  // The TLS layer's settings (plain TLS) or the websocket's TLS settings,
  // made once: their errors end construction and every dial shares them.
  component::tls::TLSConfig tls_;
  std::shared_ptr<platform::tls::Config> tlsConfig_;
  transport::shadowsocks::core::CipherPtr ssCipher_;
  std::shared_ptr<transport::gun::Client> gunClient_;  // the `grpc` network's
};

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace zantor::adapter::outbound
