/*
 * Checks the common server, port and IP-version settings of outbound adapters, and builds the
 * state and connection wrappers those adapters share. Settings are checked while a proxy map is
 * decoded; a Base is then built from them, and it turns its fields into dial options and passes
 * those to the factory that makes its dialer. Connections an adapter opens are wrapped here so
 * that they record the adapters they went through, can name their destination and can hold
 * references. The auto-closing adapter uses that last ability: a connection dialled through it
 * keeps it alive, and its destructor closes the inner adapter.
 */
#include "adapter/outbound/base.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/net/addr.h"
#include "common/net/deadline.h"
#include "common/net/packet/packet.h"
#include "common/net/refconn.h"
#include "component/proxydialer/proxydialer.h"
#include "log/log.h"
#include "platform/bufio/forward.h"
#include "platform/idna/idna.h"
#include "platform/json/writer.h"
#include "platform/socksaddr/socksaddr.h"

namespace zantor::adapter::outbound {

namespace dialer = component::dialer;
namespace net = platform::net;

// The extern declaration in the header gives this const external linkage; without it a const at
// namespace scope would be private to this source.
const Error ErrNoSupport = Error::New("no support");

// Only members listed here can be set from a map. A new common key needs an entry here and, if the
// Base is to see it, a copy in LocalSettings or Settings.
common::structure::FieldList<BasicOption> BasicOption::Fields() {
  using common::structure::Field;
  return common::structure::FieldList<BasicOption>{
      Field("tfo,omitempty", &BasicOption::TFO),
      Field("mptcp,omitempty", &BasicOption::MPTCP),
      Field("interface-name,omitempty", &BasicOption::Interface),
      Field("routing-mark,omitempty", &BasicOption::RoutingMark),
      Field("ip-version,omitempty", &BasicOption::IPVersion),
      Field("dialer-proxy,omitempty", &BasicOption::DialerProxy),
  };
}

// Only IPv6Only is refused; IPv6Prefer passes, since it can still fall back to IPv4. The
// engineDialer test mirrors the order of choice in NewDialer, so a change to one must be made in
// the other.
Error CheckIPVersion(const BasicOption& o) {
  bool engineDialer = !o.DialerForAPI && o.DialerProxy.empty();
  if (o.IPVersion == constant::DNSPrefer::IPv6Only && engineDialer && component::resolver::DisableIPv6()) {
    return Error::New("'ip-version' is ipv6, and IPv6 is off");
  }
  return {};
}

// PortField picks between this function and CheckPortOrUnset in one conditional expression, so the
// two must keep the same signature.
Error CheckPort(const std::string& path, const int64_t& port) {
  if (port < 1 || port > 65535) return runtime::Errorf("'{}' is not a port from 1 to 65535: {}", path, port);
  return {};
}

// Only 0 is let through early: -1 still reaches CheckPort and is refused.
Error CheckPortOrUnset(const std::string& path, const int64_t& port) {
  if (port == 0) return {};
  return CheckPort(path, port);
}

namespace {

bool IsASCII(std::string_view s) {
  // The cast matters where char is signed: the byte 0xC3 would be -61 there, compare below 0x80
  // and pass as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool IsServerHost(std::string_view host) {
  if (net::IP::Parse(host)) return true;
  // A lone dot names the DNS root and not a host, so it is ruled out separately from the syntax
  // check.
  if (platform::socksaddr::IsDomainName(host) && host != ".") return true;
  // Other than ASCII: judged by its IDNA form. ASCII names are not passed
  // through the conversion, whose STD3 rules would refuse the '_' that
  // real server names carry.
  if (IsASCII(host)) return false;
  // The dot is tested again on the converted text, because UTS #46 maps other full stops, such as
  // the ideographic one, to '.'.
  auto ascii = platform::idna::ToASCII(host);
  return ascii && platform::socksaddr::IsDomainName(*ascii) && *ascii != ".";
}

void ServerASCII(std::string& server) {
  if (IsASCII(server)) return;
  // The check passed it, so the conversion succeeds; were it to fail, the
  // name stays as written and fails at its look-up.
  if (auto ascii = platform::idna::ToASCII(server)) server = std::move(*ascii);
}

Error CheckServer(const std::string& path, const std::string& server) {
  // The empty text has to be caught before the call below, which accepts it as "not given".
  if (server.empty()) return runtime::Errorf("'{}' is empty", path);
  return CheckServerOrUnset(path, server);
}

Error CheckServerOrUnset(const std::string& path, const std::string& server) {
  if (server.empty()) return {};
  // Literals are settled before the host-name test, because IsServerHost accepts an IP address of
  // either family and would let an IPv6 one through while IPv6 is off.
  if (auto ip = net::IP::Parse(server)) {
    if (ip->Is6() && !ip->Is4In6() && component::resolver::DisableIPv6()) {
      return runtime::Errorf("'{}' is an IPv6 address, and IPv6 is off: {}", path, server);
    }
    return {};
  }
  if (!IsServerHost(server)) {
    return runtime::Errorf("'{}' is neither an IP address nor a host name: {}", path, server);
  }
  return {};
}

Base::Base(const BaseSettings& s)
    : name_(s.Name),
      addr_(s.Addr),
      tp_(s.Type),
      pdName_(s.ProviderName),
      dialerProxy_(s.DialerProxy),
      udp_(s.UDP),
      xudp_(s.XUDP),
      tfo_(s.TFO),
      mpTcp_(s.MPTCP),
      iface_(s.Interface),
      rmark_(s.RoutingMark),
      prefer_(s.Prefer) {
  // The dialer is made in the body, after the member initializers have run, because dialOptions
  // reads iface_, rmark_, prefer_, tfo_ and mpTcp_. If no UUID can be generated, id_ keeps its
  // default value and construction goes on.
  auto id = common::utils::NewUUIDV4();
  if (id) id_ = *id;
  if (s.NewDialer) dialer_ = s.NewDialer(dialOptions());
}

// The id is drawn at random for each Base, so an adapter rebuilt from the same settings reports a
// different one.
Result<std::string> Base::MarshalJSON() const {
  platform::json::Writer w;
  w.BeginObject().Key("id").String(id_.String()).Key("type").String(constant::String(tp_)).EndObject();
  return std::move(w).Finish();
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mpTcp_;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  info.ProviderName = pdName_;
  // Reported as a name only; the dialer that goes through that proxy was already chosen when the
  // Base was built.
  info.DialerProxy = dialerProxy_;
  return info;
}

std::vector<dialer::Option> Base::DialOptions() const {
  return dialOptions();
}

// Not virtual: the constructor makes the dialer from the Base's own options.
std::vector<dialer::Option> Base::dialOptions() const {
  std::vector<dialer::Option> opts;
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  // A mark of 0 means none is set, so no option is added for it.
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  // The flag of WithOnlySingleStack selects the family: true for IPv4, false for IPv6. DualStack
  // adds no option and leaves the choice to the dialer.
  switch (prefer_) {
    case constant::DNSPrefer::IPv4Only:
      opts.push_back(dialer::WithOnlySingleStack(true));
      break;
    case constant::DNSPrefer::IPv6Only:
      opts.push_back(dialer::WithOnlySingleStack(false));
      break;
    case constant::DNSPrefer::IPv4Prefer:
      opts.push_back(dialer::WithPreferIPv4());
      break;
    case constant::DNSPrefer::IPv6Prefer:
      opts.push_back(dialer::WithPreferIPv6());
      break;
    default:
      break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

Result<constant::IP> ResolveIPWithPrefer(const Context& ctx, const std::string& host,
                                         constant::DNSPrefer prefer,
                                         const component::resolver::ResolverPtr& r) {
  namespace resolver = component::resolver;
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only:
      return resolver::ResolveIPv4WithResolver(ctx, host, r);
    case constant::DNSPrefer::IPv6Only:
      return resolver::ResolveIPv6WithResolver(ctx, host, r);
    case constant::DNSPrefer::IPv6Prefer:
      return resolver::ResolveIPPrefer6WithResolver(ctx, host, r);
    // IPv4Prefer lands here together with DualStack: it has no look-up of its own, although
    // dialOptions does treat the two differently.
    default:
      return resolver::ResolveIPWithResolver(ctx, host, r);
  }
}

Error Base::ResolveUDP(const Context& ctx, Metadata& metadata) {
  // An address already present is kept, so repeated calls do no second look-up. When the look-up
  // fails, metadata is left unchanged.
  if (metadata.DstIP.IsValid()) return {};
  auto ip = ResolveIPWithPrefer(ctx, metadata.Host, prefer_, component::resolver::DefaultResolver());
  if (!ip) return Error::Wrap(ip.error(), "can't resolve ip");
  metadata.DstIP = *ip;
  return {};
}

namespace {

// The engine dialer as a constant::Dialer.
class EngineDialer final : public constant::Dialer {
 public:
  explicit EngineDialer(dialer::Dialer d) : d_(std::move(d)) {}
  Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                   std::string_view address) override {
    return d_.DialContext(ctx, network, address);
  }
  Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                          std::string_view address, const net::AddrPort& rAddrPort) override {
    return d_.ListenPacket(ctx, network, address, rAddrPort);
  }

 private:
  dialer::Dialer d_;
};

}  // namespace

// The options reach only the engine dialer. A dialer given by the program is returned as it is,
// and the by-name proxy dialer gets just the name and the tunnel.
constant::DialerPtr BasicOption::NewDialer(std::vector<dialer::Option> options) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return component::proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return std::make_shared<EngineDialer>(dialer::NewDialer(options));
}

