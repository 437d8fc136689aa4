/*
 * Builds a VMess outbound from its options and opens TCP and UDP sessions through it. NewVmess
 * settles what stays the same between dials (client, UDP encoding, TLS settings, XHTTP client) and
 * refuses options that would only fail later. Each session then takes one path: connect gets a
 * connection from the XHTTP client, the gRPC client or the dialer, StreamTransport adds the
 * network's own layers, and DialContext or ListenPacketContext puts the VMess request on top. When
 * a later step fails, connect and the two session methods close the connection they hold.
 */
#include "adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>

#include "adapter/outbound/parse.h"
#include "common/net/conn.h"
#include "common/net/context.h"
#include "common/net/packet/packet.h"
#include "common/utils/seed.h"
#include "ntp/time.h"
#include "platform/crypto/hkdf.h"
#include "platform/http/http.h"
#include "protocol/vmess/packetaddr.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace vmess = transport::vmess;
namespace pv = protocol::vmess;
using platform::socksaddr::Destination;

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

// Works on a copy of the options, so the caller can build again from the same struct. The first
// refusal is returned and no adapter is left behind.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& o) {
  VmessOption option = o;
  option.Network = lower(option.Network);
  std::vector<pv::ClientOption> opts;
  if (option.GlobalPadding) opts.push_back(pv::ClientWithGlobalPadding());
  if (option.AuthenticatedLength) opts.push_back(pv::ClientWithAuthenticatedLength());
  // VMess authentication depends on the time, so the client gets a function it can call again
  // rather than a time fixed while the map is built.
  opts.push_back(pv::ClientWithTimeFunc([] { return ntp::EngineTime(); }));
  auto client = pv::NewClient(option.UUID, lower(option.Cipher), option.AlterID, opts);
  if (!client) return client.error();

  // Either the flags or packet-encoding can ask for an encoding; a packet-encoding of another
  // value leaves the flags as they are.
  bool xudp = option.XUDP, packetAddr = option.PacketAddr;
  if (option.PacketEncoding == "xudp") {
    xudp = true;
  } else if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    packetAddr = true;
  }
  // The two UDP encodings exclude each other and XUDP wins: packet-encoding "packetaddr" with xudp
  // true ends as xudp true, packetAddr false.
  if (xudp) packetAddr = false;

  std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));
  // Both are parsed whatever the network or tls says, so a malformed value refuses the map even
  // where it would not be used.
  auto reality = option.RealityOpts.Parse();
  if (!reality) return reality.error();
  auto ech = option.ECHOpts.Parse();
  if (!ech) return ech.error();
  if (option.Network == "h2" && option.HTTP2Opts.Host.empty()) option.HTTP2Opts.Host = {DefaultHTTP2Host};

  // Plain TCP: the TLS layer toward servername (else the server's host)
  // with the configured ALPN. The websocket runs its own TLS with
  // http/1.1 whatever alpn says, toward servername, else its Host header,
  // else the server's host, and never with Reality.
  bool ws = option.Network == "ws";
  std::string name = option.ServerName;
  std::vector<std::string> alpn = option.ALPN;
  if (ws) {
    if (name.empty()) {
      for (const auto& [k, v] : option.WSOpts.Headers) {
        // Header names are compared in canonical form, so "host" counts as "Host". An empty value
        // leaves the name empty and the server's host is taken below.
        if (platform::http::CanonicalHeaderKey(k) == "Host") name = v;
      }
    }
    alpn = {"http/1.1"};
  }
  // HTTP/2 and the gRPC tunnel offer h2 alone.
  if (option.Network == "h2" || option.Network == "grpc") alpn = {"h2"};
  if (name.empty()) name = option.Server;
  // Built even when tls is off, since the XHTTP and gRPC clients and the websocket settings read
  // from it too.
  component::tls::TLSConfig tls = option.TLSOpts.StreamConfig(name, alpn);
  tls.ClientFingerprint = option.ClientFingerprint;
  tls.ECH = *ech;
  if (!ws) tls.Reality = *reality;
  // Stays null without tls; StreamTransport dereferences it only under option_.TLS.
  std::shared_ptr<platform::tls::Config> tlsConfig;
  if (option.TLS) {
    auto c = tls.ToStdConfig();
    if (!c) return c.error();
    tlsConfig = *c;
    // Settings no handshake can use refuse the map; the XHTTP client
    // judges each of its sides.
    if (option.Network != "xhttp") {
      if (Error e = component::tls::SettingsError(tls)) return e;
    }
  }

  BaseSettings s = option.Basic.Settings(option.Name, addr, constant::AdapterType::Vmess, option.UDP);
  s.XUDP = xudp;
  // Read before the next statement moves option away; afterwards its strings can no longer be
  // relied on.
  bool xhttp = option.Network == "xhttp";
  auto v = std::make_shared<Vmess>(s, std::move(option), *client, packetAddr, std::move(tls), tlsConfig);
  if (xhttp) {
    // A step of its own after construction, because a constructor could not return the error.
    if (Error e = v->SetupXHTTP()) return e;
  }
  // Request texts every dial would refuse to send refuse the map.
  if (Error e = v->CheckRequestTexts()) return e;
  return v;
}

