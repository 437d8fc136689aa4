/*
 * Carries TCP and UDP connections over a CONNECT-IP tunnel by opening them on a userspace IP stack
 * and moving that stack's packets through the tunnel. NewMasque checks keys, prefixes and MTU and
 * creates the device without dialling; the first dial calls run, which starts the device, connects
 * and launches two pumps, one for each direction. The pumps of a tunnel share one context: when it
 * ends, a single cleanup closes the connection and clears running_, and the next dial builds a new
 * tunnel on the same device. Closing the adapter ends the parent context, after which run refuses
 * to connect again.
 */
#include "adapter/outbound/masque.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/tunnel.h"
#include "adapter/outbound/util.h"
#include "component/tls/tls.h"
#include "log/log.h"
#include "platform/encoding/base64.h"
#include "platform/h3/client.h"
#include "platform/wireguard/tun.h"
#include "protocol/wireguard/stack_device.h"
#include "runtime/errorf.h"
#include "runtime/task.h"
#include "transport/tuic/common/quic.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace pwg = protocol::wireguard;
namespace mq = transport::masque;

namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Expects base64 text around the DER of a SEC 1 EC private key. A PKCS #8 wrapping is not tried
// and ends in the parse error.
Result<KeyPtr> parsePrivateKey(const std::string& text) {
  auto der = platform::encoding::StdBase64.Decode(text);
  if (!der) return runtime::Errorf("failed to decode private key: {}", der.error().Text());
  const uint8_t* p = der->data();
  EC_KEY* ec = d2i_ECPrivateKey(nullptr, &p, long(der->size()));
  if (!ec) return Error::New("failed to parse private key: x509: failed to parse EC private key");
  KeyPtr key(EVP_PKEY_new(), EVP_PKEY_free);
  // A successful assign hands ec over to key, which then frees it. Only when that did not happen
  // does ec have to be freed here; freeing it on both paths would be a double free.
  if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
    EC_KEY_free(ec);
    return Error::New("failed to parse private key: out of memory");
  }
  return key;
}

Result<KeyPtr> parsePublicKey(const std::string& text) {
  auto der = platform::encoding::StdBase64.Decode(text);
  if (!der) return runtime::Errorf("failed to decode public key: {}", der.error().Text());
  const uint8_t* p = der->data();
  KeyPtr key(d2i_PUBKEY(nullptr, &p, long(der->size())), EVP_PKEY_free);
  if (!key) return Error::New("failed to parse public key: x509: failed to parse public key");
  // d2i_PUBKEY accepts keys of other algorithms too, such as Ed25519, so the type has to be
  // checked apart from the parsing.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return Error::New("failed to assert public key as ECDSA");
  return key;
}

// The tunnel or the device is gone: every such error (the closed
// connection, the ended tunnel, the closed device, a closed pipe) carries
// the closed kind.
bool closedError(const Error& e) {
  return e.HasKind(runtime::ErrorKind::Closed);
}

}  // namespace

Result<std::vector<std::pair<net::IP, int>>> MasqueOption::Prefixes() const {
  std::vector<std::pair<net::IP, int>> out;
  if (!Ip.empty()) {
    auto p = ParseLocalPrefix(Ip, "/32");
    if (!p) return runtime::Wrapf(p.error(), "ip address parse error");
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    auto p = ParseLocalPrefix(Ipv6, "/128");
    if (!p) return runtime::Wrapf(p.error(), "ipv6 address parse error");
    out.push_back(*p);
  }
  if (out.empty()) return Error::New("missing local address");
  return out;
}

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& o) {
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  BaseSettings s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Masque, o.UDP);
  auto priv = parsePrivateKey(o.PrivateKey);
  if (!priv) return priv.error();
  auto pub = parsePublicKey(o.PublicKey);
  if (!pub) return pub.error();
  // The object is created before the rest is checked, because the resolver further down needs a
  // pointer to it. An error return simply drops it again.
  auto a = std::make_shared<Masque>(s, o);
  a->uri_ = o.URI.empty() ? std::string(kMasqueDefaultURI) : o.URI;
  auto tls = mq::PrepareTlsConfig(*priv, *pub, o.SNI.empty() ? std::string(kMasqueDefaultSNI) : o.SNI,
                                  o.SkipCertVerify);
  if (!tls) return runtime::Errorf("failed to prepare TLS config: {}\n", tls.error().Text());
  a->tlsConfig_ = *tls;
  a->h2_ = o.Network == "h2";
  // HTTP/2 runs over TLS on TCP and is negotiated by ALPN, so the protocol list from
  // PrepareTlsConfig is replaced for this mode.
  if (a->h2_) a->tlsConfig_->nextProtos = {"h2"};
  auto& q = a->quicConfig_;
  q.enableDatagrams = true;
  // The transport does no path-MTU discovery: starting at the usual 1,242
  // bytes would keep every datagram below the device's 1,280-byte packets,
  // so packets start at the largest size it allows.
  q.initialPacketSize = 1452;
  q.keepAlive = std::chrono::seconds(30);
  platform::h3::SetServerStreamLimits(q);
  auto prefixes = o.Prefixes();
  if (!prefixes) return prefixes.error();
  std::vector<platform::netstack::Prefix> stackPrefixes;
  bool ipv6 = false;
  for (const auto& [ip, bits] : *prefixes) {
    stackPrefixes.push_back({ip, bits});
    if (!ip.Is4() && !ip.Is4In6()) ipv6 = true;
  }
  // 0 is the default; a negative MTU is no size the device can take.
  if (o.MTU < 0) return runtime::Errorf("masque mtu {} out of range", o.MTU);
  a->mtu_ = o.MTU == 0 ? 1280 : uint32_t(o.MTU);
  auto dev = pwg::StackDevice::New(stackPrefixes, a->mtu_);
  if (!dev) return runtime::Wrapf(dev.error(), "create device");
  a->tunDevice_ = *dev;
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    // The adapter owns the resolver, so the resolver gets only a weak pointer back. A strong one
    // would form a cycle and the destructor would never run.
    auto r = newTunnelResolver(o.Dns, std::weak_ptr<ProxyAdapter>(std::static_pointer_cast<ProxyAdapter>(a)),
                               constant::AdapterType::Masque, ipv6);
    if (!r) return r.error();
    a->resolver_ = *r;
  }
  return a;
}

