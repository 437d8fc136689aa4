/*
 * Carries streams and datagrams through a SOCKS5 server. Both paths dial the server over TCP, wrap
 * the connection in TLS if configured, and run the client handshake with a command; a stream then
 * uses that same connection for its data. For datagrams the handshake yields a relay address, a
 * separate UDP socket talks to it, and the TCP connection stays open as the control channel. That
 * socket and control connection are shared between the packet connection and a background task,
 * and the end of either side closes both.
 */
#include "adapter/outbound/socks5.h"

#include <mutex>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/net/context.h"
#include "platform/bufio/forward.h"
#include "runtime/task.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace socks5 = transport::socks5;

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& o) {
  // No ALPN and no ClientHello preset: plain TLS to the server's name.
  component::tls::TLSConfig tls = o.TLSOpts.StreamConfig(o.Server, {});
  std::shared_ptr<platform::tls::Config> tlsConfig;
  // The standard configuration is built once, so bad TLS settings fail the construction and not a
  // later dial. With TLS off they are not converted and the pointer stays null.
  if (o.TLS) {
    auto cfg = tls.ToStdConfig();
    if (!cfg) return cfg.error();
    tlsConfig = *cfg;
  }
  BaseSettings s = o.Basic.Settings(o.Name, net::JoinHostPort(o.Server, std::to_string(o.Port)),
                                    constant::AdapterType::Socks5, o.UDP);
  return std::make_shared<Socks5>(s, o, std::move(tls), std::move(tlsConfig));
}

// The parameter is moved into option_ first, and user_, pass_, tls_ and skipCertVerify_ then read
// the member, not the emptied parameter. This relies on option_ being declared before them in the
// class.
Socks5::Socks5(const BaseSettings& s, Socks5Option option, component::tls::TLSConfig tls,
               std::shared_ptr<platform::tls::Config> tlsConfig)
    : Base(s),
      option_(std::move(option)),
      user_(option_.UserName),
      pass_(option_.Password),
      tls_(option_.TLS),
      skipCertVerify_(option_.TLSOpts.SkipCertVerify),
      tlsSettings_(std::move(tls)),
      tlsConfig_(std::move(tlsConfig)) {}

// Hands the connection back unchanged when TLS is off. Otherwise tlsConfig_ must be non-null,
// which NewSocks5 ensures by building it from the same option. A failure leaves c open, so the
// callers close it.
Result<net::ConnPtr> Socks5::wrapTLS(const Context& ctx, net::ConnPtr c) {
  if (!tls_) return c;
  auto tc = component::tls::StreamTLSConn(ctx, c, tlsSettings_, *tlsConfig_);
  if (!tc) return runtime::Wrapf(tc.error(), "{} connect error", addr_);
  return tc;
}

// Returns the address in the server's reply: CONNECT ignores it, UDP ASSOCIATE uses it as the
// relay. The context governs the exchange until done runs, and err is tested after that because
// done may change it.
Result<socks5::Addr> Socks5::clientHandshakeContext(const Context& ctx, const net::ConnPtr& c,
                                                    const socks5::Addr& addr, uint8_t command,
                                                    const socks5::SocksCredentials* user) {
  auto done = common::net::SetupContextForConn(ctx, c);
  auto r = socks5::ClientHandshake(*c, addr, command, user);
  Error err = r ? Error() : r.error();
  done(&err);
  if (err) return err;
  return r;
}

Result<net::ConnPtr> Socks5::StreamConnContext(const Context& ctx, net::ConnPtr c, const Metadata& m) {
  // Refused before anything reaches the server.
  auto addr = serializesSocksAddr(m);
  if (!addr) return addr.error();
  auto tc = wrapTLS(ctx, std::move(c));
  if (!tc) return tc;
  socks5::SocksCredentials creds{user_, pass_};
  // The user name alone decides whether credentials are offered: with an empty name the pointer is
  // null and a configured password is not used.
  auto r = clientHandshakeContext(ctx, *tc, *addr, socks5::CmdConnect, user_.empty() ? nullptr : &creds);
  if (!r) {
    (*tc)->Close();
    return r.error();
  }
  return tc;
}

Result<constant::ConnPtr> Socks5::DialContext(const Context& ctx, Metadata& m) {
  auto c = dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) return runtime::Wrapf(c.error(), "{} connect error", addr_);
  // The connection is copied in, because StreamConnContext leaves it open when the address is
  // refused or TLS fails; this handle closes it then.
  auto s = StreamConnContext(ctx, *c, m);
  if (!s) {
    (*c)->Close();
    return s.error();
  }
  return NewConn(std::move(s).value(), *this);
}

