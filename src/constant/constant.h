// The records, enumerations and interfaces that every part of the engine
// shares: the connection record Metadata, the outbound and inbound kinds,
// the adapter description records and the interfaces that join the
// subsystems (ProxyAdapter, Proxy, Conn, PacketConn, Dialer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/addr.h"
#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::platform::buf {
class Buffer;
}

namespace zantor::constant {

using platform::net::Addr;
using platform::net::AddrPort;
using platform::net::IP;
using runtime::Context;
using runtime::Error;
using runtime::Result;

// The engine's name: the process of connections it makes itself.
inline constexpr std::string_view EngineName = "zantor";

enum class AdapterType : int {
  Direct = 0,
  Reject,
  RejectDrop,
  Compatible,
  Pass,
  PassRule,
  Dns,
  Relay,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  Shadowsocks,
  ShadowsocksR,
  Snell,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Ssh,
  Mieru,
  Kestrav,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
  OpenVPN,
  Tailscale,
  GostRelay,
  Lua,
  Pellor,
};
std::string_view String(AdapterType t);

// Inbound kinds; connections the engine makes itself carry Inner.
enum class Type : int {
  HTTP = 0,
  HTTPS,
  Socks4,
  Socks5,
  ShadowSocks,
  Snell,
  Vmess,
  Vless,
  Redir,
  TProxy,
  Trojan,
  Tunnel,
  Tun,
  Tuic,
  Hysteria2,
  AnyTLS,
  Mieru,
  Sudoku,
  TrustTunnel,
  Inner,
};
std::string_view String(Type t);

// Rule kinds, recorded by the connection trackers (no rule engine here).
enum class RuleType : int {
  Domain = 0,
  DomainSuffix,
  DomainKeyword,
  DomainRegex,
  DomainWildcard,
  GeoSite,
  GeoIP,
  SrcGeoIP,
  IPASN,
  SrcIPASN,
  IPCIDR,
  SrcIPCIDR,
  IPSuffix,
  SrcIPSuffix,
  SrcPort,
  DstPort,
  InPort,
  DSCP,
  InUser,
  InName,
  InType,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  RuleSet,
  Network,
  Uid,
  SubRules,
  Match,
  AND,
  OR,
  NOT,
};
std::string_view String(RuleType t);

enum class NetWork : int { TCP = 0, UDP = 1, ALLNet = 2 };
std::string_view String(NetWork n);

enum class DNSMode : int { Normal = 0, FakeIP = 1, Mapping = 2, Hosts = 3 };
std::string_view String(DNSMode m);
// Lower-cases text and looks it up in "normal", "fake-ip", "redir-host";
// anything else fails with "invalid mode" and leaves *m unchanged.
Error UnmarshalText(std::string_view text, DNSMode* m);

enum class DNSPrefer : int { DualStack = 0, IPv4Only = 1, IPv6Only = 2, IPv4Prefer = 3, IPv6Prefer = 4 };
std::string_view String(DNSPrefer p);
// Case-blind; an unknown text gives DualStack and no error.
Error UnmarshalText(std::string_view text, DNSPrefer* p);

// A list of adapter names, innermost first.
struct Chain : std::vector<std::string> {
  using std::vector<std::string>::vector;
  std::string String() const;
};

// An HTTP version in its ALPN form ("h3", "h2", "http/1.1").
using HTTPVersion = std::string;

struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
};

struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;
};

struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
};

// The addressing record of one connection.
struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  IP SrcIP;
  IP DstIP;
  std::vector<std::string> SrcGeoIP;
  std::vector<std::string> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  IP InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  std::optional<Addr> RawSrcAddr;
  std::optional<Addr> RawDstAddr;
  std::string SniffHost;

  bool Resolved() const { return DstIP.IsValid(); }
  std::string RemoteAddress() const;
  std::string SourceAddress() const;
  std::string SourceDetail() const;
  platform::net::AddrPort AddrPort() const;
  std::optional<platform::net::Addr> UDPAddr() const;
  std::string String() const;
  // Sets the destination from "host:port" text.
  Error SetRemoteAddress(std::string_view hostport);
  // Sets the destination from a network address value.
  Error SetRemoteAddr(const std::optional<platform::net::Addr>& addr);
  // The record as the engine writes it in JSON (raw addresses left out).
  std::string MarshalJSON() const;
};

class ProxyAdapter;
class Proxy;

// A stream connection that records the adapters that carried it.
class Conn : public platform::net::Conn {
 public:
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  virtual const Chain& Chains() const = 0;
  virtual const Chain& ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
  // Appends what one read gives to buf's free room.
  virtual Error ReadBuffer(platform::buf::Buffer& buf) = 0;
  // Writes buf's content; buf is consumed (released) by the call.
  virtual Error WriteBuffer(platform::buf::Buffer& buf) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

struct WaitReadResult {
  std::span<const uint8_t> data;
  std::function<void()> release;
  Addr addr;
  Error err;
};

// A packet connection that records the adapters that carried it.
class PacketConn : public platform::net::PacketConn {
 public:
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  virtual const Chain& Chains() const = 0;
  virtual const Chain& ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
  virtual Error ResolveUDP(const Context& ctx, Metadata& metadata) = 0;
  virtual WaitReadResult WaitReadFrom() = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Dial a stream or open a packet connection to an address given as text.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<platform::net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                                     std::string_view address) = 0;
  virtual Result<platform::net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                                            std::string_view address,
                                                            const AddrPort& rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// What every outbound adapter offers.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  virtual Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) = 0;
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  virtual Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  virtual std::shared_ptr<Proxy> Unwrap(const Metadata& metadata, bool touch) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// An adapter together with its health data, as the proxy parser returns it.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
};
using ProxyPtr = std::shared_ptr<Proxy>;

// Matchers for the DNS resolver's filters.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};
class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IP& ip) const = 0;
};

// The routing core's interface. No routing core exists in this tool, so
// every reference to one is empty; it is named so that options can carry it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace zantor::constant
