/*
 * Checks a Snell configuration, builds the adapter and opens its connections. NewSnell settles the
 * effective version once, and the methods rely on it afterwards. For versions above 3 they hand
 * the call to the library client. For the others they dial the server, stack the stream layers and
 * write the request header. Version 2 takes connections from a pool that has already stacked the
 * layers, so only the header remains to be written for each request.
 */
#include "adapter/outbound/snell.h"

#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/net/context.h"
#include "runtime/errorf.h"
#include "transport/simple_obfs/obfs.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace snell = transport::snell;

namespace {

// What the stream layers of a version 1 to 3 connection are made of.
struct streamSettings {
  std::vector<uint8_t> psk;
  int version = 1;
  std::string port;  // of the adapter's address, for the HTTP obfuscation's Host header
  simpleObfsOption obfs;
};

// Obfuscation (when configured), then the AEAD stream with the version's
// cipher, then the Snell connection that reads the reply.
std::shared_ptr<snell::Snell> snellStreamConn(net::ConnPtr c, const streamSettings& s) {
  // Any other mode adds no layer here; NewSnell lets only the empty mode, http and tls through.
  if (s.obfs.Mode == "tls") {
    c = std::make_shared<transport::simple_obfs::TLSObfs>(std::move(c), s.obfs.Host);
  } else if (s.obfs.Mode == "http") {
    c = std::make_shared<transport::simple_obfs::HTTPObfs>(std::move(c), s.obfs.Host, s.port);
  }
  // A version above 3 would take the engine's version 4 framing here; the
  // adapter sends those versions to the library's client instead.
  return snell::NewStreamConn(std::move(c), s.psk, s.version);
}

// The result holds copies, so the pool's dial function can keep it without referring to the
// adapter.
streamSettings settingsOf(const std::vector<uint8_t>& psk, int version, int port, const simpleObfsOption& obfs) {
  return streamSettings{psk, version, std::to_string(port), obfs};
}

}  // namespace

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& o) {
  // A map that went through DecodeOption has had its server and port checked already. The test is
  // repeated because callers can also pass an option they filled in themselves.
  if (o.Server.empty() || o.Port < 1 || o.Port > 65535 || o.Psk.empty())
    return Error::New("snell requires a server, a valid port and a nonempty PSK");
  // On the version as configured: version 0 runs version 1, which has no modes.
  if (o.Version != 6 && !o.Mode.empty() && o.Mode != "default")
    return Error::New("snell mode is only available in version 6");
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));

  simpleObfsOption obfs;
  // The default host is set before decoding, so it remains when obfs-opts leaves the host out.
  obfs.Host = std::string(kDefaultObfsHost);
  platform::json::Map obfsMap(o.ObfsOpts.begin(), o.ObfsOpts.end());
  if (Error e = common::structure::NewDecoder(common::structure::ObfsSettings()).Decode(obfsMap, &obfs))
    return runtime::Wrapf(e, "snell {} initialize obfs error", addr);
  if (obfs.Mode != "" && obfs.Mode != "http" && obfs.Mode != "tls")
    return runtime::Errorf("snell {} obfs mode error: {}", addr, obfs.Mode);
  // The HTTP disguise of every version names the host in its Host header.
  if (obfs.Mode == "http") {
    if (Error e = transport::simple_obfs::CheckHTTPHost(obfs.Host))
      return runtime::Wrapf(e, "snell {} initialize obfs error", addr);
  }

  // Version 0 becomes 1 and 5 becomes 4; the rest stay as given. Reuse is always on for version 2,
  // follows the option above 3, and is off for 1 and 3 even if the option asks for it.
  int version = o.Version == 0 ? 1 : o.Version == 5 ? 4 : o.Version;
  bool reuse = version == 2 || (version > 3 && o.Reuse);
  // The text names the effective version, so a map with udp and no version is told about version
  // 1.
  if ((version == 1 || version == 2) && o.UDP) return runtime::Errorf("snell version {} not support UDP", version);
  if (version != 1 && version != 2 && version != 3 && version != 4 && version != 6)
    return runtime::Errorf("snell version error: {}", version);

  BaseSettings s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Snell, o.UDP);
  auto a = std::make_shared<Snell>(s, o, std::move(obfs), version, reuse);
  // This step can fail, and a constructor cannot return an Error, so it runs on the finished
  // object.
  if (version > 3) {
    if (Error e = a->initModern()) return e;
  }
  return a;
}

