/*
 * Turns the engine's enumerations into text and back, and formats, fills and serialises connection
 * metadata. The names sit in arrays indexed by the enumerator's integer value, so each array must
 * keep the order of its enumeration; the String overloads read them through one bounds-checked
 * look-up, and the two UnmarshalText functions search the same arrays. The Metadata setters split
 * an address into a port and either a host or an IP, and the formatting methods prefer the host
 * when both are there. MarshalJSON writes its object by hand, in a fixed key order.
 */
#include "constant/constant.h"
#include "runtime/errorf.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/jsontext/quote.h"

namespace zantor::constant {

namespace {

// Any value outside the array gives the caller's fallback: with the three networks, 1 gives "udp"
// and 3 gives the fallback. The result views static text, so callers may keep it.
template <size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& names, int v, std::string_view other) {
  if (v < 0 || static_cast<size_t>(v) >= N) return other;
  return names[static_cast<size_t>(v)];
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The position is the enumerator's value, so 0 is "Direct" and 12 is "Shadowsocks". A new
// enumerator needs its name at the same position and a larger size; too many names fail to
// compile, while too few leave empty texts at the end.
constexpr std::array<std::string_view, 36> kAdapterTypes = {
    "Direct",      "Reject",       "RejectDrop", "Compatible", "Pass",      "PassRule",
    "Dns",         "Relay",        "Selector",   "Fallback",   "URLTest",   "LoadBalance",
    "Shadowsocks", "ShadowsocksR", "Snell",      "Socks5",     "Http",      "Vmess",
    "Vless",       "Trojan",       "Hysteria",   "Hysteria2",  "WireGuard", "Tuic",
    "Ssh",         "Mieru",        "Kestrav",    "AnyTLS",     "Sudoku",    "Masque",
    "TrustTunnel", "OpenVPN",      "Tailscale",  "GostRelay",  "Lua",       "Pellor"};

// Spellings differ from the table above ("HTTP" and "ShadowSocks" here, "Http" and "Shadowsocks"
// there), so the two cannot share entries.
constexpr std::array<std::string_view, 20> kTypes = {
    "HTTP",      "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell", "Vmess",
    "Vless",     "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",   "Tuic",
    "Hysteria2", "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "Inner"};

// Also indexed by value: inserting a name in the middle without the matching enumerator shifts the
// text of every rule type after it.
constexpr std::array<std::string_view, 35> kRuleTypes = {"Domain",
                                                         "DomainSuffix",
                                                         "DomainKeyword",
                                                         "DomainRegex",
                                                         "DomainWildcard",
                                                         "GeoSite",
                                                         "GeoIP",
                                                         "SrcGeoIP",
                                                         "IPASN",
                                                         "SrcIPASN",
                                                         "IPCIDR",
                                                         "SrcIPCIDR",
                                                         "IPSuffix",
                                                         "SrcIPSuffix",
                                                         "SrcPort",
                                                         "DstPort",
                                                         "InPort",
                                                         "DSCP",
                                                         "InUser",
                                                         "InName",
                                                         "InType",
                                                         "ProcessName",
                                                         "ProcessPath",
                                                         "ProcessNameRegex",
                                                         "ProcessPathRegex",
                                                         "ProcessNameWildcard",
                                                         "ProcessPathWildcard",
                                                         "RuleSet",
                                                         "Network",
                                                         "Uid",
                                                         "SubRules",
                                                         "Match",
                                                         "AND",
                                                         "OR",
                                                         "NOT"};

constexpr std::array<std::string_view, 3> kNetworks = {"tcp", "udp", "all"};
// The first three entries are also the accepted configuration texts, so moving "hosts" forward
// would make it configurable.
constexpr std::array<std::string_view, 4> kDNSModes = {"normal", "fake-ip", "redir-host", "hosts"};
// Used in both directions, for display and for parsing, so the order has to match DNSPrefer for
// each.
constexpr std::array<std::string_view, 5> kPrefers = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};

}  // namespace

std::string_view String(AdapterType t) {
  return Lookup(kAdapterTypes, static_cast<int>(t), "Unknown");
}
std::string_view String(Type t) {
  return Lookup(kTypes, static_cast<int>(t), "Unknown");
}
std::string_view String(RuleType t) {
  return Lookup(kRuleTypes, static_cast<int>(t), "Unknown");
}
// The fallback text differs by type: "invalid" here, "Unknown" or "unknown" for most others.
std::string_view String(NetWork n) {
  return Lookup(kNetworks, static_cast<int>(n), "invalid");
}
std::string_view String(DNSMode m) {
  return Lookup(kDNSModes, static_cast<int>(m), "unknown");
}
// An out-of-range preference reads as "dual", in line with the parser below, which also falls back
// to dual stack.
std::string_view String(DNSPrefer p) {
  return Lookup(kPrefers, static_cast<int>(p), "dual");
}

// Case is ignored but blanks are not: "Fake-IP" matches entry 1, while "fake-ip " is an error. On
// an error *m keeps its old value.
Error UnmarshalText(std::string_view text, DNSMode* m) {
  std::string t = Lower(text);
  // "hosts" is a display text only; it cannot be configured.
  for (int i = 0; i < 3; ++i) {
    if (t == kDNSModes[static_cast<size_t>(i)]) {
      *m = static_cast<DNSMode>(i);
      return {};
    }
  }
  return Error::New("invalid mode");
}

// Does not fail: *p is set to dual stack first and replaced only on a match. "IPv6-Prefer" gives
// entry 4, an unknown text stays dual stack, and the returned Error is empty either way.
Error UnmarshalText(std::string_view text, DNSPrefer* p) {
  std::string t = Lower(text);
  *p = DNSPrefer::DualStack;
  for (size_t i = 0; i < kPrefers.size(); ++i) {
    if (t == kPrefers[i]) *p = static_cast<DNSPrefer>(i);
  }
  return {};
}

// Shows only the two ends, last element first: a chain of "a", "b", "c" gives "c[a]".
std::string Chain::String() const {
  if (empty()) return "";
  if (size() == 1) return front();
  return fmt::format("{}[{}]", back(), front());
}

namespace {

std::string JoinHostPortNumber(const std::string& host, uint16_t port) {
  return platform::net::JoinHostPort(host, std::to_string(port));
}

IP Unmapped(const IP& ip) {
  return ip.Unmap();
}

}  // namespace

std::string Metadata::RemoteAddress() const {
  // The host wins over the IP, and "<nil>" stands in when neither is set, so the result still has
  // a host part before the port.
  std::string host = !Host.empty() ? Host : DstIP.IsValid() ? DstIP.String() : "<nil>";
  return JoinHostPortNumber(host, DstPort);
}

std::string Metadata::SourceAddress() const {
  return JoinHostPortNumber(SrcIP.IsValid() ? SrcIP.String() : "<nil>", SrcPort);
}

std::string Metadata::SourceDetail() const {
  // Connections of the Inner type show the engine's name instead of an address. The enumeration is
  // qualified because the member Type hides it inside this class.
  if (Type == constant::Type::Inner) return std::string(EngineName);
  std::string p = SourceAddress();
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", p, Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", p, Uid);
  if (!Process.empty()) return fmt::format("{}({})", p, Process);
  return p;
}