// ---- connection wrappers ----

namespace {

std::string HostOf(const std::string& hostport) {
  auto hp = net::SplitHostPort(hostport);
  return hp ? hp->first : std::string();
}

class conn final : public platform::bufio::ForwardingConn<constant::Conn, platform::bufio::ExtendedConn>,
                   public AddRefer {
 public:
  conn(platform::bufio::ExtendedConnPtr inner, std::string adapterAddr)
      : ForwardingConn(std::move(inner)), adapterAddr_(std::move(adapterAddr)) {}

  // inner_ is read at call time, so after AddRef buffer reads and writes go through the
  // reference-holding layer too.
  Error ReadBuffer(platform::buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return inner_->WriteBuffer(b); }

  // Both chains grow together, so entry i of each belongs to the same adapter. An adapter without
  // a provider adds an empty string and keeps them aligned.
  void AppendToChains(const constant::ProxyAdapter& a) override {
    chain_.push_back(a.Name());
    pdChain_.push_back(a.ProxyInfo().ProviderName);
  }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return pdChain_; }

  // Prefers what the connection itself reports, a host name before an IP. If that yields neither,
  // the answer is the host part of the adapter's server address.
  std::string RemoteDestination() const override {
    net::Addr ra = inner_->RemoteAddr();
    if (ra.IsIP() || !ra.name.empty()) {
      Metadata m;
      if (!m.SetRemoteAddr(ra)) {
        if (!m.Host.empty()) return m.Host;
        if (m.DstIP.IsValid()) return m.DstIP.String();
      }
    }
    return HostOf(adapterAddr_);
  }

