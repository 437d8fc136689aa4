// The SOCKS-style address forms that protocols put on their wires: a family
// byte, the address (4 bytes IPv4, 16 bytes IPv6, or a length byte and a
// domain name) and a 16-bit big-endian port after the address or, in one
// variant, before the family byte. One serializer per variant, each with its
// own family numbers; the SOCKS5 codec keeps its own, laxer, form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/addr.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::platform::socksaddr {

using runtime::Error;
using runtime::Result;

// A destination: an IP, or else a domain name, with a port.
struct Destination {
  net::IP ip;
  std::string fqdn;
  uint16_t port = 0;

  static Destination FromAddrPort(const net::AddrPort& ap) { return {ap.ip, {}, ap.port}; }
  static Destination FromFqdn(std::string name, uint16_t port) { return {{}, std::move(name), port}; }
  bool IsFqdn() const { return !ip.IsValid(); }
  friend bool operator==(const Destination&, const Destination&) = default;
};

struct Families {
  uint8_t ipv4 = 1;
  uint8_t ipv6 = 4;
  std::optional<uint8_t> fqdn = 3;  // none: names are not accepted
  bool portBefore = false;          // the port comes before the family byte
};

extern const Error ErrUnsupportedAddress;  // "unsupported address"

class Serializer {
 public:
  constexpr explicit Serializer(Families f) : f_(f) {}

  // The encoded length, or none when the destination cannot be written.
  std::optional<size_t> Len(const Destination& d) const;
  // Writes the whole address in one write; a destination this variant cannot
  // express fails with ErrUnsupportedAddress before anything is written.
  Error Write(runtime::Writer& w, const Destination& d) const;
  Result<std::string> Encode(const Destination& d) const;
  Result<Destination> Read(runtime::Reader& r) const;

 private:
  Families f_;
};

// Shadowsocks, the multiplex client's requests, the UDP-over-TCP request
// header and AnyTLS.
extern const Serializer DefaultSerializer;
// Each packet of a UDP-over-TCP connection.
extern const Serializer UoTPacketSerializer;
// The VMess request header (port first).
extern const Serializer VMessSerializer;
// Packet-address packets of VMess and VLESS (no names).
extern const Serializer PacketAddrSerializer;

// "." alone, or 1 to 253 bytes (254 with a final dot) of letters, digits,
// '_', '-' and dots in labels of 1 to 63 bytes, none starting with '-' or
// ending in '-', with at least one letter, '_' or '-'.
bool IsDomainName(std::string_view s);

}  // namespace zantor::platform::socksaddr