platform::net::AddrPort Metadata::AddrPort() const {
  // The setters below already store an unmapped DstIP; doing it again here gives the same form for
  // a value that reached the field another way.
  return {Unmapped(DstIP), DstPort};
}

// Empty for other networks, and also for UDP when only a host name is known, so callers need a
// resolved DstIP first.
std::optional<platform::net::Addr> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return platform::net::Addr::Udp(AddrPort());
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

// Fails only when the text cannot be split into host and port, and then no field has been changed.
Error Metadata::SetRemoteAddress(std::string_view hostport) {
  auto hp = platform::net::SplitHostPort(hostport);
  if (!hp) return runtime::Errorf("address {}: missing port in address", hostport);
  const std::string& ps = hp->second;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // A port that is not a whole number in range becomes 0 without an error: "http", "443x" and
  // "70000" all do. The range is checked on the wider type, since narrowing 70000 to 16 bits would
  // give 4464.
  if (ec != std::errc() || p != ps.data() + ps.size() || port > 65535) port = 0;
  DstPort = static_cast<uint16_t>(port);
  // Exactly one of Host and DstIP is set afterwards and the other is cleared, so nothing from an
  // earlier destination remains.
  if (auto ip = IP::Parse(hp->first)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = hp->first;
    DstIP = IP();
  }
  return {};
}

