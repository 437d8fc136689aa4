/*
 * Builds Trojan adapters from their options and opens their streams. ParseTrojan decodes the
 * config map and NewTrojan checks it, fills in defaults and makes the TLS config and cipher once,
 * for all dials to share. Both TCP and UDP dials go through dialStream, which gets a raw
 * connection or a gRPC stream and hands it to StreamConnContext. That adds the websocket or TLS
 * layer, then the optional Shadowsocks layer, and last writes the Trojan request.
 */
#include "adapter/outbound/trojan.h"

#include "adapter/outbound/grpc.h"
#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/net/context.h"
#include "platform/http/http.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace trojan = transport::trojan;
namespace vmess = transport::vmess;

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& o) {
  // The request carries the password's hash: a server takes no empty one.
  if (o.Password.empty()) return Error::New("trojan password is empty");
  // A copy, because the defaults for SNI and the Shadowsocks method are written into it below.
  TrojanOption option = o;
  std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));
  if (option.SNI.empty()) option.SNI = option.Server;

  // Parsed for every network, so a malformed Reality key is refused even with `ws`, which then
  // leaves Reality out.
  auto reality = option.RealityOpts.Parse();
  if (!reality) return reality.error();
  auto ech = option.ECHOpts.Parse();
  if (!ech) return ech.error();
  transport::shadowsocks::core::CipherPtr ssCipher;
  // With the layer disabled nothing in `ss-opts` is checked, so even an unknown method passes, and
  // the cipher stays null.
  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Error::New("empty password");
    if (option.SSOpts.Method.empty()) option.SSOpts.Method = "AES-128-GCM";
    auto c = transport::shadowsocks::core::PickCipher(option.SSOpts.Method, {}, option.SSOpts.Password);
    if (!c) return c.error();
    ssCipher = *c;
  }
  // The websocket runs its own TLS with http/1.1 as its default ALPN and
  // without Reality; plain TLS offers h2 and http/1.1 by default. A list
  // that is present is used as it is, even when empty. The gRPC tunnel
  // speaks HTTP/2 and offers h2 alone.
  bool ws = option.Network == "ws";
  // The order of the tests matters: `grpc` comes first and so overrides a given list, and a given
  // list comes before both defaults. An empty list with `ws` therefore stays empty and does not
  // become http/1.1.
  std::vector<std::string> alpn = option.Network == "grpc" ? std::vector<std::string>{"h2"}
                                  : option.ALPN            ? *option.ALPN
                                  : ws                     ? std::vector<std::string>{"http/1.1"}
                                                           : std::vector<std::string>{"h2", "http/1.1"};
  component::tls::TLSConfig tls = option.TLSOpts.StreamConfig(option.SNI, alpn);
  tls.ClientFingerprint = option.ClientFingerprint;
  tls.ECH = *ech;
  if (!ws) tls.Reality = *reality;
  // Converting here turns bad TLS settings into a construction error and gives one config that all
  // dials reuse.
  auto tlsConfig = tls.ToStdConfig();
  if (!tlsConfig) return tlsConfig.error();
  // Every network runs this TLS layer (the websocket's without Reality).
  if (Error e = component::tls::SettingsError(tls)) return e;

  // Must come before option is moved into the adapter below, as must the gRPC check, since both
  // read it.
  BaseSettings s = option.Basic.Settings(option.Name, addr, constant::AdapterType::Trojan, option.UDP);
  // Request texts every dial would refuse to send refuse the map.
  if (option.Network == "grpc") {
    if (Error e = transport::gun::CheckConfig(GunConfig(option.GrpcOpts, option.SNI))) return e;
  }
  auto t = std::make_shared<Trojan>(s, std::move(option), std::move(tls), *tlsConfig, std::move(ssCipher));
  // Done on the finished adapter because WebsocketSettings is its method. On an error t is the
  // only owner, so the adapter is freed. The flag ws is used since option has been moved from.
  if (ws) {
    if (Error e = vmess::CheckWebsocketConfig(t->WebsocketSettings())) return e;
  }
  return t;
}

// Members are initialised in the order the class declares them. hexPassword_ reads
// option_.Password, not the parameter, which is already moved from, so option_ must stay declared
// ahead of it.
Trojan::Trojan(const BaseSettings& s, TrojanOption option, component::tls::TLSConfig tls,
               std::shared_ptr<platform::tls::Config> tlsConfig,
               transport::shadowsocks::core::CipherPtr ssCipher)
    : Base(s),
      option_(std::move(option)),
      hexPassword_(trojan::Key(option_.Password)),
      tls_(std::move(tls)),
      tlsConfig_(std::move(tlsConfig)),
      ssCipher_(std::move(ssCipher)) {
  // gunClient_ is set for this network alone; dialStream and Close test the pointer and not the
  // network name.
  if (option_.Network == "grpc") {
    gunClient_ = NewGunClient(dialer_, addr_, option_.GrpcOpts, option_.SNI,
                              std::make_shared<component::tls::TLSConfig>(tls_), tlsConfig_);
  }
}

