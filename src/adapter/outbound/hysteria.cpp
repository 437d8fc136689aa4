/*
 * Builds a Hysteria client from decoded options and opens TCP and UDP traffic through it.
 * ParseHysteria decodes the map, and NewHysteria checks the options, fills in TLS and QUIC
 * settings and creates the adapter before the client, because the client calls back into the
 * adapter's dialQuic for its QUIC connections. DialContext and ListenPacketContext then hand the
 * client a packet dialer made from the adapter's dialer. They need client_, which is set as the
 * last step of NewHysteria.
 */
#include "adapter/outbound/hysteria.h"

#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "common/utils/bandwidth.h"
#include "component/tls/tls.h"
#include "platform/encoding/base64.h"
#include "runtime/errorf.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/obfs/hop.h"
#include "transport/tuic/common/quic.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace hy = transport::hysteria;

namespace {

// One megabit per second is 1,000,000 / 8 = 125,000 bytes per second, so an UpSpeed of 100 becomes
// 12,500,000.
constexpr uint64_t kMbpsToBps = 125000;
constexpr uint64_t kDefaultStreamReceiveWindow = 15728640;      // grows from 1,572,864
constexpr uint64_t kDefaultConnectionReceiveWindow = 67108864;  // grows from 6,710,886

}  // namespace

// Both texts must give a nonzero rate, even where a number then replaces it: with UpSpeed 50 the
// send rate is 6,250,000 whatever Up says, but an Up that yields 0 is still refused.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  uint64_t up = common::utils::StringToBps(Up);
  if (up == 0) return runtime::Errorf("invaild upload speed: {}", Up);
  uint64_t down = common::utils::StringToBps(Down);
  if (down == 0) return runtime::Errorf("invaild download speed: {}", Down);
  if (UpSpeed != 0) up = uint64_t(int64_t(UpSpeed)) * kMbpsToBps;
  if (DownSpeed != 0) down = uint64_t(int64_t(DownSpeed)) * kMbpsToBps;
  return std::pair{up, down};
}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& o) {
  // The server port comes from `port` or the hopping list; a map with
  // neither has nowhere to send, and a bad list would only fail at the
  // first dial, so both are refused here.
  if (!o.Ports.empty()) {
    if (auto ports = hy::obfs::parsePorts(o.Ports); !ports) return ports.error();
  } else if (o.Port == 0) {
    return Error::New("invalid port");
  }
  // With a hopping list and no port this address ends in ":0"; the list itself reaches the client
  // through serverPorts.
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  std::string serverName = o.SNI.empty() ? o.Server : o.SNI;
  TLSOption tlsOpts{o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey};
  auto stdCfg = tlsOpts.StreamConfig(serverName, o.ALPN.empty() ? std::vector<std::string>{"hysteria"} : o.ALPN)
                    .ToStdConfig();
  if (!stdCfg) return stdCfg.error();
  auto ech = o.ECHOpts.Parse();
  if (!ech) return ech.error();

  hy::ClientOptions co;
  auto& q = co.quicConfig;
  // q.tls is a copy, so raising its minimum version leaves the configuration kept in tlsConfig_ as
  // it was. 0x0304 is TLS 1.3, the lowest version QUIC allows.
  q.tls = *component::tls::UConfig(**stdCfg);
  q.tls.minVersion = 0x0304;
  // The transport keeps one window per stream and one per connection: a
  // configured window is both the initial and the largest; the defaults
  // take the largest the windows would grow to.
  q.streamReceiveWindow = o.ReceiveWindowConn > 0 ? uint64_t(o.ReceiveWindowConn) : kDefaultStreamReceiveWindow;
  q.connectionReceiveWindow = o.ReceiveWindow > 0 ? uint64_t(o.ReceiveWindow) : kDefaultConnectionReceiveWindow;
  q.keepAlive = std::chrono::seconds(10);
  q.enableDatagrams = true;

  // ObfsProtocol wins over Protocol, and "udp" is used when both are empty.
  co.protocol = !o.ObfsProtocol.empty() ? o.ObfsProtocol : !o.Protocol.empty() ? o.Protocol : "udp";
  co.hopInterval = std::chrono::seconds(o.HopInterval == 0 ? 10 : o.HopInterval);
  // Auth is base64 and takes precedence, a decoding failure being an error; AuthString is used
  // byte for byte.
  if (!o.Auth.empty()) {
    auto a = platform::encoding::StdBase64.Decode(o.Auth);
    if (!a) return a.error();
    co.auth = std::move(*a);
  } else {
    co.auth.assign(o.AuthString.begin(), o.AuthString.end());
  }
  if (!o.Obfs.empty()) co.obfuscator = std::make_shared<hy::obfs::XPlusObfuscator>(o.Obfs);
  auto speed = o.Speed();
  if (!speed) return speed.error();
  co.sendBPS = speed->first;
  co.recvBPS = speed->second;
  co.serverAddr = addr;
  co.serverPorts = o.Ports;
  co.fastOpen = o.FastOpen;
  co.congestionFactory = [](uint64_t bps) -> platform::quic::SendAlgorithmPtr {
    return std::make_unique<hy::congestion::BrutalSender>(bps);
  };

  BaseSettings s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Hysteria, true);
  s.TFO = o.FastOpen;
  s.MPTCP = false;
  auto a = std::make_shared<Hysteria>(s, o);
  a->tlsConfig_ = *stdCfg;
  a->echConfig_ = *ech;
  // The adapter owns the client and the client owns this callback. A shared pointer here would
  // close a cycle and neither would be freed.
  std::weak_ptr<Hysteria> weak = a;
  co.quicDialer = [weak](const Context& ctx, std::string_view address, std::shared_ptr<hy::PacketDialer> pd,
                         platform::quic::Config config) -> Result<hy::DialQuicResult> {
    auto self = weak.lock();
    if (!self) return Error::New("hysteria: the adapter is gone");
    return self->dialQuic(ctx, address, std::move(pd), std::move(config));
  };
  auto client = hy::Client::New(std::move(co));
  if (!client) return client.error();
  a->client_ = *client;
  return a;
}

