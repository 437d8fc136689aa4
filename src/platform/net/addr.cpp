/*
 * Converts IP addresses and address-port pairs between text, raw bytes and the socket structures.
 * An address is a byte buffer in network order with a length, where 4 or 16 tells the family and
 * String prints anything else as invalid. Text with a port is first split by SplitHostPort, then
 * IP::Parse reads the host and AddrPort::Parse the number. Failed text parsing gives nullopt,
 * while the byte and sockaddr conversions give a default-constructed value.
 */
#include "platform/net/addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zantor::platform::net {

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.b_[0] = a;
  ip.b_[1] = b;
  ip.b_[2] = c;
  ip.b_[3] = d;
  ip.len_ = 4;
  return ip;
}

IP IP::FromBytes(std::span<const uint8_t> b) {
  IP ip;
  if (b.size() != 4 && b.size() != 16) return ip;
  std::memcpy(ip.b_.data(), b.data(), b.size());
  ip.len_ = static_cast<uint8_t>(b.size());
  return ip;
}

// inet_pton needs a terminated string, which a view does not promise, hence the copy. 45
// characters is the longest IPv6 text, one with a dotted IPv4 tail, so the buffer has room for the
// terminator.
std::optional<IP> IP::Parse(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  IP ip;
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.b_.data()) != 1) return std::nullopt;
    ip.len_ = 4;
  } else {
    if (inet_pton(AF_INET6, buf, ip.b_.data()) != 1) return std::nullopt;
    ip.len_ = 16;
  }
  return ip;
}

bool IP::Is4In6() const {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return len_ == 16 && std::memcmp(b_.data(), prefix, 12) == 0;
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(b_[12], b_[13], b_[14], b_[15]);
}

bool IP::IsLoopback() const {
  if (len_ == 4) return b_[0] == 127;
  // Must come before the plain IPv6 test, whose loop would reject the 0xff bytes of a mapped
  // 127.x.x.x.
  if (Is4In6()) return b_[12] == 127;
  if (len_ == 16) {
    for (int i = 0; i < 15; ++i)
      if (b_[i]) return false;
    return b_[15] == 1;
  }
  return false;
}

bool IP::IsUnspecified() const {
  if (!len_) return false;
  for (int i = 0; i < len_; ++i)
    if (b_[i]) return false;
  return true;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (len_ == 4) return inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
  if (len_ == 16) return inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return "invalid IP";
}

std::string AddrPort::String() const {
  std::string host = ip.String();
  if (ip.Is6()) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return std::nullopt;
  auto ip = IP::Parse(hp->first);
  if (!ip) return std::nullopt;
  const std::string& ps = hp->second;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // from_chars stops at the first non-digit, so "80x" is caught by p falling short of the end;
  // 70000 fits an unsigned and needs the range check.
  if (ps.empty() || ec != std::errc() || p != ps.data() + ps.size() || port > 65535) return std::nullopt;
  // "[1.2.3.4]:80" is not a valid form.
  if (ip->Is4() && !s.empty() && s[0] == '[') return std::nullopt;
  return AddrPort{*ip, static_cast<uint16_t>(port)};
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage& ss) const {
  std::memset(&ss, 0, sizeof ss);
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  // An address of neither family leaves the zeroed bytes in place, which read as ::.
  if (ip.Is6()) std::memcpy(&sin6->sin6_addr, ip.Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

AddrPort AddrPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return {IP::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4}), ntohs(sin->sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return {IP::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16}), ntohs(sin6->sin6_port)};
  }
  return {};
}

// The port is checked for brackets only, and either half may be empty: ":80" gives "" and "80".
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host, port = hp.substr(colon + 1);
  if (!hp.empty() && hp[0] == '[') {
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the host is the 3
    // characters from 1. For "[::1]" the last colon lies inside the brackets and the test fails.
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

// The host must come without brackets, as one holding a colon is always given a pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace zantor::platform::net
