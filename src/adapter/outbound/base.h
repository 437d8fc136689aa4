// The adapter core: what every outbound adapter is made of. Base gives the
// default answers to the adapter operations, BasicOption the configuration
// keys common to every type, NewConn and NewPacketConn the wrappers every
// adapter puts around the connections it returns, and the auto-closing
// wrapper closes an adapter when its last holder lets go of it.
#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/structure.h"
#include "common/utils/uuid.h"
#include "component/dialer/dialer.h"
#include "constant/constant.h"
#include "platform/bufio/conn.h"

namespace zantor::adapter::outbound {

using constant::Context;
using constant::Error;
using constant::Metadata;
using constant::Result;
using runtime::IoResult;

// The shared error of an operation an adapter does not offer: "no support".
extern const Error ErrNoSupport;

// What every adapter offers: the engine's adapter operations plus its dial
// options and UDP destination resolution.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  virtual std::vector<component::dialer::Option> DialOptions() const = 0;
  virtual Error ResolveUDP(const Context& ctx, Metadata& metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The configuration keys common to every adapter type.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer IPVersion = constant::DNSPrefer::DualStack;
  std::string DialerProxy;
  // Never from the map: given by the program.
  constant::DialerPtr DialerForAPI;
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;

  // Defined in base.cpp: every option record squashes this one in, and its
  // decoding code is compiled once there rather than in every adapter.
  static common::structure::FieldList<BasicOption> Fields();

  // The dialer this option selects: DialerForAPI, else a by-name proxy
  // dialer for DialerProxy, else the engine dialer with the options.
  constant::DialerPtr NewDialer(std::vector<component::dialer::Option> options) const;

  // The Base settings of an adapter that reaches a server of its own at
  // addr: with these common keys, the dialer proxy, and the dialer they
  // select.
  struct BaseSettings Settings(std::string name, std::string addr, constant::AdapterType type,
                               bool udp) const;
  // The Base settings of an adapter without a server (direct, dns): no
  // address, no dialer and no dialer proxy; it dials, if at all, through
  // the engine's own dial operations.
  struct BaseSettings LocalSettings(std::string name, constant::AdapterType type, bool udp) const;
};

struct BaseSettings {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type = constant::AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
  // The proxy the server is reached through, as ProxyInfo reports it.
  std::string DialerProxy;
  // Makes the adapter's dialer from the Base's dial options while the Base
  // is built, so no adapter exists without the dialer it needs. Unset for
  // adapters that dial no server of their own: their dialer stays empty.
  std::function<constant::DialerPtr(std::vector<component::dialer::Option>)> NewDialer;
};

inline BaseSettings BasicOption::LocalSettings(std::string name, constant::AdapterType type, bool udp) const {
  BaseSettings s;
  s.Name = std::move(name);
  s.Type = type;
  s.ProviderName = ProviderName;
  s.UDP = udp;
  s.TFO = TFO;
  s.MPTCP = MPTCP;
  s.Interface = Interface;
  s.RoutingMark = RoutingMark;
  s.Prefer = IPVersion;
  return s;
}

inline BaseSettings BasicOption::Settings(std::string name, std::string addr, constant::AdapterType type,
                                          bool udp) const {
  BaseSettings s = LocalSettings(std::move(name), type, udp);
  s.Addr = std::move(addr);
  s.DialerProxy = DialerProxy;
  s.NewDialer = [option = *this](std::vector<component::dialer::Option> options) {
    return option.NewDialer(std::move(options));
  };
  return s;
}

// The record every adapter embeds, with the default answers. Built in one
// step from its settings, the dialer included.
class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  explicit Base(const BaseSettings& s);

