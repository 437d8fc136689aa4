// The TUIC adapter: versions 4 (with `token`) and 5 (with `uuid` and
// `password`) over the engine's QUIC transport, through one client pool.
// UDP rides the pool's associations, or with `udp-over-stream` the
// UDP-over-TCP framing on one relay stream.
#pragma once

#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/tls.h"
#include "platform/quic/connection.h"
#include "transport/tuic/pool.h"

namespace zantor::adapter::outbound {

struct TuicOption {
  BasicOption Basic;
  TLSOption TLSOpts;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  std::string BBRProfile;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<TuicOption>{
        common::structure::Squash(&TuicOption::Basic),
        common::structure::Squash(&TuicOption::TLSOpts),
        Field("name", &TuicOption::Name),
        ServerField("server", &TuicOption::Server),
        PortField("port", &TuicOption::Port),
        Field("token,omitempty", &TuicOption::Token),
        Field("uuid,omitempty", &TuicOption::UUID),
        Field("password,omitempty", &TuicOption::Password),
        ServerField("ip,omitempty", &TuicOption::Ip, ServerEmpty::Unset),
        Field("heartbeat-interval,omitempty", &TuicOption::HeartbeatInterval),
        Field("alpn,omitempty", &TuicOption::ALPN),
        Field("reduce-rtt,omitempty", &TuicOption::ReduceRtt),
        Field("request-timeout,omitempty", &TuicOption::RequestTimeout),
        Field("udp-relay-mode,omitempty", &TuicOption::UdpRelayMode),
        Field("congestion-controller,omitempty", &TuicOption::CongestionController),
        Field("disable-sni,omitempty", &TuicOption::DisableSni),
        Field("max-udp-relay-packet-size,omitempty", &TuicOption::MaxUdpRelayPacketSize),
        Field("fast-open,omitempty", &TuicOption::FastOpen),
        Field("max-open-streams,omitempty", &TuicOption::MaxOpenStreams),
        CountField("cwnd,omitempty", &TuicOption::CWND),
        Field("bbr-profile,omitempty", &TuicOption::BBRProfile),
        CountField("recv-window-conn,omitempty", &TuicOption::ReceiveWindowConn),
        CountField("recv-window,omitempty", &TuicOption::ReceiveWindow),
        Field("disable-mtu-discovery,omitempty", &TuicOption::DisableMTUDiscovery),
        Field("max-datagram-frame-size,omitempty", &TuicOption::MaxDatagramFrameSize),
        Field("sni,omitempty", &TuicOption::SNI),
        Field("ech-opts,omitempty", &TuicOption::ECHOpts),
        Field("udp-over-stream,omitempty", &TuicOption::UDPOverStream),
        Field("udp-over-stream-version,omitempty", &TuicOption::UDPOverStreamVersion),
    };
  }
};

// What NewTuic derived from the option record (exposed for tests).
struct TuicSizes {
  int MaxDatagramFrameSize = 0;
  int MaxUdpRelayPacketSize = 0;  // of the adapter (version 4's packet size)
  size_t V5PacketSize = 0;        // version 5's largest native payload
  uint64_t IncomingStreams = 0;
  int64_t ClientStreamLimit = 0;
  runtime::Duration KeepAlive{};
  runtime::Duration RequestTimeout{};
  int CWND = 0;
};
// The size arithmetic alone; a frame size that leaves no room for data is
// refused.
Result<TuicSizes> TuicSizesOf(const TuicOption& o);

class Tuic final : public Base {
 public:
  Tuic(const BaseSettings& s, TuicOption option);
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override;

  const TuicSizes& Sizes() const { return sizes_; }
  const platform::quic::Config& QuicConfig() const { return quicConfig_; }
  // Each dial copies it; tests may tune it before the first dial.
  platform::quic::Config& QuicConfig() { return quicConfig_; }
  // Version 4 when a token is configured.
  int Version() const { return option_.Token.empty() ? 5 : 4; }
  const std::shared_ptr<transport::tuic::PoolClient>& Pool() const { return client_; }
  // The session tickets 0-RTT resumes with (for tests).
  const std::shared_ptr<platform::utls::ClientSessionCache>& Sessions() const { return sessions_; }

 private:
  Result<std::shared_ptr<platform::quic::Connection>> dial(const Context& ctx);

  TuicOption option_;
  TuicSizes sizes_;
  std::string serverName_;
  std::shared_ptr<platform::tls::Config> tlsConfig_;
  std::shared_ptr<platform::utls::ClientSessionCache> sessions_;
  component::ech::ConfigPtr echConfig_;
  platform::quic::Config quicConfig_;
  std::shared_ptr<transport::tuic::PoolClient> client_;

  friend Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);
};

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace zantor::adapter::outbound