// runCtx_ spans the adapter's whole life and is the parent of each tunnel's context, so one call
// to runCancel_ ends whichever tunnel is up.
Masque::Masque(const BaseSettings& s, MasqueOption option) : Base(s), option_(std::move(option)) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  runCtx_ = ctx;
  runCancel_ = cancel;
}

Masque::~Masque() {
  if (runCancel_) runCancel_();
}

// On the HTTP/3 path socket receives the UDP socket under the QUIC connection, which the caller
// must close along with the tunnel. On the HTTP/2 path it stays null, which is why the cleanup in
// startPumps tests it.
Result<mq::Tunnel> Masque::connect(const Context& ctx, net::PacketConnPtr& socket) {
  if (h2_) {
    auto cfg = tlsConfig_;
    auto d = dialer();
    std::string addr = Addr();
    // The lambda holds its own copies of the configuration, dialer and address and does not
    // capture this, so it does not depend on the adapter staying alive.
    mq::DialTLSFunc dial = [cfg, d, addr](const Context& c) -> Result<net::ConnPtr> {
      auto raw = d->DialContext(c, "tcp", addr);
      if (!raw) return raw.error();
      auto tc = platform::tls::Conn::Client(*raw, *cfg);
      if (!tc) {
        (*raw)->Close();
        return tc.error();
      }
      // Until the TLS connection is returned nobody else knows of the raw one, so a failed
      // handshake has to close it here.
      if (Error e = (*tc)->Handshake(c)) {
        (*raw)->Close();
        return e;
      }
      return net::ConnPtr(*tc);
    };
    return mq::ConnectTunnelH2(ctx, dial, uri_);
  }
  // The QUIC settings are copied for each connection, so the TLS part is filled in on the copy and
  // quicConfig_ stays a reusable template.
  platform::quic::Config qc = quicConfig_;
  qc.tls = *component::tls::UConfig(*tlsConfig_);
  auto r = transport::tuic::common::DialQuic(ctx, Addr(), DialOptions(), NewAdapterPacketDialer(dialer()),
                                             std::move(qc), false);
  if (!r) return r.error();
  transport::tuic::common::SetCongestionController(*r->conn, option_.CongestionController, option_.CWND,
                                                   option_.BBRProfile);
  auto t = mq::ConnectTunnel(ctx, r->conn, uri_);
  // The socket has not been passed to the caller yet, so it must be closed here or it would leak.
  if (!t) {
    r->packetConn->Close();
    return t.error();
  }
  socket = r->packetConn;
  return t;
}

Error Masque::run(const Context& ctx) {
  // The check without the lock keeps dials cheap while a tunnel is up. It is repeated under the
  // lock because several dials may have waited there while the first one connected; without the
  // second check each would build a tunnel of its own.
  if (running_) return {};
  std::lock_guard lk(runMutex_);
  if (running_) return {};
  // Fails once Close has cancelled runCtx_, so a late dial cannot bring the adapter back to life.
  if (Error e = runCtx_.Err()) return e;
  // The device outlives single tunnels and must be started just once. If connect fails afterwards,
  // the next attempt skips this step.
  if (!runDevice_) {
    if (Error e = tunDevice_->Start()) return e;
    runDevice_ = true;
  }
  net::PacketConnPtr socket;
  auto t = connect(ctx, socket);
  if (!t) return t.error();
  // Must be set before the pumps start. Their cleanup stores false, and if a tunnel died at once a
  // later store of true would leave running_ set with no tunnel behind it, so that no dial would
  // ever reconnect.
  running_ = true;
  ++tunnels_;
  startPumps(*t, socket);
  return {};
}