  void AddRef(std::shared_ptr<void> ref) override {
    // The swap of inner_ takes no lock, so it must not overlap with a read or write. Each further
    // call stacks another layer and keeps the earlier references.
    inner_ = common::net::NewRefConn(inner_, std::move(ref));
  }

 private:
  std::string adapterAddr_;
  constant::Chain chain_, pdChain_;
};

class packetConn final : public platform::bufio::ForwardingPacketConn<constant::PacketConn,
                                                                      common::net::packet::EnhancePacketConn>,
                         public AddRefer {
 public:
  // The name and address are copied, so LocalAddr and RemoteDestination do not need the adapter to
  // exist any longer. The adapter must not be null, as it is dereferenced here.
  packetConn(common::net::packet::EnhancePacketConnPtr inner, ProxyAdapterPtr adapter, std::string connID)
      : ForwardingPacketConn(std::move(inner)),
        adapter_(adapter),
        adapterName_(adapter->Name()),
        connID_(std::move(connID)),
        adapterAddr_(adapter->Addr()) {}

  // A local address no other connection shares: the adapter's name as the
  // network and the connection's own id as the text, with the inner
  // connection's own address kept beside them.
  net::Addr LocalAddr() const override {
    return common::net::NewCustomAddr(adapterName_, connID_, inner_->LocalAddr()).ToAddr();
  }

  void AppendToChains(const constant::ProxyAdapter& a) override {
    chain_.push_back(a.Name());
    pdChain_.push_back(a.ProxyInfo().ProviderName);
  }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override { return HostOf(adapterAddr_); }
  Error ResolveUDP(const Context& ctx, Metadata& m) override {
    // The connection holds its adapter weakly; lock() keeps it alive for the length of this call,
    // and an adapter that is already gone gives ErrClosed.
    auto a = adapter_.lock();
    if (!a) return runtime::ErrClosed;
    return a->ResolveUDP(ctx, m);
  }
  constant::WaitReadResult WaitReadFrom() override {
    auto r = inner_->WaitReadFrom();
    return constant::WaitReadResult{r.data, std::move(r.release), std::move(r.addr), std::move(r.err)};
  }
  void AddRef(std::shared_ptr<void> ref) override {
    inner_ = common::net::packet::NewRefPacketConn(inner_, std::move(ref));
  }

 private:
  std::weak_ptr<ProxyAdapter> adapter_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
  constant::Chain chain_, pdChain_;
};

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr c, const ProxyAdapter& a) {
  // Read-deadline emulation (a task for every read while a deadline is
  // set) only for a connection whose own read deadlines do not work: a
  // socket, TLS or a protocol layer over one keeps them itself.
  platform::bufio::ExtendedConnPtr ext = common::net::NewDeadlineConn(c);
  auto w = std::make_shared<conn>(std::move(ext), a.Addr());
  // The adapter that made the connection becomes the first chain entry; adapters appended later
  // follow it.
  w->AppendToChains(a);
  return w;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const ProxyAdapterPtr& a) {
  // A failed UUID does not fail the connection: its id is then an empty string.
  auto id = common::utils::NewUUIDV4();
  // On purpose no read-deadline emulation here, unlike NewConn: every packet
  // kind keeps working read deadlines of its own (the packet contract suite
  // holds each to it), so the emulation would only add a task to every
  // timed read.
  auto w = std::make_shared<packetConn>(common::net::packet::NewEnhancePacketConn(std::move(pc)), a,
                                        id ? id->String() : std::string());
  w->AppendToChains(*a);
  return w;
}