namespace {

// Datagrams through the relay. Only datagrams from the relay's own address
// are taken: anyone who can reach the local socket could otherwise inject
// answers.
class socksPacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  socksPacketConn(net::PacketConnPtr pc, net::AddrPort rAddr, net::ConnPtr tcpConn)
      : ForwardingPacketConn(std::move(pc)), rAddr_(rAddr), tcpConn_(std::move(tcpConn)) {}

  // Puts the destination in a SOCKS header and sends the result to the relay, whatever addr is.
  // The count returned is the caller's payload: 100 bytes to an IPv4 target leave as 110, with a
  // 10-byte header, and 100 is reported.
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    auto pkt = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(addr), p);
    if (!pkt) return {0, pkt.error()};
    auto w = inner_->WriteTo(*pkt, net::Addr::Udp(rAddr_));
    if (w.err) return {0, w.err};
    return {p.size(), {}};
  }

  // Reads into the caller's buffer and strips the header in place, so p needs room for header and
  // payload together.
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    for (;;) {
      auto r = inner_->ReadFrom(p);
      if (r.err) return r;
      if (!r.addr.IsIP() || r.addr.addrPort.ip.Unmap() != rAddr_.ip.Unmap() ||
          r.addr.addrPort.port != rAddr_.port) {
        continue;
      }
      auto d = socks5::DecodeUDPPacket(p.first(r.n));
      if (!d) return {0, {}, d.error()};
      auto src = socks5::UDPAddr(d->addr);
      if (!src) return {0, {}, Error::New("parse udp addr error")};
      size_t n = d->payload.size();
      // The payload can overlap the start of p, which memmove allows and memcpy does not.
      std::memmove(p.data(), d->payload.data(), n);
      return {n, net::Addr::Udp(*src), {}};
    }
  }

  // The socket first: the task that watches the control connection closes
  // the socket too once that connection ends, and the caller's first Close
  // must not see that second close's error.
  Error Close() override {
    Error e = inner_->Close();
    tcpConn_->Close();
    return e;
  }

 private:
  net::AddrPort rAddr_;
  net::ConnPtr tcpConn_;
};

}  // namespace

Result<constant::PacketConnPtr> Socks5::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto c = dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) return runtime::Wrapf(c.error(), "{} connect error", addr_);
  auto tc = wrapTLS(ctx, *c);
  if (!tc) {
    (*c)->Close();
    return tc.error();
  }
  // From here on failures go through fail, which closes the outermost layer: the TLS connection,
  // or the plain one when TLS is off.
  net::ConnPtr ctl = *tc;
  auto fail = [&](Error e) -> Result<constant::PacketConnPtr> {
    ctl->Close();
    return e;
  };
  socks5::SocksCredentials creds{user_, pass_};
  auto bound = clientHandshakeContext(ctx, ctl, socks5::Addr{socks5::AtypIPv4, 0, 0, 0, 0, 0, 0},
                                      socks5::CmdUDPAssociate, user_.empty() ? nullptr : &creds);
  if (!bound) return fail(runtime::Wrapf(bound.error(), "client hanshake error"));
  auto relay = socks5::UDPAddr(*bound);
  if (!relay) return fail(Error::New("invalid UDP bind address"));
  if (relay->ip.IsUnspecified()) {
    auto server = resolveUDPAddr(ctx, "udp", addr_, constant::DNSPrefer::IPv4Prefer);
    if (!server) return fail(server.error());
    relay->ip = server->ip;
  }
  auto pc = dialer_->ListenPacket(ctx, "udp", "", *relay);
  if (!pc) return fail(pc.error());
  net::PacketConnPtr sock = *pc;
  // The association lives as long as the control connection: drain it, and
  // when the server ends it, end the association too.
  Error started = runtime::Go([ctl, sock] {
    uint8_t buf[512];
    // Whatever arrives is discarded; the loop waits for the read error that marks the end,
    // including the one caused when the packet connection closes ctl.
    while (!ctl->Read(buf).err) {
    }
    ctl->Close();
    sock->Close();
  });
  // Without the task nobody else would close the socket, so it is closed here and fail closes the
  // control connection.
  if (started) {
    sock->Close();
    return fail(started);
  }
  return NewPacketConn(std::make_shared<socksPacketConn>(sock, *relay, ctl),
                       std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<ProxyAdapterPtr> ParseSocks5(const platform::json::Map& mapping, const BasicOption& given) {
  Socks5Option o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewSocks5(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
