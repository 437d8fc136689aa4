// Addresses: IP, AddrPort and the Addr that connections report.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zantor::platform::net {

// An IPv4 or IPv6 address (or no address: !IsValid()). IPv4 addresses are
// kept in 4 bytes; an IPv4-mapped IPv6 address stays IPv6 until Unmap().
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromBytes(std::span<const uint8_t> b);  // 4 or 16 bytes, else invalid
  // Parses a literal ("1.2.3.4", "::1", "fe80::1%eth0" is refused).
  static std::optional<IP> Parse(std::string_view s);

  bool IsValid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  bool Is4In6() const;
  IP Unmap() const;  // ::ffff:a.b.c.d -> a.b.c.d
  bool IsLoopback() const;
  bool IsUnspecified() const;
  std::span<const uint8_t> Bytes() const { return {b_.data(), len_}; }
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) { return a.len_ == b.len_ && a.b_ == b.b_; }
  friend bool operator<(const IP& a, const IP& b) { return a.len_ != b.len_ ? a.len_ < b.len_ : a.b_ < b.b_; }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

struct AddrPort {
  IP ip;
  uint16_t port = 0;

  bool IsValid() const { return ip.IsValid(); }
  // "1.2.3.4:80" or "[::1]:80".
  std::string String() const;
  // Parses "ip:port" / "[ip6]:port" with a literal IP.
  static std::optional<AddrPort> Parse(std::string_view s);

  socklen_t ToSockaddr(sockaddr_storage& ss) const;
  static AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);

  friend bool operator==(const AddrPort& a, const AddrPort& b) { return a.ip == b.ip && a.port == b.port; }
  friend bool operator<(const AddrPort& a, const AddrPort& b) {
    return a.ip == b.ip ? a.port < b.port : a.ip < b.ip;
  }
};

// What a connection reports as its local or remote address: a network name
// ("tcp", "udp", "pipe", ...) and either an IP endpoint or a free-form text
// (a domain endpoint, a pipe's name).
struct Addr {
  std::string network;
  AddrPort addrPort;
  std::string name;  // used when the address is not an IP endpoint

  static Addr Tcp(AddrPort ap) { return Addr{"tcp", ap, {}}; }
  static Addr Udp(AddrPort ap) { return Addr{"udp", ap, {}}; }
  static Addr Named(std::string network, std::string name) {
    return Addr{std::move(network), {}, std::move(name)};
  }

  bool IsIP() const { return name.empty() && addrPort.IsValid(); }
  std::string String() const { return name.empty() ? (addrPort.IsValid() ? addrPort.String() : "") : name; }
  friend bool operator==(const Addr& a, const Addr& b) {
    return a.network == b.network && a.addrPort == b.addrPort && a.name == b.name;
  }
};

// Splits "host:port" or "[host]:port" into host and port text, as the
// engine's address texts are written. nullopt when the form is wrong.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace zantor::platform::net
