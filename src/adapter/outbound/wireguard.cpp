#include "adapter/outbound/wireguard.h"

#include <fmt/format.h>

#include <cerrno>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/tunnel.h"
#include "adapter/outbound/util.h"
#include "component/dialer/view.h"
#include "component/slowdown/dialer.h"
#include "dns/nameserver.h"
#include "log/log.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/wireguard/allowedips.h"
#include "platform/wireguard/device.h"
#include "protocol/amneziawg/settings.h"
#include "protocol/wireguard/bind.h"
#include "protocol/wireguard/stack_device.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace wg = platform::wireguard;
namespace pwg = protocol::wireguard;
namespace dialer = component::dialer;

namespace {

constexpr int kDefaultMTU = 1408;

// The configuration text is line-based: a value with a line break (or any
// other control character) would add lines of its own, and an empty line
// would cut the text short.
bool wgHasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Every WireGuard key is 32 bytes. The device takes nothing else, but only
// at the first dial, as a failure that every later dial repeats; a key
// that is missing or of another length is refused while the map is built.
Result<std::string> wgKeyToHex(const std::string& b64) {
  if (b64.empty()) return Error::New("missing key");
  auto raw = platform::encoding::StdBase64.Decode(b64);
  if (!raw) return raw.error();
  if (raw->size() != 32) return runtime::Errorf("a key is 32 bytes, this one {}", raw->size());
  return platform::encoding::HexEncode(*raw);
}

// A failure of the bind's socket that only says the connection is gone (it
// is logged at debug level; the bind dials again).
bool wgIsClosedError(const Error& e) {
  if (e.HasKind(runtime::ErrorKind::Closed) || e.HasKind(runtime::ErrorKind::Eof) ||
      e.HasKind(runtime::ErrorKind::Canceled) || e.HasKind(runtime::ErrorKind::Timeout))
    return true;
  auto* os = runtime::As<runtime::ErrnoDetail>(e);
  return os && (os->code == ECONNRESET || os->code == EPIPE || os->code == ENOTCONN);
}

int64_t wgNowTicks() {
  return runtime::Now().time_since_epoch().count();
}

// The device lines of the AmneziaWG map: one per key that is not 0 or
// empty, in the device's order.
std::vector<std::pair<const char*, std::string>> wgAmneziaLines(const AmneziaWGOption& w) {
  std::vector<std::pair<const char*, std::string>> out;
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) out.emplace_back(k, std::to_string(v));
  };
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) out.emplace_back(k, v);
  };
  num("jc", w.JC);
  num("jmin", w.JMin);
  num("jmax", w.JMax);
  num("s1", w.S1);
  num("s2", w.S2);
  num("s3", w.S3);
  num("s4", w.S4);
  str("h1", w.H1);
  str("h2", w.H2);
  str("h3", w.H3);
  str("h4", w.H4);
  str("i1", w.I1);
  str("i2", w.I2);
  str("i3", w.I3);
  str("i4", w.I4);
  str("i5", w.I5);
  str("j1", w.J1);
  str("j2", w.J2);
  str("j3", w.J3);
  num("itime", w.ITime);
  return out;
}

// Reads and checks the AmneziaWG lines as the device will on the first
// dial, with a shaper of its own that nothing uses afterwards: a map the
// device would refuse is refused while it is built, as bad input, not at
// the first dial as a network failure. The device still applies the lines
// itself, lazily.
Error wgCheckAmnezia(const AmneziaWGOption& w) {
  protocol::amneziawg::Shaper check;
  check.BeginConfig();
  for (const auto& [key, value] : wgAmneziaLines(w)) {
    auto r = check.DeviceLine(key, value);
    if (!r) return runtime::Errorf("amnezia-wg-option: unknown key {}", key);
    if (*r) return Error::Wrap(*r, "amnezia-wg-option");
  }
  if (Error e = check.EndConfig()) return Error::Wrap(e, "amnezia-wg-option");
  return {};
}

