// The Snell adapter's library half: versions 4 and 5 run over the Snell
// library's version 4 client, version 6 over its version 6 client, built
// once per adapter with the engine's dialer under it.
#include "adapter/outbound/snell.h"
#include "common/net/context.h"
#include "protocol/snell/snellv4/client.h"
#include "protocol/snell/snellv6/client.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace snell4 = protocol::snell::snellv4;
namespace snell6 = protocol::snell::snellv6;
namespace socksaddr = platform::socksaddr;

namespace {

// The client interface over one library client type.
template <class C>
class libraryClient final : public modernSnellClient {
 public:
  explicit libraryClient(std::shared_ptr<C> c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  // The library client takes over the connection here: the handle is moved on, so a caller that
  // must close it after a failure has to pass a copy, as modernStream and modernPacket do.
  Result<net::ConnPtr> DialConn(net::ConnPtr c, const socksaddr::Destination& d) override { return c_->DialConn(std::move(c), d); }
  Result<net::ConnPtr> DialContext(const Context& ctx, const socksaddr::Destination& d) override {
    return c_->DialContext(ctx, d);
  }
  Result<net::PacketConnPtr> DialPacketConn(net::ConnPtr c) override { return c_->DialPacketConn(std::move(c)); }

 private:
  std::shared_ptr<C> c_;
};

// The library's dialer over the engine's: the destination as host-and-port
// text (an IPv6 literal in brackets).
snell4::Dialer snellModernDialer(constant::DialerPtr dialer) {
  // The lambda owns its own reference to the engine's dialer, so the library client can dial long
  // after this function has returned. The context and network name pass through unchanged.
  return [dialer = std::move(dialer)](const Context& ctx, std::string_view network,
                                      const socksaddr::Destination& d) -> Result<net::ConnPtr> {
    std::string host = d.IsFqdn() ? d.fqdn : d.ip.String();
    return dialer->DialContext(ctx, network, net::JoinHostPort(host, std::to_string(d.port)));
  };
}

}  // namespace

socksaddr::Destination snellDestination(std::string_view text, uint16_t port) {
  if (auto ip = net::IP::Parse(text)) return socksaddr::Destination{*ip, {}, port};
  return socksaddr::Destination::FromFqdn(std::string(text), port);
}

// Builds the client for versions up to 5 and hands higher ones to initV6. modernClient_ is
// assigned last, so a bad obfs mode or a refused client leaves it untouched.
Error Snell::initModern() {
  if (version_ > 5) return initV6();
  auto mode = protocol::snell::ParseObfsMode(obfsOption_.Mode);
  if (!mode) return mode.error();
  snell4::ClientOptions o;
  o.psk = psk_;
  o.reuse = reuse_;
  o.obfs = protocol::snell::ObfsConfig{*mode, obfsOption_.Host, ""};
  o.dialer = snellModernDialer(dialer_);
  o.server = snellDestination(option_.Server, uint16_t(option_.Port));
  auto c = snell4::Client::New(std::move(o));
  if (!c) return c.error();
  modernClient_ = std::make_shared<libraryClient<snell4::Client>>(std::move(c).value());
  return {};
}

// Version 6 in modes default and unshaped only: mode unsafe-raw would send
// the request and every byte in clear, so no configuration reaches it.
Error Snell::initV6() {
  const std::string& m = option_.Mode;
  if (!m.empty() && m != "default" && m != "unshaped") return Error::New("snell v6 mode must be default or unshaped");
  // Both bounds are inclusive and count bytes, not characters: 12 and 255 pass, 11 and 256 are
  // refused.
  if (psk_.size() < 12 || psk_.size() > 255) return Error::New("snell v6 PSK must contain 12 to 255 bytes");
  if (!obfsOption_.Mode.empty() || !option_.ObfsOpts.empty()) return Error::New("snell v6 does not support legacy obfs");
  auto mode = snell6::ParseMode(m);
  if (!mode) return mode.error();
  snell6::ClientOptions o;
  o.psk = psk_;
  o.mode = *mode;
  o.reuse = reuse_;
  o.dialer = snellModernDialer(dialer_);
  o.server = snellDestination(option_.Server, uint16_t(option_.Port));
  auto c = snell6::Client::New(std::move(o));
  if (!c) return c.error();
  modernClient_ = std::make_shared<libraryClient<snell6::Client>>(std::move(c).value());
  return {};
}

// Runs the Snell request over a connection the caller already has, for stream traffic; UDP
// metadata is turned away before the connection is touched.
Result<net::ConnPtr> Snell::modernStream(const Context& ctx, net::ConnPtr c, const Metadata& m) {
  if (m.NetWork == constant::NetWork::UDP) return ErrNoSupport;
  auto done = common::net::SetupContextForConn(ctx, c);
  auto r = modernClient_->DialConn(c, snellDestination(m.String(), m.DstPort));
  Error err = r ? Error{} : r.error();
  // done receives err by address and may change it, so err is tested after this call. If it is set
  // then, the error is returned even when r held a connection.
  done(&err);
  if (err) return err;
  return r;
}

// Unlike modernStream, this gets no connection: the client opens one itself through the dialer it
// was given at construction.
Result<constant::ConnPtr> Snell::modernDial(const Context& ctx, Metadata& m) {
  auto c = modernClient_->DialContext(ctx, snellDestination(m.String(), m.DstPort));
  if (!c) return c.error();
  return NewConn(std::move(c).value(), *this);
}

// Datagrams travel over a stream connection to the server, dialled here. The UDP switch and the
// address resolution come first, so a refused request opens nothing.
Result<constant::PacketConnPtr> Snell::modernPacket(const Context& ctx, Metadata& m) {
  if (!udp_) return ErrNoSupport;
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto tcp = dialer_->DialContext(ctx, "tcp", addr_);
  if (!tcp) return tcp.error();
  // The handle is copied rather than moved, which leaves one here to close if the client refuses.
  auto pc = modernClient_->DialPacketConn(*tcp);
  if (!pc) {
    (*tcp)->Close();
    return pc.error();
  }
  // The packet connection receives a shared pointer to the adapter, so the adapter must itself be
  // owned by a shared_ptr for shared_from_this to work.
  return NewPacketConn(std::move(pc).value(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

}  // namespace zantor::adapter::outbound
