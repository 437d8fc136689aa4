// The VLESS adapter: the VLESS stream over plain TCP, TLS (standard, a
// ClientHello preset, Reality or ECH), a websocket, HTTP/2, the HTTP
// obfuscation or a stream of the gRPC tunnel, for TCP destinations
// and, with the UDP command, for datagrams to one destination per stream.
#pragma once

#include <map>
#include <optional>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/grpc.h"
#include "adapter/outbound/reality.h"
#include "adapter/outbound/tls.h"
#include "adapter/outbound/trojan.h"
#include "transport/vless/encryption/encryption.h"
#include "adapter/outbound/xhttp.h"
#include "transport/vless/vless.h"
#include "component/tls/stream.h"
#include "transport/vmess/websocket.h"

namespace zantor::adapter::outbound {

// How the adapter carries UDP (the XUDP flag of the Base tells the engine
// which one the configuration chose).
enum class VlessUDPEncoding { XUDP, PacketAddr };

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  WSOptions WSOpts;
  GrpcOptions GrpcOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  XHTTPOptions XHTTPOpts;
  std::map<std::string, std::string> WSHeaders;  // accepted, not used
  TLSOption TLSOpts;
  std::string ServerName;
  std::string ClientFingerprint;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<VlessOption>{
        common::structure::Squash(&VlessOption::TLSOpts),
        common::structure::Squash(&VlessOption::Basic),
        Field("name", &VlessOption::Name),
        ServerField("server", &VlessOption::Server),
        PortField("port", &VlessOption::Port),
        Field("uuid", &VlessOption::UUID),
        Field("flow,omitempty", &VlessOption::Flow),
        Field("tls,omitempty", &VlessOption::TLS),
        Field("alpn,omitempty", &VlessOption::ALPN),
        Field("udp,omitempty", &VlessOption::UDP),
        Field("packet-addr,omitempty", &VlessOption::PacketAddr),
        Field("xudp,omitempty", &VlessOption::XUDP),
        Field("packet-encoding,omitempty", &VlessOption::PacketEncoding),
        Field("encryption,omitempty", &VlessOption::Encryption),
        Field("network,omitempty", &VlessOption::Network),
        Field("ech-opts,omitempty", &VlessOption::ECHOpts),
        Field("reality-opts,omitempty", &VlessOption::RealityOpts),
        Field("ws-opts,omitempty", &VlessOption::WSOpts),
        Field("grpc-opts,omitempty", &VlessOption::GrpcOpts),
        Field("http-opts,omitempty", &VlessOption::HTTPOpts),
        Field("h2-opts,omitempty", &VlessOption::HTTP2Opts),
        Field("xhttp-opts,omitempty", &VlessOption::XHTTPOpts),
        Field("ws-headers,omitempty", &VlessOption::WSHeaders),
        Field("servername,omitempty", &VlessOption::ServerName),
        Field("client-fingerprint,omitempty", &VlessOption::ClientFingerprint),
    };
  }
};

class Vless final : public Base {
 public:
  Vless(const BaseSettings& s, VlessOption option, transport::vless::Client client, VlessUDPEncoding udp,
        component::tls::TLSConfig tls, std::shared_ptr<platform::tls::Config> tlsConfig,
        std::shared_ptr<transport::vless::encryption::ClientInstance> encryption = nullptr);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC tunnel client and the XHTTP client, if any.
  Error Close() override;

  // What every dial would refuse to send: the websocket's, the HTTP/2
  // transport's or the HTTP obfuscation's request texts.
  Error CheckRequestTexts() const;
  // Builds the XHTTP client of the "xhttp" network (once, at construction).
  Error SetupXHTTP();

  // The transport and the VLESS stream over a dialled connection. On an
  // error the caller closes c.
  Result<platform::net::ConnPtr> StreamConnContext(const Context& ctx, platform::net::ConnPtr c,
                                                   const Metadata& m);

  // The settings each dial uses, for the tests.
  const transport::vless::Client& ClientSettings() const { return client_; }
  VlessUDPEncoding UDPEncoding() const { return udpEncoding_; }
  const component::tls::TLSConfig& TLSSettings() const { return tls_; }
  Result<transport::vmess::WebsocketConfig> WebsocketSettings() const;
  transport::vmess::H2Config H2Settings() const;
  transport::vmess::HTTPConfig HTTPSettings() const;
  // The encryption client shared by every connection (it holds the
  // resumption ticket); null without encryption.
  const std::shared_ptr<transport::vless::encryption::ClientInstance>& Encryption() const { return encryption_; }

 private:
  Result<platform::net::ConnPtr> dialStream(const Context& ctx, const Metadata& m);

  VlessOption option_;
  transport::vless::Client client_;
  VlessUDPEncoding udpEncoding_;
  component::tls::TLSConfig tls_;
  std::shared_ptr<platform::tls::Config> tlsConfig_;
  std::shared_ptr<transport::gun::Client> gunClient_;  // the `grpc` network's
  std::shared_ptr<transport::vless::encryption::ClientInstance> encryption_;
  std::shared_ptr<transport::xhttp::Client> xhttpClient_;
};

// The destination a stream's request header names: the host name when
// there is one (or no usable IP), else the IP; Mux with UDP and xudp.
Result<transport::vless::DstAddr> ParseVlessAddr(const Metadata& m, bool xudp);

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace zantor::adapter::outbound