Error Trojan::Close() {
  return gunClient_ ? gunClient_->Close() : Error{};
}

// Builds the settings anew on each call from the stored options; the TLS config inside is the
// shared one.
vmess::WebsocketConfig Trojan::WebsocketSettings() const {
  vmess::WebsocketConfig c;
  c.Host = option_.SNI;
  c.Port = std::to_string(option_.Port);
  c.Path = option_.WSOpts.Path;
  for (const auto& [name, value] : option_.WSOpts.Headers) {
    // Names are put in canonical form, so "x-custom" from the config is stored as "X-Custom".
    c.Headers.Add(platform::http::CanonicalHeaderKey(name), value);
  }
  c.MaxEarlyData = option_.WSOpts.MaxEarlyData;
  c.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
  c.V2rayHttpUpgrade = option_.WSOpts.V2rayHttpUpgrade;
  c.V2rayHttpUpgradeFastOpen = option_.WSOpts.V2rayHttpUpgradeFastOpen;
  c.ClientFingerprint = option_.ClientFingerprint;
  c.ECHConfig = tls_.ECH;
  c.TLS = true;
  c.TLSConfig = tlsConfig_;
  return c;
}

// Wraps c layer by layer, with the variable c always naming the outermost one. Any network other
// than `ws` and `grpc`, an empty or misspelt one included, gets plain TLS.
Result<net::ConnPtr> Trojan::StreamConnContext(const Context& ctx, net::ConnPtr c, const Metadata& m) {
  // Refused before anything reaches the server.
  auto addr = serializesSocksAddr(m);
  if (!addr) return addr.error();
  if (option_.Network == "ws") {
    auto ws = vmess::StreamWebsocketConn(ctx, c, WebsocketSettings());
    if (!ws) return ws.error();
    c = *ws;
  } else if (option_.Network == "grpc") {
    // The tunnel's stream already runs over TLS.
  } else {
    auto tc = component::tls::StreamTLSConn(ctx, c, tls_, *tlsConfig_);
    if (!tc) return tc.error();
    c = *tc;
  }
  // The Shadowsocks layer sits inside the transport and carries the Trojan
  // request; its salt goes out with the request's first write.
  if (ssCipher_) c = ssCipher_->StreamConn(c);
  uint8_t command = m.NetWork == constant::NetWork::UDP ? trojan::CommandUDP : trojan::CommandTCP;
  // Ties the write below to ctx. done must run before err is tested, as it receives a pointer to
  // err and may change it.
  auto done = common::net::SetupContextForConn(ctx, c);
  Error err = trojan::WriteHeader(*c, hexPassword_, command, *addr);
  done(&err);
  if (err) {
    // Closes the outermost layer, which the caller never receives; the caller only holds the
    // connection it passed in.
    c->Close();
    return err;
  }
  return c;
}

Result<net::ConnPtr> Trojan::dialStream(const Context& ctx, const Metadata& m) {
  auto c = gunClient_ ? Result<net::ConnPtr>(gunClient_->Dial()) : dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) return runtime::Wrapf(c.error(), "{} connect error", addr_);
  auto s = StreamConnContext(ctx, *c, m);
  if (!s) {
    (*c)->Close();
    return runtime::Wrapf(s.error(), "{} connect error", addr_);
  }
  return s;
}

Result<constant::ConnPtr> Trojan::DialContext(const Context& ctx, Metadata& m) {
  auto s = dialStream(ctx, m);
  if (!s) return s.error();
  return NewConn(std::move(s).value(), *this);
}

Result<constant::PacketConnPtr> Trojan::ListenPacketContext(const Context& ctx, Metadata& m) {
  // Comes before the dial, so a destination that cannot be resolved costs no connection.
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto s = dialStream(ctx, m);
  if (!s) return s.error();
  // shared_from_this needs the adapter to be owned by a shared_ptr, which NewTrojan sees to with
  // make_shared.
  return NewPacketConn(std::make_shared<trojan::PacketConn>(*s),
                       std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<ProxyAdapterPtr> ParseTrojan(const platform::json::Map& mapping, const BasicOption& given) {
  TrojanOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewTrojan(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
