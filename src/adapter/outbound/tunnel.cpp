/*
 * Serves adapters whose traffic ends in a userspace IP stack device. A dial goes straight to the
 * device when the destination has an IP and no tunnel resolver is given; otherwise it runs through
 * the engine dialer, which resolves the name and comes back to the device for the connection. The
 * tunnel's resolver closes a loop: its name servers dial through the same adapter by way of a weak
 * reference, so those dials fail with ErrClosed once the adapter is gone.
 */
#include "adapter/outbound/tunnel.h"

#include "component/dialer/view.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "platform/wireguard/allowedips.h"
#include "protocol/wireguard/stack_device.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace dialer = component::dialer;

namespace {

// The tunnel's name servers are reached through the adapter itself; this
// holds it weakly, so the adapter and its resolver do not keep each other
// alive.
class TunnelRef final : public ProxyAdapter {
 public:
  TunnelRef(std::weak_ptr<ProxyAdapter> a, constant::AdapterType type) : a_(std::move(a)), type_(type) {}
  // The temporary from the first lock() lives to the end of the expression, so the adapter cannot
  // go away before the second lock().
  std::string Addr() const override { return lock() ? lock()->Addr() : ""; }
  Error Close() override { return {}; }
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override {
    // The local shared pointer keeps the adapter alive for the whole dial, even if its owner drops
    // it meanwhile.
    auto a = lock();
    if (!a) return runtime::ErrClosed;
    return a->DialContext(ctx, m);
  }
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override {
    auto a = lock();
    if (!a) return runtime::ErrClosed;
    return a->ListenPacketContext(ctx, m);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return lock() ? lock()->Name() : ""; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  std::shared_ptr<constant::Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  std::vector<dialer::Option> DialOptions() const override { return {}; }
  Error ResolveUDP(const Context& ctx, Metadata& m) override {
    auto a = lock();
    if (!a) return runtime::ErrClosed;
    return a->ResolveUDP(ctx, m);
  }

 private:
  std::shared_ptr<ProxyAdapter> lock() const { return a_.lock(); }
  std::weak_ptr<ProxyAdapter> a_;
  constant::AdapterType type_;
};

}  // namespace

Result<std::pair<net::IP, int>> ParseLocalPrefix(std::string text, const char* defaultBits) {
  if (text.find('/') == std::string::npos) text += defaultBits;
  auto p = platform::wireguard::ParsePrefix(text);
  auto slash = text.find('/');
  auto ip = net::IP::Parse(std::string_view(text).substr(0, slash));
  if (!p || !ip) return runtime::Errorf("netip.ParsePrefix(\"{}\"): invalid prefix", text);
  return std::pair{*ip, p->bits};
}

Result<net::ConnPtr> dialOnDevice(const Context& ctx, const std::shared_ptr<protocol::wireguard::Device>& dev,
                                  std::vector<dialer::Option> opts, const component::resolver::ResolverPtr& resolver,
                                  const Metadata& m) {
  if (!m.DstIP.IsValid() || resolver) {
    opts.push_back(dialer::WithResolver(resolver ? resolver : component::resolver::DefaultResolver()));
    // The lambda holds its own shared pointer, so the device lives as long as the lambda does. The
    // address must be an IP and port by now; anything else is an error.
    opts.push_back(dialer::WithNetDialer(std::make_shared<dialer::NetDialerFunc>(
        [dev](const Context& c2, std::string_view network, std::string_view address) -> Result<net::ConnPtr> {
          auto ap = net::AddrPort::Parse(address);
          if (!ap) return runtime::Errorf("invalid address: {}", address);
          return dev->DialContext(c2, network, *ap);
        })));
    return dialer::NewDialer(opts).DialContext(ctx, "tcp", m.RemoteAddress());
  }
  return dev->DialContext(ctx, "tcp", net::AddrPort{m.DstIP.Unmap(), m.DstPort});
}

Error resolveForDevice(const Context& ctx, Metadata& m, constant::DNSPrefer prefer,
                       const component::resolver::ResolverPtr& resolver) {
  // With a tunnel resolver and a host name, an IP already in m is replaced. An empty host returns
  // success without touching DstIP, so an invalid address stays invalid and success alone does not
  // prove there is one.
  if ((!m.DstIP.IsValid() || resolver) && !m.Host.empty()) {
    auto ip = ResolveIPWithPrefer(ctx, m.Host, prefer, resolver ? resolver : component::resolver::DefaultResolver());
    if (!ip) return Error::Wrap(ip.error(), "can't resolve ip");
    m.DstIP = *ip;
  }
  return {};
}

Result<component::resolver::ResolverPtr> newTunnelResolver(const std::vector<std::string>& texts,
                                                           const std::weak_ptr<ProxyAdapter>& self,
                                                           constant::AdapterType type, bool ipv6) {
  auto servers = dns::ParseNameServers(texts);
  if (!servers) return servers.error();
  // One weak reference is shared by the parsed servers. The type is passed on its own so that
  // Type() answers without locking the adapter.
  auto ref = std::make_shared<TunnelRef>(self, type);
  for (auto& ns : *servers) ns.ProxyAdapter = ref;
  dns::Config cfg;
  cfg.Main = std::move(servers).value();
  cfg.IPv6 = ipv6;
  return component::resolver::ResolverPtr(dns::NewResolver(cfg).Main);
}

}  // namespace zantor::adapter::outbound