Vmess::Vmess(const BaseSettings& s, VmessOption option, pv::ClientPtr client, bool packetAddr,
             component::tls::TLSConfig tls, std::shared_ptr<platform::tls::Config> tlsConfig)
    : Base(s),
      option_(std::move(option)),
      client_(std::move(client)),
      packetAddr_(packetAddr),
      tls_(std::move(tls)),
      tlsConfig_(std::move(tlsConfig)) {
  // The body uses the members, not the parameters, which the initializer list has already moved
  // from. Creating the client here lets all dials of this adapter share it.
  if (option_.Network == "grpc") {
    gunClient_ =
        NewStreamGunClient(dialer_, addr_, option_.GrpcOpts, option_.ServerName, option_.TLS, tls_, tlsConfig_);
  }
}

// Both clients are optional, as each belongs to one network; only the gRPC client's error reaches
// the caller.
Error Vmess::Close() {
  if (xhttpClient_) xhttpClient_->Close();
  return gunClient_ ? gunClient_->Close() : Error{};
}

// Host is not empty for an adapter of the h2 network made by NewVmess, which fills in
// DefaultHTTP2Host.
vmess::H2Config Vmess::H2Settings() const {
  return {option_.HTTP2Opts.Host, option_.HTTP2Opts.Path};
}

vmess::HTTPConfig Vmess::HTTPSettings() const {
  return {option_.HTTPOpts.Method, option_.Server, option_.HTTPOpts.Path, option_.HTTPOpts.Headers};
}

constant::ProxyInfo Vmess::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  // Overrides whatever Base reports.
  info.SMUX = false;
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Assembled anew on each call from options that do not change, so the check at construction sees
// the same texts as the dials.
vmess::WebsocketConfig Vmess::WebsocketSettings() const {
  vmess::WebsocketConfig c;
  c.Host = option_.Server;
  c.Port = std::to_string(option_.Port);
  c.Path = option_.WSOpts.Path;
  for (const auto& [name, value] : option_.WSOpts.Headers) {
    c.Headers.Add(platform::http::CanonicalHeaderKey(name), value);
  }
  c.MaxEarlyData = option_.WSOpts.MaxEarlyData;
  c.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
  c.V2rayHttpUpgrade = option_.WSOpts.V2rayHttpUpgrade;
  c.V2rayHttpUpgradeFastOpen = option_.WSOpts.V2rayHttpUpgradeFastOpen;
  c.ClientFingerprint = option_.ClientFingerprint;
  c.ECHConfig = tls_.ECH;
  c.TLS = option_.TLS;
  c.TLSConfig = tlsConfig_;
  return c;
}