// The single-server form's reserved bytes: none, or exactly three.
Result<pwg::Reserved> wgReserved(const WireGuardPeerOption& peer) {
  pwg::Reserved reserved{};
  if (!peer.Reserved.empty()) {
    if (peer.Reserved.size() != 3)
      return runtime::Errorf("invalid reserved value, required 3 bytes, got {}", peer.Reserved.size());
    std::copy_n(peer.Reserved.begin(), 3, reserved.begin());
  }
  return reserved;
}

// The bind dials through the adapter's dialer, slowed down after failures.
// A single server (one peer, or the single-server form) is connected to;
// its address is set here when it is literal, else once resolved.
pwg::ClientBind::Options wgBindOptions(const WireGuardOption& o, const std::string& server, int port,
                                       const pwg::Reserved& reserved, const constant::DialerPtr& base) {
  pwg::ClientBind::Options bo;
  std::string name = o.Name;
  bo.errorHandler = [name](const Error& e) {
    if (wgIsClosedError(e)) {
      log::Debugln("[WG]({}) connection closed: {}", name, e.Text());
    } else {
      log::Errorln("[WG]({}) {}", name, e.Text());
    }
  };
  bo.dialer = std::make_shared<dialer::DialAndListen>(
      std::make_shared<component::slowdown::SlowDownDialer>(base, component::slowdown::SlowDown::New()));
  bo.connect = o.Peers.size() < 2;
  if (bo.connect) {
    if (auto ip = net::IP::Parse(server)) {
      bo.connectAddr = net::AddrPort{ip->Unmap(), uint16_t(port)};
    }
  }
  bo.reserved = reserved;
  bo.parseReserved = !o.AmneziaWG.has_value();
  return bo;
}

wg::Logger wgDeviceLogger(const std::string& name) {
  wg::Logger logger;
  logger.Verbosef = [name](const std::string& msg) { log::Debugln("[WG]({}) {}", name, msg); };
  logger.Errorf = [name](const std::string& msg) { log::Errorln("[WG]({}) {}", name, msg); };
  return logger;
}

// The tunnel's own addresses: `ip` and `ipv6`, at least one of them.
Result<std::vector<std::pair<net::IP, int>>> wgLocalPrefixes(const WireGuardOption& o) {
  std::vector<std::pair<net::IP, int>> out;
  if (!o.IP.empty()) {
    auto p = ParseLocalPrefix(o.IP, "/32");
    if (!p) return Error::Wrap(p.error(), "ip address parse error");
    out.push_back(*p);
  }
  if (!o.IPv6.empty()) {
    auto p = ParseLocalPrefix(o.IPv6, "/128");
    if (!p) return Error::Wrap(p.error(), "ipv6 address parse error");
    out.push_back(*p);
  }
  if (out.empty()) return Error::New("missing local address");
  return out;
}

// A peer's keys rewritten in hexadecimal, as the configuration text takes
// them; pubWhat and pskWhat say which key failed.
Error wgDecodeKeys(WireGuardPeerOption& peer, const std::string& pubWhat, const std::string& pskWhat) {
  auto pub = wgKeyToHex(peer.PublicKey);
  if (!pub) return Error::Wrap(pub.error(), pubWhat);
  peer.PublicKey = *pub;
  if (!peer.PreSharedKey.empty()) {
    auto psk = wgKeyToHex(peer.PreSharedKey);
    if (!psk) return Error::Wrap(psk.error(), pskWhat);
    peer.PreSharedKey = *psk;
  }
  return {};
}