Error Snell::Close() {
  if (modernClient_) return modernClient_->Close();
  return {};
}

// psk_ is read from option_, not from the parameter, which has been moved from by then. This works
// because option_ is declared before psk_ in the class; keep that order.
Snell::Snell(const BaseSettings& s, SnellOption option, simpleObfsOption obfs, int version, bool reuse)
    : Base(s),
      option_(std::move(option)),
      psk_(option_.Psk.begin(), option_.Psk.end()),
      obfsOption_(std::move(obfs)),
      version_(version),
      reuse_(reuse) {
  if (version_ == snell::Version2) {
    // The dial function captures copies and not this, so the pool holds no reference back to the
    // adapter. It writes no header, because the destination is known only when a request takes the
    // connection.
    pool_ = std::make_shared<snell::Pool>(
        [dialer = dialer_, addr = addr_, settings = settingsOf(psk_, version_, option_.Port, obfsOption_)](
            const Context& ctx) -> Result<std::shared_ptr<snell::Snell>> {
          auto c = dialer->DialContext(ctx, "tcp", addr);
          if (!c) return c.error();
          return snellStreamConn(std::move(c).value(), settings);
        });
  }
}

Error Snell::writeHeaderContext(const Context& ctx, const net::ConnPtr& c, const Metadata& m) const {
  auto done = common::net::SetupContextForConn(ctx, c);
  // The UDP header is given no destination, unlike the connect header, which takes host, port and
  // the reuse flag.
  Error err = m.NetWork == constant::NetWork::UDP
                  ? snell::WriteUDPHeader(*c, version_)
                  : snell::WriteHeaderWithReuse(*c, m.String(), m.DstPort, version_, reuse_);
  // done must run after the write, and it gets the error by address, so it can change what is
  // returned.
  done(&err);
  return err;
}

// On a failed header the server connection is not closed here. DialContext and ListenPacketContext
// keep their own pointer to it and close it.
Result<std::shared_ptr<snell::Snell>> Snell::snellConn(const Context& ctx, net::ConnPtr c, const Metadata& m) const {
  auto s = snellStreamConn(std::move(c), settingsOf(psk_, version_, option_.Port, obfsOption_));
  if (Error e = writeHeaderContext(ctx, s, m)) return e;
  return s;
}

Result<net::ConnPtr> Snell::StreamConnContext(const Context& ctx, net::ConnPtr c, const Metadata& m) {
  if (modernClient_) return modernStream(ctx, std::move(c), m);
  auto s = snellConn(ctx, std::move(c), m);
  if (!s) return s.error();
  return net::ConnPtr(std::move(s).value());
}

Result<constant::ConnPtr> Snell::DialContext(const Context& ctx, Metadata& m) {
  if (modernClient_) return modernDial(ctx, m);
  if (pool_) {
    auto pc = pool_->GetContext(ctx);
    if (!pc) return pc.error();
    net::ConnPtr c = std::move(pc).value();
    if (Error e = writeHeaderContext(ctx, c, m)) {
      c->Close();  // back to the pool if it can still end its request cleanly
      return e;
    }
    return NewConn(std::move(c), *this);
  }
  auto tcp = dialer_->DialContext(ctx, "tcp", addr_);
  if (!tcp) return runtime::Wrapf(tcp.error(), "{} connect error", addr_);
  // The pointer is copied, not moved, so that the connection can still be closed if the layers or
  // the header fail.
  auto s = StreamConnContext(ctx, *tcp, m);
  if (!s) {
    (*tcp)->Close();
    return s.error();
  }
  return NewConn(std::move(s).value(), *this);
}

Result<constant::PacketConnPtr> Snell::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (modernClient_) return modernPacket(ctx, m);
  // Checked before anything is dialed. NewSnell refuses UDP for versions 1 and 2, so only version
  // 3 gets past this line.
  if (!udp_) return ErrNoSupport;
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto tcp = dialer_->DialContext(ctx, "tcp", addr_);
  if (!tcp) return tcp.error();
  auto s = snellConn(ctx, *tcp, m);
  if (!s) {
    (*tcp)->Close();
    return s.error();
  }
  auto pc = std::make_shared<snell::packetConn>(std::move(s).value());
  return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<ProxyAdapterPtr> ParseSnell(const platform::json::Map& mapping, const BasicOption& given) {
  SnellOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewSnell(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