// Goes through the same settings builders as the dials, so what passes here is what will be sent.
// Networks without request texts of this kind pass with an empty error.
Error Vmess::CheckRequestTexts() const {
  if (option_.Network == "ws") return vmess::CheckWebsocketConfig(WebsocketSettings());
  if (option_.Network == "http") return vmess::CheckHTTPConfig(HTTPSettings());
  if (option_.Network == "h2") return vmess::CheckH2Config(H2Settings());
  if (option_.Network == "grpc") {
    return transport::gun::CheckConfig(GunConfig(option_.GrpcOpts, StreamGunHost(option_.ServerName, addr_)));
  }
  return {};
}

Error Vmess::SetupXHTTP() {
  auto c = NewAdapterXHTTPClient(option_, tls_, dialer_, DialOptions(), false);
  if (!c) return c.error();
  xhttpClient_ = *c;
  return {};
}

Result<net::ConnPtr> Vmess::StreamTransport(const Context& ctx, net::ConnPtr c) {
  const auto& n = option_.Network;
  // These clients were given the TLS settings when they were made, so a second TLS layer here
  // would break the stream.
  if (n == "xhttp" || n == "grpc") return c;
  // Must come before the TLS step: the websocket settings carry the TLS configuration and the
  // handshake happens in there.
  if (n == "ws") return vmess::StreamWebsocketConn(ctx, c, WebsocketSettings());
  if (option_.TLS) {
    auto tc = component::tls::StreamTLSConn(ctx, c, tls_, *tlsConfig_);
    if (!tc) return tc.error();
    c = *tc;
  }
  if (n == "h2") return vmess::StreamH2Conn(ctx, c, H2Settings());
  if (n == "http") return vmess::StreamHTTPConn(c, HTTPSettings());
  return c;
}

// Yields a connection ready for the VMess request. StreamTransport works on a copy of the pointer,
// so *c still names the dialled connection and can be closed if a layer fails.
Result<net::ConnPtr> Vmess::connect(const Context& ctx) {
  auto c = xhttpClient_ ? DialXHTTP(*xhttpClient_, ctx)
           : gunClient_ ? Result<net::ConnPtr>(gunClient_->Dial())
                        : dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) return runtime::Wrapf(c.error(), "{} connect error", addr_);
  auto s = StreamTransport(ctx, *c);
  if (!s) {
    (*c)->Close();
    return runtime::Wrapf(s.error(), "{} connect error", addr_);
  }
  return s;
}

namespace {

Destination tcpDestination(const Metadata& m) {
  if (!m.Host.empty()) {
    if (auto ip = net::IP::Parse(m.Host)) return Destination{ip->Unmap(), {}, m.DstPort};
    return Destination::FromFqdn(m.Host, m.DstPort);
  }
  return Destination{m.DstIP.Unmap(), {}, m.DstPort};
}

// Runs fn with the connection closed if ctx ends first (only when the
// connection owes no handshake: an early connection has sent nothing yet).
template <class F>
auto withContext(const Context& ctx, const net::ConnPtr& c, bool early, F fn) -> decltype(fn()) {
  if (early) return fn();
  auto done = common::net::SetupContextForConn(ctx, c);
  auto r = fn();
  // done gets err by pointer and err is read again afterwards: an error set there turns a finished
  // fn into a failure, and its result is dropped.
  Error err = r ? Error{} : r.error();
  done(&err);
  if (err) return err;
  return r;
}

}  // namespace

pv::GlobalID XUDPGlobalID(const Metadata& m) {
  pv::GlobalID id{};
  if (m.SrcPort == 0 || !m.SrcIP.IsValid()) return id;
  uint64_t seed = common::utils::HashSeed();
  uint8_t key[8];
  // Spelled out by shifts so the key bytes do not depend on the machine's byte order: seed
  // 0x0102030405060708 gives key[0] = 0x08.
  for (int i = 0; i < 8; ++i) key[i] = uint8_t(seed >> (8 * i));
  std::string text = m.SourceAddress();
  auto mac = platform::crypto::Hmac(platform::crypto::Hash::Sha256, key, runtime::AsBytes(text));
  uint64_t h = 0;
  // Takes the first 8 MAC bytes as a big-endian number, then writes it out lowest byte first,
  // which reverses them: 01 02 .. 08 becomes 08 07 .. 01.
  for (int i = 0; i < 8; ++i) h = h << 8 | mac[i];
  for (int i = 0; i < 8; ++i) id[i] = uint8_t(h >> (8 * i));
  return id;
}