// Checks the several-peer form's peers and rewrites their keys in
// hexadecimal, as the configuration text takes them.
Error wgDecodePeers(std::vector<WireGuardPeerOption>& peers) {
  for (size_t i = 0; i < peers.size(); ++i) {
    auto& peer = peers[i];
    // An entry's port is its only one (the top-level port is not used).
    if (peer.Port == 0) return runtime::Errorf("missing port for peer {}", i);
    if (peer.Server.empty()) return runtime::Errorf("missing server for peer {}", i);
    if (Error e = wgDecodeKeys(peer, fmt::format("decode public key for peer {}", i),
                               fmt::format("decode pre shared key for peer {}", i)))
      return e;
    if (peer.AllowedIPs.empty()) return runtime::Errorf("missing allowed_ips for peer {}", i);
    // Each goes into the configuration text as the prefix it parses to.
    for (auto& ipText : peer.AllowedIPs) {
      auto prefix = wg::ParsePrefix(ipText);
      if (!prefix) return runtime::Errorf("invalid allowed ip {:?} for peer {}", ipText, i);
      ipText = fmt::format("{}/{}", prefix->addr.String(), prefix->bits);
    }
    if (!peer.Reserved.empty() && peer.Reserved.size() != 3)
      return runtime::Errorf("invalid reserved value for peer {}, required 3 bytes, got {}", i, peer.Reserved.size());
  }
  return {};
}

// The header values go into the text in the form they parse to; the
// pattern texts as given, so a line break in one is refused here.
Error wgPrepareAmnezia(AmneziaWGOption& awg) {
  std::pair<const char*, std::string*> headers[] = {{"h1", &awg.H1}, {"h2", &awg.H2}, {"h3", &awg.H3}, {"h4", &awg.H4}};
  for (auto& [key, value] : headers) {
    if (value->empty()) continue;
    auto h = protocol::amneziawg::ParseMagicHeader(key, *value);
    if (!h) return Error::Wrap(h.error(), "amnezia-wg-option");
    *value = h->String();
  }
  std::pair<const char*, const std::string*> patterns[] = {{"i1", &awg.I1}, {"i2", &awg.I2}, {"i3", &awg.I3},
                                                           {"i4", &awg.I4}, {"i5", &awg.I5}, {"j1", &awg.J1},
                                                           {"j2", &awg.J2}, {"j3", &awg.J3}};
  for (auto& [key, value] : patterns) {
    if (wgHasControl(*value)) return runtime::Errorf("amnezia-wg-option: {} holds a control character", key);
  }
  return wgCheckAmnezia(awg);
}

}  // namespace

WireGuard::WireGuard(const BaseSettings& s, WireGuardOption option) : Base(s), option_(std::move(option)) {}

WireGuard::~WireGuard() {
  Close();
}

Error WireGuard::Close() {
  if (device_) device_->Close();
  return {};
}

