/*
 * Turns "host:port" text into an address, asking the caller's resolver only when the host is a
 * name. The TCP and UDP entry points share one routine and differ in the network name they accept.
 * The network, the split and the port are checked first, so malformed text never causes a lookup.
 */
#include "protocol/mieru/apis/common/common.h"

#include <fmt/format.h>

#include <charconv>

namespace zantor::protocol::mieru::apis::common {

Result<std::vector<net::IP>> NilDNSResolver::LookupIP(const Context&, std::string_view, std::string_view host) {
  return Error::New(fmt::format("look up IP address of {} is not supported", host));
}

std::string ResolvedAddr::String() const {
  std::string host;
  if (ip.IsValid()) {
    host = ip.String();
    // The zone is joined before JoinHostPort, so that it ends up inside the IPv6 brackets.
    if (!zone.empty()) host += "%" + zone;
  }
  return net::JoinHostPort(host, std::to_string(port));
}

namespace {

// Splits "host:port" the way the platform does: a bracketed IPv6 host, or
// exactly one colon.
Result<std::pair<std::string, std::string>> splitHostPortText(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Error::New(fmt::format("address {}: {}", addr, why));
  };
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  // Brackets have been stripped by now, so one still present is misplaced, as in "a]b:80".
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  return std::pair(std::string(host), std::string(port));
}

Result<ResolvedAddr> resolveAddr(const Context& ctx, DNSResolver& resolver, std::string_view network,
                                 std::string_view address, std::string_view base) {
  std::string lookup;
  // With base "tcp", "tcp" or an empty network asks for "ip" and "tcp4" for "ip4", while "udp" is
  // refused.
  if (network.empty() || network == base) {
    lookup = "ip";
  } else if (network.size() == base.size() + 1 && network.substr(0, base.size()) == base &&
             (network.back() == '4' || network.back() == '6')) {
    lookup = std::string("ip") + network.back();
  } else {
    return Error::New(fmt::format("unknown network {}", network));
  }
  auto hp = splitHostPortText(address);
  if (!hp) return hp.error();
  auto& [host, portText] = *hp;
  ResolvedAddr out;
  const char* end = portText.data() + portText.size();
  auto [ptr, ec] = std::from_chars(portText.data(), end, out.port);
  // The whole text must be a number: "80x" stops early at ptr and fails. A value too big for 64
  // bits gets the same error, while 99999 passes.
  if (portText.empty() || ec != std::errc() || ptr != end)
    return Error::New(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", portText));
  // No host means no lookup: ":8080" keeps an invalid ip and just the port.
  if (host.empty()) return out;
  std::string_view literal = host;
  size_t pct = literal.find('%');
  if (pct != std::string_view::npos) literal = literal.substr(0, pct);
  auto ip = net::IP::Parse(literal);
  if (ip && (pct == std::string_view::npos || ip->Is6())) {
    out.ip = *ip;
    if (pct != std::string_view::npos) out.zone = host.substr(pct + 1);
    return out;
  }
  auto ips = resolver.LookupIP(ctx, lookup, host);
  if (!ips) return ips.error();
  // A lookup may succeed with no answers, and front() on an empty vector is undefined.
  if (ips->empty()) return Error::New(fmt::format("address {}: IP address not found", address));
  out.ip = ips->front();
  return out;
}

}  // namespace

Result<ResolvedAddr> ResolveTCPAddr(const Context& ctx, DNSResolver& resolver, std::string_view network,
                                    std::string_view address) {
  return resolveAddr(ctx, resolver, network, address, "tcp");
}

Result<ResolvedAddr> ResolveUDPAddr(const Context& ctx, DNSResolver& resolver, std::string_view network,
                                    std::string_view address) {
  return resolveAddr(ctx, resolver, network, address, "udp");
}

}  // namespace zantor::protocol::mieru::apis::common