Result<constant::ConnPtr> Vmess::DialContext(const Context& ctx, Metadata& m) {
  auto c = connect(ctx);
  if (!c) return c.error();
  // True while a layer below still owes its handshake. The VMess header must then wait for the
  // first data instead of being written now.
  bool early = common::net::NeedHandshake(common::net::Layer(*c));
  Destination d = tcpDestination(m);
  auto vc = withContext(ctx, *c, early, [&]() -> Result<net::ConnPtr> {
    if (early) return net::ConnPtr(pv::DialEarlyConn(client_, *c, d));
    auto x = pv::DialConn(client_, *c, d);
    if (!x) return x.error();
    return net::ConnPtr(*x);
  });
  // The caller gets no connection to close on this path, so it is closed here.
  if (!vc) {
    (*c)->Close();
    return runtime::Wrapf(vc.error(), "{} connect error", addr_);
  }
  return NewConn(*vc, *this);
}

Result<constant::PacketConnPtr> Vmess::ListenPacketContext(const Context& ctx, Metadata& m) {
  // Must run before UDPAddr is read below: unlike the TCP path, which can send a name, the UDP
  // request needs an address.
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto c = connect(ctx);
  if (!c) return c.error();
  bool early = common::net::NeedHandshake(common::net::Layer(*c));
  auto udp = m.UDPAddr();
  std::optional<Destination> d = udp ? pv::DestinationOf(*udp) : std::nullopt;
  if (!d) {
    (*c)->Close();
    return Error::New("vmess: the UDP destination has no address");
  }
  auto pc = withContext(ctx, *c, early, [&]() -> Result<net::PacketConnPtr> {
    if (xudp_) {
      // The mux command: in early mode the header leaves with the first
      // frame.
      auto mux = std::make_shared<pv::Conn>(client_, *c, pv::CommandMux, *d);
      if (!early) {
        if (Error e = mux->WriteHandshake({})) return e;
      }
      return net::PacketConnPtr(std::make_shared<pv::XUDPConn>(mux, *d, XUDPGlobalID(m)));
    }
    // With packet addresses the VMess request names a fixed magic host, and the wrapper below puts
    // the real address into each packet. Plain UDP names the one destination itself.
    Destination target =
        packetAddr_ ? Destination::FromFqdn(std::string(pv::packetaddr::SeqPacketMagicAddress), 443) : *d;
    std::shared_ptr<pv::PacketConn> raw;
    if (early) {
      raw = pv::DialEarlyPacketConn(client_, *c, target);
    } else {
      auto x = pv::DialPacketConn(client_, *c, target);
      if (!x) return x.error();
      raw = *x;
    }
    if (packetAddr_)
      return net::PacketConnPtr(std::make_shared<pv::packetaddr::PacketConn>(raw, net::Addr{}));
    return net::PacketConnPtr(raw);
  });
  if (!pc) {
    (*c)->Close();
    return runtime::Wrapf(pc.error(), "{} connect error", addr_);
  }
  // shared_from_this requires the adapter to be owned by a shared_ptr, as NewVmess makes it; on a
  // bare object it would throw.
  return NewPacketConn(common::net::packet::NewThreadSafePacketConn(*pc),
                       std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// Decoding errors and NewVmess refusals are passed on unchanged.
Result<ProxyAdapterPtr> ParseVmess(const platform::json::Map& mapping, const BasicOption& given) {
  VmessOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewVmess(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