// ---- the auto-closing wrapper ----

AutoCloseProxyAdapter::~AutoCloseProxyAdapter() {
  // Does nothing after an explicit Close, because the once flag is already spent. An error from
  // closing here has no caller to go to and is dropped.
  Close();
}

Error AutoCloseProxyAdapter::Close() {
  // Concurrent callers wait until the first has finished, then return the same stored error;
  // call_once also orders the write of closeErr_ before their reads.
  std::call_once(closeOnce_, [this] {
    log::Debugln("Closing outdated proxy [{}]", inner_->Name());
    closeErr_ = inner_->Close();
  });
  return closeErr_;
}

Result<constant::ConnPtr> AutoCloseProxyAdapter::DialContext(const Context& ctx, Metadata& m) {
  auto c = inner_->DialContext(ctx, m);
  if (!c) return c;
  // Looked up through the whole chain: a wrapper put on top of the adapter
  // core's (the direct adapter's loopback registration) keeps it reachable.
  if (auto r = platform::bufio::FindInChain<AddRefer>(*c)) r->AddRef(shared_from_this());
  return c;
}

Result<constant::PacketConnPtr> AutoCloseProxyAdapter::ListenPacketContext(const Context& ctx, Metadata& m) {
  auto c = inner_->ListenPacketContext(ctx, m);
  if (!c) return c;
  // As in DialContext, the reference is added before the caller receives the connection, so no
  // other task can be using it during the swap.
  if (auto r = platform::bufio::FindInChain<AddRefer>(*c)) r->AddRef(shared_from_this());
  return c;
}

}  // namespace zantor::adapter::outbound