Error Metadata::SetRemoteAddr(const std::optional<platform::net::Addr>& addr) {
  // No address is not an error; the metadata stays as it was.
  if (!addr) return {};
  if (addr->addrPort.port != 0) {
    DstPort = addr->addrPort.port;
    if (addr->addrPort.ip.IsValid() && addr->name.empty()) {
      DstIP = addr->addrPort.ip.Unmap();
      return {};
    }
  }
  // An address with a name, without a valid IP or with port 0 goes through its text form, so
  // SetRemoteAddress decides between host and IP.
  return SetRemoteAddress(addr->String());
}

namespace {

void JsonString(std::string& out, std::string_view s) {
  platform::jsontext::AppendQuoted(out, s);
}

// An empty list is written as [], not null.
void JsonList(std::string& out, const std::vector<std::string>& l) {
  out.push_back('[');
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out.push_back(',');
    JsonString(out, l[i]);
  }
  out.push_back(']');
}

// JSON gets an empty string for an unset IP, unlike the "<nil>" of the display methods.
std::string IPText(const IP& ip) {
  return ip.IsValid() ? ip.String() : "";
}

}  // namespace

std::string Metadata::MarshalJSON() const {
  std::string o = "{";
  auto key = [&](std::string_view k) {
    // A length above 1 means something follows the opening brace, so the first key gets no comma
    // and each later one does.
    if (o.size() > 1) o.push_back(',');
    JsonString(o, k);
    o.push_back(':');
  };
  // The comma operator runs its left side first, so the key is in the buffer before its value.
  // constant::String is qualified because the member String hides the free functions.
  key("network"), JsonString(o, constant::String(NetWork));
  key("type"), JsonString(o, constant::String(Type));
  key("sourceIP"), JsonString(o, IPText(SrcIP));
  key("destinationIP"), JsonString(o, IPText(DstIP));
  key("sourceGeoIP"), JsonList(o, SrcGeoIP);
  key("destinationGeoIP"), JsonList(o, DstGeoIP);
  key("sourceIPASN"), JsonString(o, SrcIPASN);
  key("destinationIPASN"), JsonString(o, DstIPASN);
  // Ports are written as quoted text, so 443 becomes "443"; uid and dscp below are bare numbers.
  // Readers of this JSON depend on that difference.
  key("sourcePort"), JsonString(o, std::to_string(SrcPort));
  key("destinationPort"), JsonString(o, std::to_string(DstPort));
  key("inboundIP"), JsonString(o, IPText(InIP));
  key("inboundPort"), JsonString(o, std::to_string(InPort));
  key("inboundName"), JsonString(o, InName);
  key("inboundUser"), JsonString(o, InUser);
  key("host"), JsonString(o, Host);
  key("dnsMode"), JsonString(o, constant::String(DNSMode));
  key("uid"), o += std::to_string(Uid);
  key("process"), JsonString(o, Process);
  key("processPath"), JsonString(o, ProcessPath);
  key("specialProxy"), JsonString(o, SpecialProxy);
  key("specialRules"), JsonString(o, SpecialRules);
  key("remoteDestination"), JsonString(o, RemoteDst);
  key("dscp"), o += std::to_string(DSCP);
  key("sniffHost"), JsonString(o, SniffHost);
  o.push_back('}');
  return o;
}

}  // namespace zantor::constant