constant::ProxyInfo WireGuard::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error CheckWireGuardWorkers(const std::string& path, const int64_t& workers) {
  if (workers < -1 || workers > kMaxWireGuardWorkers) {
    return runtime::Errorf("'{}' is not a worker count from -1 to {}: {}", path, kMaxWireGuardWorkers,
                           workers);
  }
  return {};
}

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& in) {
  WireGuardOption o = in;
  std::string addr = net::JoinHostPort(o.Peer.Server, std::to_string(o.Peer.Port));
  BaseSettings s = o.Basic.Settings(o.Name, addr, constant::AdapterType::WireGuard, o.UDP);
  auto a = std::make_shared<WireGuard>(s, WireGuardOption{});

  auto reserved = wgReserved(o.Peer);
  if (!reserved) return reserved.error();
  if (o.Peers.size() == 1) {
    a->connectServer_ = o.Peers[0].Server;
    a->connectPort_ = o.Peers[0].Port;
  } else if (o.Peers.empty()) {
    a->connectServer_ = o.Peer.Server;
    a->connectPort_ = o.Peer.Port;
  }

  pwg::ClientBind::Options bo = wgBindOptions(o, a->connectServer_, a->connectPort_, *reserved, a->dialer());

  auto local = wgLocalPrefixes(o);
  if (!local) return local.error();
  a->localPrefixes_ = std::move(local).value();

  auto priv = wgKeyToHex(o.PrivateKey);
  if (!priv) return Error::Wrap(priv.error(), "decode private key");
  o.PrivateKey = *priv;
  if (o.Peers.empty() && o.Peer.Port == 0) return Error::New("missing port");
  // The empty name would only fail at the first dial, once it does not
  // resolve.
  if (o.Peers.empty() && o.Peer.Server.empty()) return Error::New("missing server");
  if (Error e = o.Peers.empty() ? wgDecodeKeys(o.Peer, "decode peer public key", "decode pre shared key")
                                 : wgDecodePeers(o.Peers))
    return e;
  if (o.AmneziaWG) {
    if (Error e = wgPrepareAmnezia(*o.AmneziaWG)) return e;
  }
  a->option_ = o;

  int mtu = o.MTU == 0 ? kDefaultMTU : o.MTU;
  std::vector<platform::netstack::Prefix> prefixes;
  for (const auto& [ip, bits] : a->localPrefixes_) prefixes.push_back({ip, bits});
  auto stack = mtu > 0 ? pwg::StackDevice::New(prefixes, uint32_t(mtu))
                       : Result<std::shared_ptr<pwg::StackDevice>>(Error::New("netstack: MTU out of range"));
  if (!stack) return Error::Wrap(stack.error(), "create WireGuard device");
  a->tunDevice_ = std::move(stack).value();
  a->bind_ = std::make_shared<pwg::ClientBind>(bo);

  wg::ShaperPtr shaper;
  if (o.AmneziaWG) shaper = std::make_shared<protocol::amneziawg::Shaper>();
  a->device_ = wg::Device::New(a->tunDevice_, a->bind_, wgDeviceLogger(o.Name), std::max(0, o.Workers), shaper);

  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    bool ipv6 = false;
    for (const auto& [ip, bits] : a->localPrefixes_) {
      if (!ip.Is4() && !ip.Is4In6()) ipv6 = true;
    }
    auto r = newTunnelResolver(o.Dns, std::weak_ptr<ProxyAdapter>(std::static_pointer_cast<ProxyAdapter>(a)),
                               constant::AdapterType::WireGuard, ipv6);
    if (!r) return r.error();
    a->resolver_ = std::move(r).value();
  }
  return a;
}

Result<net::AddrPort> WireGuard::resolve(const Context& ctx, const std::string& server, int port) {
  if (auto ip = net::IP::Parse(server)) return net::AddrPort{ip->Unmap(), uint16_t(port)};
  auto ap = resolveUDPAddr(ctx, "udp", net::JoinHostPort(server, std::to_string(port)), prefer_);
  if (!ap) return ap.error();
  ap->ip = ap->ip.Unmap();
  return ap;
}

