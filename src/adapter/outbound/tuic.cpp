#include "adapter/outbound/tuic.h"

#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/utils/uuid.h"
#include "component/tls/tls.h"
#include "platform/tls/x509.h"
#include "platform/utls/verify.h"
#include "protocol/uot/uot.h"
#include "runtime/errorf.h"
#include "transport/tuic/common/quic.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace ttypes = transport::tuic::types;
using platform::socksaddr::Destination;

namespace {

// Sends no server name while still checking the certificate against
// serverName: the standard check moves into the verify callback, and a pin
// (which checks a pinned issuer's chain against the connection's server
// name) is shown serverName in place of the empty name actually sent, so
// it does not take any name the chain happens to carry. The client
// certificate callback is left as it is.
void tuicHideServerName(platform::utls::Config& u, const std::string& serverName) {
  if (u.verifyConnection) {
    u.verifyConnection = [inner = u.verifyConnection, serverName](const platform::utls::ConnectionState& s) {
      platform::utls::ConnectionState named = s;
      named.serverName = serverName;
      return inner(named);
    };
  }
  if (!u.insecureSkipVerify) {
    auto verifier = u.verifier ? u.verifier : platform::utls::CertPoolVerifier::System();
    auto inner = u.verifyPeerCertificate;
    auto clock = u.time;
    u.insecureSkipVerify = true;
    u.verifyPeerCertificate = [verifier, inner, clock, serverName](const std::vector<std::vector<uint8_t>>& raw) -> Error {
      std::vector<platform::tls::Certificate> chain;
      for (const auto& der : raw) {
        auto c = platform::tls::Certificate::ParseDER(der);
        if (!c) return c.error();
        chain.push_back(std::move(*c));
      }
      if (chain.empty()) return Error::New("tls: the server sent no certificate");
      auto now = clock ? clock() : std::chrono::system_clock::now();
      if (Error e = verifier->Verify(chain, serverName, now)) return e;
      return inner ? inner(raw) : Error{};
    };
  }
  u.serverName.clear();
}

}  // namespace

Result<TuicSizes> TuicSizesOf(const TuicOption& o) {
  TuicSizes s;
  s.RequestTimeout = std::chrono::milliseconds(o.RequestTimeout == 0 ? 8000 : o.RequestTimeout);
  s.KeepAlive = std::chrono::milliseconds(o.HeartbeatInterval <= 0 ? 10000 : o.HeartbeatInterval);
  int packet = o.MaxUdpRelayPacketSize == 0 ? 1252 : o.MaxUdpRelayPacketSize;
  int n = o.MaxOpenStreams == 0 ? 100 : o.MaxOpenStreams;
  s.CWND = o.CWND == 0 ? 32 : o.CWND;
  const int reserve = int(ttypes::kPacketHeaderReserve);
  int frame = o.MaxDatagramFrameSize == 0 ? reserve + packet : o.MaxDatagramFrameSize;
  if (frame > 1400) frame = 1400;
  // No room for data: every packet would need endless fragments.
  if (frame <= reserve)
    return runtime::Errorf("tuic: max-datagram-frame-size {} leaves no room for data (it must be above {})", frame,
                           reserve);
  s.MaxDatagramFrameSize = frame;
  s.MaxUdpRelayPacketSize = frame - reserve;
  s.V5PacketSize = std::min<size_t>(transport::tuic::v5::kFragmentPayloadLimit, size_t(s.MaxUdpRelayPacketSize));
  s.IncomingStreams = n > 0 ? uint64_t(n) + (uint64_t(n) + 9) / 10 : 1;
  s.ClientStreamLimit = n == 100 ? 90 : n <= 0 ? 1 : n;
  return s;
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& o) {
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  auto sizes = TuicSizesOf(o);
  if (!sizes) return runtime::Wrapf(sizes.error(), "tuic {}", addr);
  int uotVersion = o.UDPOverStreamVersion == 0 ? 1 : o.UDPOverStreamVersion;
  if (uotVersion != 1 && uotVersion != 2)
    return runtime::Errorf("tuic {} unknown udp over stream protocol version: {}", addr, o.UDPOverStreamVersion);

  std::string serverName = o.SNI.empty() ? o.Server : o.SNI;
  std::vector<std::string> alpn = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  auto stdCfg = o.TLSOpts.StreamConfig(serverName, alpn).ToStdConfig();
  if (!stdCfg) return stdCfg.error();
  auto ech = o.ECHOpts.Parse();
  if (!ech) return ech.error();

  auto udpMode = o.UdpRelayMode == "quic" ? ttypes::UdpRelayMode::Quic : ttypes::UdpRelayMode::Native;
  std::shared_ptr<const transport::tuic::v4::ClientOption> v4;
  std::shared_ptr<const transport::tuic::v5::ClientOption> v5;
  if (!o.Token.empty()) {
    auto c = std::make_shared<transport::tuic::v4::ClientOption>();
    c->Token = transport::tuic::v4::GenTKN(o.Token);
    c->UdpRelayMode = udpMode;
    c->RequestTimeout = sizes->RequestTimeout;
    c->MaxUdpRelayPacketSize = size_t(sizes->MaxUdpRelayPacketSize);
    c->FastOpen = o.FastOpen;
    c->MaxOpenStreams = sizes->ClientStreamLimit;
    v4 = c;
  } else {
    // An unreadable UUID would authenticate as the all-zero one.
    auto uuid = common::utils::ParseUUID(o.UUID);
    if (!uuid) return runtime::Errorf("tuic {} invalid uuid", addr);
    auto c = std::make_shared<transport::tuic::v5::ClientOption>();
    c->Uuid = uuid->bytes;
    c->Password = o.Password;
    c->UdpRelayMode = udpMode;
    c->MaxUdpRelayPacketSize = sizes->V5PacketSize;
    c->MaxOpenStreams = sizes->ClientStreamLimit;
    v5 = c;
  }

  std::string dialAddr = o.Ip.empty() ? addr : net::JoinHostPort(o.Ip, std::to_string(o.Port));
  BaseSettings s = o.Basic.Settings(o.Name, dialAddr, constant::AdapterType::Tuic, true);
  s.TFO = o.FastOpen;
  auto a = std::make_shared<Tuic>(s, o);
  a->sizes_ = *sizes;
  a->serverName_ = serverName;
  a->tlsConfig_ = *stdCfg;
  a->echConfig_ = *ech;
  a->sessions_ = platform::utls::NewLRUClientSessionCache();
  auto& q = a->quicConfig_;
  q.streamReceiveWindow = o.ReceiveWindowConn == 0 ? 1572864 : uint64_t(o.ReceiveWindowConn);
  q.connectionReceiveWindow = o.ReceiveWindow == 0 ? 6710886 : uint64_t(o.ReceiveWindow);
  q.maxIncomingStreams = sizes->IncomingStreams;
  q.maxIncomingUniStreams = sizes->IncomingStreams;
  q.keepAlive = sizes->KeepAlive;
  q.enableDatagrams = true;
  q.maxDatagramFrameSize = uint64_t(sizes->MaxDatagramFrameSize);
  std::weak_ptr<Tuic> weak = a;
  a->client_ = std::make_shared<transport::tuic::PoolClient>(
      v4, v5, [weak](const Context& ctx) -> Result<std::shared_ptr<platform::quic::Connection>> {
        auto self = weak.lock();
        if (!self) return Error::New("tuic: the adapter is gone");
        return self->dial(ctx);
      });
  return a;
}

