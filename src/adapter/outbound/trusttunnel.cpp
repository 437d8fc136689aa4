#include "adapter/outbound/trusttunnel.h"

#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& o) {
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  BaseSettings s = o.Basic.Settings(o.Name, addr, constant::AdapterType::TrustTunnel, o.UDP);
  auto ech = o.ECHOpts.Parse();
  if (!ech) return ech.error();
  auto a = std::make_shared<TrustTunnel>(s, o);

  transport::trusttunnel::ClientOptions co;
  co.Dialer = a->dialer();
  co.PacketDialer = NewAdapterPacketDialer(a->dialer());
  std::weak_ptr<TrustTunnel> weak = a;
  co.DialOptions = [weak] {
    auto self = weak.lock();
    return self ? self->DialOptions() : std::vector<component::dialer::Option>{};
  };
  co.Server = addr;
  co.Username = o.UserName;
  co.Password = o.Password;
  co.TLSConfig = o.TLSOpts.StreamConfig(o.SNI.empty() ? o.Server : o.SNI, o.ALPN);
  co.TLSConfig.ClientFingerprint = o.ClientFingerprint;
  co.TLSConfig.ECH = *ech;
  // HTTP/3 runs the engine's own client, which needs no preset for ECH.
  if (!o.Quic) {
    if (Error e = component::tls::SettingsError(co.TLSConfig)) return e;
  }
  co.QUIC = o.Quic;
  co.QUICCongestionControl = o.CongestionController;
  co.QUICCwnd = o.CWND;
  co.QUICBBRProfile = o.BBRProfile;
  co.HealthCheck = o.HealthCheck;
  co.MaxConnections = o.MaxConnections;
  co.MinStreams = o.MinStreams;
  co.MaxStreams = o.MaxStreams;
  auto pool = transport::trusttunnel::PoolClient::New(runtime::Background(), co);
  if (!pool) return pool.error();
  a->clientOptions_ = co;
  a->client_ = *pool;
  return a;
}

TrustTunnel::TrustTunnel(const BaseSettings& s, TrustTunnelOption option) : Base(s), option_(std::move(option)) {}

Error TrustTunnel::Close() {
  return client_->Close();
}

Result<constant::ConnPtr> TrustTunnel::DialContext(const Context& ctx, Metadata& m) {
  auto c = client_->Dial(ctx, m.RemoteAddress());
  if (!c) return c.error();
  return NewConn(std::move(c).value(), *this);
}

Result<constant::PacketConnPtr> TrustTunnel::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto pc = client_->ListenPacket(ctx);
  if (!pc) return pc.error();
  return NewPacketConn(common::net::packet::NewThreadSafePacketConn(*pc),
                       std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<ProxyAdapterPtr> ParseTrustTunnel(const platform::json::Map& mapping, const BasicOption& given) {
  TrustTunnelOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewTrustTunnel(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