Result<std::string> WireGuard::genIpcConf(const Context& ctx, bool update) {
  std::string text;
  if (!update) {
    text += "private_key=" + option_.PrivateKey + "\n";
    if (option_.AmneziaWG) {
      for (const auto& [key, value] : wgAmneziaLines(*option_.AmneziaWG)) text += fmt::format("{}={}\n", key, value);
    }
  }
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& peer = option_.Peers[i];
      auto ap = resolve(ctx, peer.Server, peer.Port);
      if (!ap) return Error::Wrap(ap.error(), fmt::format("resolve endpoint domain for peer {}", i));
      std::string key = net::JoinHostPort(peer.Server, std::to_string(peer.Port));
      auto known = serverAddrMap_.find(key);
      if (known != serverAddrMap_.end() && known->second == *ap) {
        if (update) continue;
      } else {
        serverAddrMap_[key] = *ap;
      }
      if (option_.Peers.size() == 1) bind_->SetConnectAddr(*ap);
      text += "public_key=" + peer.PublicKey + "\n";
      if (update) text += "update_only=true\n";
      text += "endpoint=" + ap->String() + "\n";
      if (peer.Reserved.size() == 3) bind_->SetReservedForEndpoint(*ap, {peer.Reserved[0], peer.Reserved[1], peer.Reserved[2]});
      if (!update) {
        if (!peer.PreSharedKey.empty()) text += "preshared_key=" + peer.PreSharedKey + "\n";
        for (const auto& a : peer.AllowedIPs) text += "allowed_ip=" + a + "\n";
        if (option_.PersistentKeepalive != 0)
          text += fmt::format("persistent_keepalive_interval={}\n", option_.PersistentKeepalive);
      }
    }
    return text;
  }
  auto ap = resolve(ctx, connectServer_, connectPort_);
  if (!ap) return Error::Wrap(ap.error(), "resolve endpoint domain");
  std::string key = net::JoinHostPort(connectServer_, std::to_string(connectPort_));
  auto known = serverAddrMap_.find(key);
  if (known != serverAddrMap_.end() && known->second == *ap) {
    if (update) return std::string();
  } else {
    serverAddrMap_[key] = *ap;
  }
  bind_->SetConnectAddr(*ap);
  text += "public_key=" + option_.Peer.PublicKey + "\n";
  if (update) text += "update_only=true\n";
  text += "endpoint=" + ap->String() + "\n";
  if (update) return text;
  if (!option_.Peer.PreSharedKey.empty()) text += "preshared_key=" + option_.Peer.PreSharedKey + "\n";
  bool has4 = false, has6 = false;
  for (const auto& [ip, bits] : localPrefixes_) {
    if (ip.Is4()) {
      has4 = true;
    } else {
      has6 = true;
    }
  }
  if (has4) text += "allowed_ip=0.0.0.0/0\n";
  if (has6) text += "allowed_ip=::/0\n";
  if (option_.PersistentKeepalive != 0)
    text += fmt::format("persistent_keepalive_interval={}\n", option_.PersistentKeepalive);
  return text;
}

Error WireGuard::init(const Context& ctx) {
  if (!initOk_) {
    std::lock_guard lk(initMutex_);
    if (!initOk_) {
      if (initErr_) return initErr_;
      bind_->ResetReservedForEndpoint();
      serverAddrMap_.clear();
      auto text = genIpcConf(ctx, false);
      if (!text) return text.error();
      if (Error e = device_->IpcSet(*text)) {
        initErr_ = Error::Wrap(e, "setup wireguard");
        return initErr_;
      }
      serverAddrTime_ = wgNowTicks();
      if (Error e = tunDevice_->Start()) {
        initErr_ = e;
        return e;
      }
      initOk_ = true;
    }
  }
  updateServerAddr(ctx);
  return {};
}

void WireGuard::updateServerAddr(const Context& ctx) {
  int interval = option_.RefreshServerIPInterval;
  if (interval == 0) return;
  auto elapsed = runtime::Duration(wgNowTicks() - serverAddrTime_.load());
  if (elapsed <= std::chrono::seconds(interval)) return;
  std::unique_lock lk(serverAddrMutex_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  auto text = genIpcConf(ctx, true);
  if (!text) {
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", name_, text.error().Text());
    return;
  }
  if (Error e = device_->IpcSet(*text)) {
    log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", name_, e.Text());
    return;
  }
  serverAddrTime_ = wgNowTicks();
}

Result<constant::ConnPtr> WireGuard::DialContext(const Context& ctx, Metadata& m) {
  if (Error e = init(ctx)) return e;
  auto c = dialOnDevice(ctx, tunDevice_, DialOptions(), resolver_, m);
  if (!c) return c.error();
  if (!*c) return Error::New("conn is nil");
  return NewConn(std::move(c).value(), *this);
}

Result<constant::PacketConnPtr> WireGuard::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = init(ctx)) return e;
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto pc = tunDevice_->ListenPacket(ctx, net::AddrPort{m.DstIP.Unmap(), m.DstPort});
  if (!pc) return pc.error();
  if (!*pc) return Error::New("packetConn is nil");
  return NewPacketConn(std::move(pc).value(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Error WireGuard::ResolveUDP(const Context& ctx, Metadata& m) {
  return resolveForDevice(ctx, m, prefer_, resolver_);
}

Result<ProxyAdapterPtr> ParseWireGuard(const platform::json::Map& mapping, const BasicOption& given) {
  WireGuardOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewWireGuard(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
