/*
 * Builds an outbound adapter that carries TCP streams and UDP associations through a gost relay
 * server. ParseGostRelay decodes a configuration map and hands the options to NewGostRelay, which
 * returns either a checked adapter or an error. The constructor places one RelayDialer on top of
 * the base dialer, and both dial methods go through it and put the adapter's name on its failures.
 */
#include "adapter/outbound/gost_relay.h"

#include "adapter/outbound/parse.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;

Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& o) {
  // The function can be called with options that no decoder has checked, so the range is tested
  // here: 0 and 65536 are refused, 1 and 65535 pass.
  if (o.Server.empty() || o.Port < 1 || o.Port > 65535)
    return runtime::Errorf("gost-relay {} requires a valid server and port", o.Name);
  BaseSettings s = o.Basic.Settings(o.Name, net::JoinHostPort(o.Server, std::to_string(o.Port)),
                                    constant::AdapterType::GostRelay, o.UDP);
  auto a = std::make_shared<GostRelay>(s, o);
  // Settings every dial would fail on refuse the map instead.
  if (Error e = a->dialer_->SettingsError()) return e;
  return a;
}

GostRelay::GostRelay(const BaseSettings& s, GostRelayOption option) : Base(s), option_(std::move(option)) {
  // The parameter has already been moved from, so the settings are copied from option_.
  transport::gost::RelayOption r;
  r.Server = option_.Server;
  r.Port = option_.Port;
  r.Forward = option_.Forward;
  r.TLS = option_.TLS;
  r.Mux = option_.Mux;
  r.SNI = option_.SNI;
  r.Username = option_.Username;
  r.Password = option_.Password;
  r.SkipCertVerify = option_.SkipCertVerify;
  r.Fingerprint = option_.Fingerprint;
  r.Certificate = option_.Certificate;
  r.PrivateKey = option_.PrivateKey;
  r.ClientFingerprint = option_.ClientFingerprint;
  // The member hides the base's field of the same name; without Base:: this would pass its own
  // still-null pointer as the underlying dialer.
  dialer_ = std::make_shared<transport::gost::RelayDialer>(Base::dialer_, std::move(r));
}

Result<constant::ConnPtr> GostRelay::DialContext(const Context& ctx, Metadata& m) {
  auto c = dialer_->DialContext(ctx, "tcp", m.RemoteAddress());
  if (!c) return runtime::Wrapf(c.error(), "{} connect error", name_);
  return NewConn(std::move(c).value(), *this);
}

Result<constant::PacketConnPtr> GostRelay::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  net::AddrPort target{m.DstIP.Unmap(), m.DstPort};
  auto pc = dialer_->ListenPacket(ctx, "udp", "", target);
  if (!pc) return runtime::Wrapf(pc.error(), "{} udp connect error", name_);
  return NewPacketConn(std::move(pc).value(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

constant::ProxyInfo GostRelay::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = option_.Mux;
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<ProxyAdapterPtr> ParseGostRelay(const platform::json::Map& mapping, const BasicOption& given) {
  GostRelayOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewGostRelay(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