  std::string Addr() const override { return addr_; }
  Error Close() override { return {}; }
  Result<constant::ConnPtr> DialContext(const Context&, Metadata&) override { return ErrNoSupport; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  Result<constant::PacketConnPtr> ListenPacketContext(const Context&, Metadata&) override {
    return ErrNoSupport;
  }
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return tp_; }
  std::shared_ptr<constant::Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  std::vector<component::dialer::Option> DialOptions() const override;
  Error ResolveUDP(const Context& ctx, Metadata& metadata) override;

  const constant::DialerPtr& dialer() const { return dialer_; }
  constant::DNSPrefer prefer() const { return prefer_; }

 protected:
  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  std::string pdName_;
  std::string dialerProxy_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mpTcp_;
  std::string iface_;
  int rmark_;
  constant::DNSPrefer prefer_;
  constant::DialerPtr dialer_;
  common::utils::UUID id_;

 private:
  std::vector<component::dialer::Option> dialOptions() const;
};

// The one rule for the server ports of every type: a port outside 1 to
// 65535 refuses the map while it is built. Without it a number beyond 16
// bits was cut to one (70000 and -61072 both became 4464) and the type's
// handshake and secret went to whatever listened there. The value is read
// as a 64-bit number, so one cut to the member's width (2^32 + 443) is
// caught too. PortZero says what 0 means: a port like any other (refused)
// where the key is the type's only source of a port, "not given" where the
// type has another (a port list or range, peers); such a type's
// constructor refuses a map that gives none of them, and its own parser
// checks each port of a list or range.
enum class PortZero { Refused, Unset };

Error CheckPort(const std::string& path, const int64_t& port);
Error CheckPortOrUnset(const std::string& path, const int64_t& port);

// A null port is 0 to the rule: where 0 is refused, "port": null (which
// leaves the member at 0) is refused with it rather than dialling port 0.
// An optional member has a default of its own, "not given" (another port
// stands in), and null leaves it at that, as leaving the key out does.
template <class M>
inline constexpr bool kOptionalPort = false;
template <class T>
inline constexpr bool kOptionalPort<std::optional<T>> = true;

template <class R, class M>
common::structure::FieldSpec<R> PortField(std::string_view tag, M R::*member, PortZero zero = PortZero::Refused) {
  return common::structure::CheckedField<int64_t>(
      tag, member, zero == PortZero::Refused ? &CheckPort : &CheckPortOrUnset,
      kOptionalPort<M> ? common::structure::NullIs::KeepDefault : common::structure::NullIs::Zero);
}

// The one rule for the server every type dials: an IP literal or a host
// name, else the map is refused while it is built. Without it a server
// that held a port ("127.0.0.1:17100"), a scheme ("ss://...") or blanks
// went to the DNS servers as a name and the fetch failed at the dial, or
// waited its whole timeout. A host name is labels of letters, digits, '-'
// and '_' (as the dialer's names are), an optional final dot included; a
// name with other than ASCII letters counts when its IDNA form (UTS #46,
// the conversion the Kestrav V3 target uses) is such a name. While IPv6 is
// off, as it always is in this program, an IPv6 literal is refused too:
// every look-up of one fails then, so every dial would (an IPv4-mapped one,
// "::ffff:127.0.0.1", is the IPv4 address and passes). Through a dialer
// proxy the address would be the proxy's to reach, but the fetch refuses
// dialer proxies, so the rule need not see them. ServerEmpty says what the
// empty text (and null) means: no server (refused) where the key is
// required, "not given" where the type has another source (a peer list,
// the type's own server).
//
// A name in another script is kept in its IDNA form: that is the name the
// DNS servers know (and the one a DNS answer names), the TLS server name
// and the HTTP host when none is set, and what a certificate names.
enum class ServerEmpty { Refused, Unset };
bool IsServerHost(std::string_view host);
Error CheckServer(const std::string& path, const std::string& server);
Error CheckServerOrUnset(const std::string& path, const std::string& server);
// A server that passed the check, in the form it is dialled by: a name in
// another script becomes its IDNA (ASCII) form, anything else stays.
void ServerASCII(std::string& server);

