/*
 * Turns the text of a server's push message into a PushReply. ParsePushReply cuts the text at
 * commas with splitPushOptions and each piece into words with fields, then picks a parser by the
 * first word. A bad tunnel address or peer id fails the whole reply, while a route or DNS server
 * that does not parse is dropped and an unknown option is ignored. No state is shared: each call
 * builds its result from its arguments alone.
 */
#include "transport/openvpn/push.h"

#include <charconv>

#include "runtime/errorf.h"
#include "transport/openvpn/packet.h"

namespace zantor::transport::openvpn {

using platform::net::IP;
using runtime::Error;
using runtime::Result;

namespace {

// The words are views into s, so the text must outlive them. A run of whitespace counts as one
// separator.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing whitespace leaves j equal to i at the end of s; the test keeps that empty word out.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<IP> parseIP(std::string_view s) {
  auto ip = IP::Parse(s);
  if (!ip) return runtime::Errorf("invalid IP address {:?}", s);
  return *ip;
}

Result<IPPrefix> parsePrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return runtime::Errorf("invalid prefix {:?}: no '/'", s);
  auto ip = IP::Parse(s.substr(0, slash));
  if (!ip) return runtime::Errorf("invalid prefix {:?}: bad address", s);
  std::string_view bits = s.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  int max = ip->Is4() ? 32 : 128;
  // from_chars stops at the first character it cannot use, so p must also have reached the end:
  // "24x" yields 24 and is still refused. The limit follows the address family, so a length of 64
  // passes for IPv6 and fails for IPv4.
  if (ec != std::errc() || p != bits.data() + bits.size() || bits.empty() || n < 0 || n > max)
    return runtime::Errorf("invalid prefix {:?}: bad length", s);
  return IPPrefix{*ip, n};
}

}  // namespace

std::pair<int, bool> ipv4MaskSize(const IP& mask) {
  IP u = mask.Unmap();
  auto b = u.Bytes();
  int ones = 0;
  bool zero = false, contiguous = true;
  for (uint8_t byte : b) {
    for (int i = 7; i >= 0; --i) {
      if ((byte >> i) & 1) {
        ++ones;
        if (zero) contiguous = false;
      } else {
        zero = true;
      }
    }
  }
  return {ones, contiguous};
}

Result<IPPrefix> parseIPv4Ifconfig(std::string_view address, std::string_view mask) {
  auto a = parseIP(address);
  if (!a) return runtime::Wrapf(a.error(), "parse pushed ipv4 address {:?}", address);
  auto m = parseIP(mask);
  if (!m) return runtime::Wrapf(m.error(), "parse pushed ipv4 mask {:?}", mask);
  if (!a->Is4() || !m->Is4()) return Error::New("openvpn ifconfig requires ipv4 address and mask");
  auto [ones, contiguous] = ipv4MaskSize(*m);
  // A mask that is not contiguous is the point-to-point peer's address.
  return IPPrefix{*a, contiguous ? ones : 32};
}

Result<IPPrefix> parseIPv4Route(std::string_view network, std::string_view mask) {
  auto a = parseIP(network);
  if (!a) return runtime::Wrapf(a.error(), "parse route network {:?}", network);
  auto m = parseIP(mask);
  if (!m) return runtime::Wrapf(m.error(), "parse route mask {:?}", mask);
  if (!a->Is4() || !m->Is4()) return Error::New("openvpn route requires ipv4 address and mask");
  auto [ones, contiguous] = ipv4MaskSize(*m);
  if (!contiguous) return runtime::Errorf("invalid route mask {:?}", mask);
  return IPPrefix{*a, ones};
}

std::vector<std::string> splitPushOptions(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  bool first = true;
  // With <= a trailing comma gives one last empty piece, which is dropped below. After the final
  // piece pos is size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(pos, comma - pos);
    pos = comma + 1;
    // Only the leading piece can be the message name; the same word later in the text stays in the
    // list as an option.
    if (first && piece == "PUSH_REPLY") {
      first = false;
      continue;
    }
    first = false;
    piece = TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

Result<PushReply> ParsePushReply(std::string_view text) {
  while (!text.empty() && text.back() == 0) text.remove_suffix(1);
  if (!text.starts_with("PUSH_REPLY")) return runtime::Errorf("unexpected openvpn push message {:?}", text);
  PushReply r;
  r.Raw = std::string(text);
  for (const auto& opt : splitPushOptions(text)) {
    // These views point into opt and last for one turn of the loop, so what goes into r must be
    // parsed or copied.
    auto f = fields(opt);
    if (f.empty()) continue;
    std::string_view name = f[0];
    if (name == "route" && f.size() >= 3) {
      if (auto p = parseIPv4Route(f[1], f[2])) r.Routes.push_back(*p);
    } else if (name == "route-ipv6" && f.size() >= 2) {
      if (auto p = parsePrefix(f[1])) r.Routes.push_back(*p);
    } else if (name == "ifconfig" && f.size() >= 3) {
      auto p = parseIPv4Ifconfig(f[1], f[2]);
      if (!p) return p.error();
      r.Prefixes.push_back(*p);
    } else if (name == "ifconfig-ipv6" && f.size() >= 2) {
      auto p = parsePrefix(f[1]);
      if (!p) return runtime::Wrapf(p.error(), "parse pushed ipv6 address {:?}", f[1]);
      r.Prefixes.push_back(*p);
    } else if (name == "peer-id" && f.size() >= 2) {
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
      // 16777215 is the largest value accepted and equals kNoPeerID, so pushing it gives the same
      // PeerID as pushing none. 16777216 is reported as out of range, but a number too large for
      // 32 bits already fails in from_chars and is reported as invalid.
      if (ec != std::errc() || p != f[1].data() + f[1].size() || v > 0xFFFFFF) {
        Error inner = Error::New(ec == std::errc() && p == f[1].data() + f[1].size()
                                     ? "value out of range" : "invalid number");
        return runtime::Wrapf(inner, "parse pushed peer-id {:?}", f[1]);
      }
      r.PeerID = v;
    } else if (name == "dhcp-option" && f.size() >= 3) {
      if (f[1] == "DNS") {
        if (auto ip = IP::Parse(f[2])) r.DNS.push_back(*ip);
      }
    } else if (name == "block-ipv6") {
      r.BlockIPv6 = true;
    } else if (name == "redirect-gateway") {
      r.Redirect = true;
    }
  }
  // An ifconfig with too few words matches no branch above, so it is noticed only here, when no
  // other address was pushed.
  if (r.Prefixes.empty()) return Error::New("openvpn push reply missing ifconfig address");
  return r;
}

}  // namespace zantor::transport::openvpn