Tuic::Tuic(const BaseSettings& s, TuicOption option) : Base(s), option_(std::move(option)) {}

Result<std::shared_ptr<platform::quic::Connection>> Tuic::dial(const Context& ctx) {
  platform::tls::Config stdCfg = *tlsConfig_;
  if (Error e = component::ech::ClientHandle(echConfig_, ctx, stdCfg)) return e;
  platform::quic::Config qc = quicConfig_;
  qc.tls = *component::tls::UConfig(stdCfg);
  qc.tls.minVersion = 0x0304;
  qc.tls.clientSessionCache = sessions_;
  if (option_.DisableSni) tuicHideServerName(qc.tls, serverName_);
  auto r = transport::tuic::common::DialQuic(ctx, addr_, DialOptions(), NewAdapterPacketDialer(dialer_),
                                             std::move(qc), option_.ReduceRtt);
  if (!r) return r.error();
  transport::tuic::common::SetCongestionController(*r->conn, option_.CongestionController, sizes_.CWND,
                                                   option_.BBRProfile);
  return r->conn;
}

Result<constant::ConnPtr> Tuic::DialContext(const Context& ctx, Metadata& m) {
  auto c = client_->DialContext(ctx, m);
  if (!c) return c.error();
  return NewConn(std::move(*c), *this);
}

Result<constant::PacketConnPtr> Tuic::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (!option_.UDPOverStream) {
    auto pc = client_->ListenPacket(ctx, m);
    if (!pc) return pc.error();
    return NewPacketConn(std::move(*pc), self);
  }
  int version = option_.UDPOverStreamVersion == 2 ? 2 : 1;
  Metadata stream = m;
  stream.Host = version == 2 ? protocol::uot::kMagicAddressV2 : protocol::uot::kMagicAddressV1;
  stream.DstIP = {};
  stream.DstPort = 0;
  stream.NetWork = constant::NetWork::TCP;
  auto c = client_->DialContext(ctx, stream);
  if (!c) return c.error();
  auto to = m.UDPAddr();
  if (!to) {
    (*c)->Close();
    return Error::New("tuic: no UDP destination");
  }
  protocol::uot::Request req{false, Destination::FromAddrPort(to->addrPort)};
  net::PacketConnPtr pc = version == 2 ? protocol::uot::NewLazyConn(*c, req) : protocol::uot::NewConn(*c, req);
  return NewPacketConn(std::move(pc), self);
}

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<ProxyAdapterPtr> ParseTuic(const platform::json::Map& mapping, const BasicOption& given) {
  TuicOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewTuic(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