template <class R, class M>
common::structure::FieldSpec<R> ServerField(std::string_view tag, M R::*member,
                                            ServerEmpty empty = ServerEmpty::Refused) {
  return common::structure::CheckedField<std::string>(
      tag, member, empty == ServerEmpty::Refused ? &CheckServer : &CheckServerOrUnset,
      common::structure::NullIs::Zero, &ServerASCII);
}

// Counts, sizes, windows and intervals that have no negative meaning: a
// negative value (or one past the member's width, which would be cut to
// another) refuses the map. Left to the types, a negative initial window
// started BBR with a negative congestion window, a negative keep-alive
// interval made the tunnel's first dial fail, and a negative receive window
// became one of 2^64 - n bytes.
template <class M>
Error CheckCount(const std::string& path, const int64_t& v) {
  if (v < 0) return runtime::Errorf("'{}' is negative: {}", path, v);
  if (uint64_t(v) > uint64_t(std::numeric_limits<M>::max())) {
    return runtime::Errorf("'{}' is above {}: {}", path, std::numeric_limits<M>::max(), v);
  }
  return {};
}

template <class R, class M>
common::structure::FieldSpec<R> CountField(std::string_view tag, M R::*member) {
  return common::structure::CheckedField<int64_t>(tag, member, &CheckCount<M>);
}

// "ip-version": "ipv6" has the engine dialer look the server (or the
// destination) up as IPv6 only, and with IPv6 off, as it always is in this
// program, every such look-up fails, an address literal's included: such a
// map is refused, whatever the type. Through a dialer proxy the name is
// the proxy's to resolve.
Error CheckIPVersion(const BasicOption& o);

// Decodes a proxy map into an option record (with the proxy parser's
// decoder settings) over the keys the program gives, and checks the
// common keys.
template <class Option>
Error DecodeOption(const platform::json::Map& mapping, const BasicOption& given, Option* option) {
  option->Basic = given;
  if (Error e = common::structure::NewDecoder(common::structure::ProxySettings()).Decode(mapping, option))
    return e;
  return CheckIPVersion(option->Basic);
}

// One address for host by the preference: IPv4 only for "ipv4", IPv6 only
// for "ipv6", IPv6 first for "ipv6-prefer", the plain look-up otherwise.
Result<constant::IP> ResolveIPWithPrefer(const Context& ctx, const std::string& host,
                                         constant::DNSPrefer prefer,
                                         const component::resolver::ResolverPtr& r);

// Keeps a value alive for as long as the connection that holds it. The
// connection puts a reference-holding layer under itself, so AddRef comes
// before the connection is handed to another task (the auto-closing wrapper
// calls it on the connection it has just dialled).
class AddRefer {
 public:
  virtual ~AddRefer() = default;
  virtual void AddRef(std::shared_ptr<void> ref) = 0;
};

// The wrappers every adapter puts around what it returns.
constant::ConnPtr NewConn(platform::net::ConnPtr c, const ProxyAdapter& a);
constant::PacketConnPtr NewPacketConn(platform::net::PacketConnPtr pc, const ProxyAdapterPtr& a);

// Wraps an adapter so that every connection made through it keeps it alive,
// and closes it once (see the parser for when that happens).
class AutoCloseProxyAdapter final : public ProxyAdapter,
                                    public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  ~AutoCloseProxyAdapter() override;

  std::string Addr() const override { return inner_->Addr(); }
  Error Close() override;
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  bool IsL3Protocol(const Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const Metadata& m, bool touch) override {
    return inner_->Unwrap(m, touch);
  }
  std::vector<component::dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  Error ResolveUDP(const Context& ctx, Metadata& m) override { return inner_->ResolveUDP(ctx, m); }

  const ProxyAdapterPtr& Inner() const { return inner_; }

 private:
  ProxyAdapterPtr inner_;
  std::once_flag closeOnce_;
  Error closeErr_;
};

}  // namespace zantor::adapter::outbound
