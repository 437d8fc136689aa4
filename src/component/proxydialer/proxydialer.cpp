/*
 * Lets code that expects a plain dialer send its traffic through a proxy adapter. proxyDialer
 * turns the address into the adapter's metadata and opens a stream or a packet connection; a udp
 * dial binds the latter to one destination so that it can serve as a connection. byNameProxyDialer
 * looks its proxy up on each call and passes the call to a new proxyDialer, so it follows whatever
 * the tunnel lists at that moment.
 */
#include "component/proxydialer/proxydialer.h"

#include <fmt/format.h>

#include "common/net/bind.h"
#include "runtime/errorf.h"

namespace zantor::component::proxydialer {

namespace net = platform::net;
using constant::Context;
using constant::Error;
using constant::Metadata;
using constant::Result;

namespace {

class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(constant::ProxyAdapterPtr proxy, bool statistic)
      : proxy_(std::move(proxy)), statistic_(statistic) {}

  Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                   std::string_view address) override {
    Metadata m;
    m.Type = constant::Type::Inner;
    if (Error e = m.SetRemoteAddress(address)) return e;
    // A network name without "udp" in it counts as a stream, even an empty one; ListenPacket below
    // instead insists on the udp prefix.
    if (network.find("udp") == std::string_view::npos) {
      auto c = proxy_->DialContext(ctx, m);
      if (!c) return c.error();
      return net::ConnPtr(std::move(c).value());
    }
    auto pc = listenPacket(ctx, m);
    if (!pc) return pc.error();
    // A host name leaves DstIP unset, and it is resolved through the packet connection, so that
    // must be open first. If this fails, the connection is closed here because the caller never
    // receives it.
    if (!m.DstIP.IsValid()) {
      if (Error e = (*pc)->ResolveUDP(ctx, m)) {
        (*pc)->Close();
        return e;
      }
    }
    auto remote = m.UDPAddr();
    return net::ConnPtr(common::net::NewBindPacketConn(std::move(pc).value(), remote.value_or(net::Addr{})));
  }

  // The local address is ignored; the destination comes from rAddrPort alone.
  Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network, std::string_view,
                                          const net::AddrPort& rAddrPort) override {
    if (network.substr(0, 3) != "udp") {
      return runtime::Errorf("proxyDialer only support udp network, but got: {}", network);
    }
    Metadata m;
    m.Type = constant::Type::Inner;
    m.DstIP = rAddrPort.ip;
    m.DstPort = rAddrPort.port;
    auto pc = listenPacket(ctx, m);
    if (!pc) return pc.error();
    return net::PacketConnPtr(std::move(pc).value());
  }

 private:
  // Takes m by reference so that the caller's later steps also see it marked as UDP.
  Result<constant::PacketConnPtr> listenPacket(const Context& ctx, Metadata& m) {
    m.NetWork = constant::NetWork::UDP;
    return proxy_->ListenPacketContext(ctx, m);
  }

  constant::ProxyAdapterPtr proxy_;
  bool statistic_;  // traffic counting is not wired in this tool's fetch
};

class byNameProxyDialer final : public constant::Dialer {
 public:
  byNameProxyDialer(std::string name, constant::TunnelPtr tunnel)
      : name_(std::move(name)), tunnel_(std::move(tunnel)) {}

  Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                   std::string_view address) override {
    auto d = dialer();
    if (!d) return d.error();
    return (*d)->DialContext(ctx, network, address);
  }
  Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                          std::string_view address, const net::AddrPort& rAddrPort) override {
    auto d = dialer();
    if (!d) return d.error();
    return (*d)->ListenPacket(ctx, network, address, rAddrPort);
  }

 private:
  Result<constant::DialerPtr> dialer() const {
    // The cast gives null both for a null tunnel_ and for another kind of tunnel; the message
    // tells the two apart.
    auto t = std::dynamic_pointer_cast<Tunnel>(tunnel_);
    if (!t) {
      return runtime::Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: {}",
                             tunnel_ ? "constant.Tunnel" : "<nil>");
    }
    // The map is a local copy; New takes its own shared pointer from it before it goes away.
    auto proxies = t->Proxies();
    auto it = proxies.find(name_);
    if (it == proxies.end()) return runtime::Errorf("proxyName[{}] not found", name_);
    return New(it->second, true);
  }

  std::string name_;
  constant::TunnelPtr tunnel_;
};

}  // namespace

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

// Nothing is looked up yet, so a wrong name or tunnel shows only on the first dial.
constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel) {
  return std::make_shared<byNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

}  // namespace zantor::component::proxydialer