Hysteria::Hysteria(const BaseSettings& s, HysteriaOption option) : Base(s), option_(std::move(option)) {}

Result<hy::DialQuicResult> Hysteria::dialQuic(const Context& ctx, std::string_view address,
                                              std::shared_ptr<hy::PacketDialer> pd, platform::quic::Config config) {
  // config was passed by value, so what ECH changes in it applies to this dial alone.
  if (Error e = component::ech::ClientHandleUTLS(echConfig_, ctx, config.tls)) return e;
  return transport::tuic::common::DialQuic(ctx, address, DialOptions(), std::move(pd), std::move(config), false);
}

Result<constant::ConnPtr> Hysteria::DialContext(const Context& ctx, Metadata& m) {
  // A host name is handed on unresolved; the address is used when there is no name, and the text
  // "<nil>" when there is neither.
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
  auto c = client_->DialTCP(ctx, host, m.DstPort, NewAdapterPacketDialer(dialer()));
  if (!c) return c.error();
  return NewConn(std::move(*c), *this);
}

Result<constant::PacketConnPtr> Hysteria::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto pc = client_->DialUDP(ctx, NewAdapterPacketDialer(dialer()));
  if (!pc) return pc.error();
  // shared_from_this requires the adapter to be owned by a shared pointer, as NewHysteria
  // arranges.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(*pc)), self);
}

Error Hysteria::Close() {
  // client_ is null until NewHysteria has built the client, so closing before that succeeds
  // without effect.
  if (client_) return client_->Close();
  return {};
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  // The dialer proxy's name comes from the options and is written over whatever the base returned.
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<ProxyAdapterPtr> ParseHysteria(const platform::json::Map& mapping, const BasicOption& given) {
  // A decoding error ends here, before an adapter exists; errors of NewHysteria are passed on
  // unchanged.
  HysteriaOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewHysteria(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