void Masque::startPumps(mq::Tunnel t, net::PacketConnPtr socket) {
  // Plain variables, not a structured binding: the lambdas below capture
  // them, which clang 14 (the fuzz build) does not allow of bindings.
  auto made = runtime::WithCancel(runCtx_);
  runtime::Context ctx = std::move(made.first);
  runtime::CancelFunc cancel = std::move(made.second);
  // The cleanup holds the adapter weakly and the pumps hold only the device, the connection and
  // the name. None of them keeps the adapter alive, so its destructor can run while a tunnel is up
  // and cancel it.
  std::weak_ptr<Masque> weak = std::static_pointer_cast<Masque>(shared_from_this());
  auto conn = t.conn;
  auto closer = t.closer;
  // One cleanup when the tunnel's context ends, whoever ends it.
  runtime::AfterFunc(ctx, [weak, conn, closer, socket] {
    if (auto a = weak.lock()) a->running_ = false;
    conn->Close();
    if (closer) closer();
    if (socket) socket->Close();
  });
  auto dev = tunDevice_;
  std::string name = Name();
  auto up = [ctx, cancel, dev, conn, name] {
    // One Read takes what the stack has queued, up to 16 packets.
    platform::wireguard::ReadSlots slots(*dev, 16);
    bool stop = false;
    while (!stop && !ctx.Err()) {
      auto n = dev->Read(slots.bufs, slots.sizes, 0);
      if (!n) {
        if (!ctx.Err()) log::Errorln("[Masque]({}) error reading from TUN device: {}", name, n.error().Text());
        break;
      }
      for (size_t i = 0; i < *n && i < slots.bufs.size() && !stop; ++i) {
        if (slots.sizes[i] == 0) continue;
        // A successful write may return an ICMP packet in answer to the one sent. It is written
        // back into the device below, so that the stack sees it as if it had come from the
        // network.
        auto icmp = conn->WritePacket(slots.bufs[i].first(slots.sizes[i]));
        if (!icmp) {
          // Only an error of the closed kind ends the tunnel; after other errors the packet is
          // dropped and the loop goes on. It is logged only if the context is still live, since a
          // deliberate shutdown also shows up as a closed connection.
          if (closedError(icmp.error())) {
            if (!ctx.Err())
              log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", name,
                           icmp.error().Text());
            stop = true;
            break;
          }
          log::Warnln("[Masque]({}) error writing to IP connection: {}, continuing...", name,
                      icmp.error().Text());
          continue;
        }
        if (!icmp->empty()) {
          std::span<const uint8_t> out[1] = {*icmp};
          if (auto [w, e] = dev->Write(out, 0); e)
            log::Warnln("[Masque]({}) error writing ICMP to TUN device: {}, continuing...", name, e.Text());
        }
      }
    }
    // Whichever pump stops first cancels the shared context. That runs the cleanup, and closing
    // the connection there also makes the other pump's calls on it fail.
    cancel();
  };
  auto down = [ctx, cancel, dev, conn, name] {
    while (!ctx.Err()) {
      auto p = conn->ReadPacket();
      if (!p) {
        if (closedError(p.error())) {
          if (!ctx.Err()) log::Errorln("[Masque]({}) connection closed while reading from IP connection: {}", name,
                                       p.error().Text());
          break;
        }
        log::Warnln("[Masque]({}) error reading from IP connection: {}, continuing...", name, p.error().Text());
        continue;
      }
      std::span<const uint8_t> out[1] = {*p};
      // Unlike the ICMP write in the other pump, a failure here ends the tunnel, because this
      // write carries all inbound traffic.
      if (auto [w, e] = dev->Write(out, 0); e) {
        log::Errorln("[Masque]({}) error writing to TUN device: {}", name, e.Text());
        break;
      }
    }
    cancel();
  };
  // If the first task cannot be started the second is not tried. Either failure cancels the
  // context, so the cleanup still closes what was handed over and a later dial can try again.
  if (runtime::Go(up) || runtime::Go(down)) cancel();
}

Result<constant::ConnPtr> Masque::DialContext(const Context& ctx, Metadata& m) {
  // The tunnel must be up first, since the connection is opened on the device and the resolver may
  // have to ask servers inside the tunnel.
  if (Error e = run(ctx)) return e;
  auto c = dialOnDevice(ctx, tunDevice_, DialOptions(), resolver_, m);
  if (!c) return c.error();
  if (!*c) return Error::New("conn is nil");
  return NewConn(std::move(c).value(), *this);
}

Error Masque::ResolveUDP(const Context& ctx, Metadata& m) {
  return resolveForDevice(ctx, m, prefer(), resolver_);
}

Result<constant::PacketConnPtr> Masque::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = run(ctx)) return e;
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto pc = tunDevice_->ListenPacket(ctx, net::AddrPort{m.DstIP.Unmap(), m.DstPort});
  if (!pc) return pc.error();
  if (!*pc) return Error::New("packetConn is nil");
  return NewPacketConn(std::move(pc).value(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Error Masque::Close() {
  // Cancelling before the device closes lets the pumps see an ended context, so the read and write
  // errors that follow are not logged as faults.
  runCancel_();
  if (tunDevice_) tunDevice_->Close();
  return {};
}

Result<ProxyAdapterPtr> ParseMasque(const platform::json::Map& mapping, const BasicOption& given) {
  MasqueOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewMasque(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
