/*
 * Holds what the cipher families share: choosing the key, converting between socket addresses and
 * destinations, reading an address form out of memory, and receiving only the server's datagrams.
 * On receipt, ReadFromServer picks the datagram, SpanReader feeds its head to the address parser,
 * and AddrOf turns the result into the caller's source address.
 */
#include "protocol/shadowsocks/method.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "protocol/shadowsocks/legacykey.h"

namespace zantor::protocol::shadowsocks {

const Error ErrMissingPassword = Error::New("missing password");
const Error ErrPacketTooShort = Error::New("packet too short");

Result<Bytes> SelectKey(const MethodOptions& o, size_t k) {
  if (o.Key.size() == k) return o.Key;
  if (!o.Key.empty()) return Error::New(fmt::format("bad key length, required {}, got {}", k, o.Key.size()));
  if (o.Password.empty()) return ErrMissingPassword;
  return legacykey::Key(runtime::AsBytes(o.Password), k);
}

Result<Destination> DestinationOf(const platform::net::Addr& a) {
  if (a.IsIP()) return Destination::FromAddrPort(a.addrPort);
  auto hp = platform::net::SplitHostPort(a.name);
  if (!hp) return Error::New("missing port in address");
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The whole text must be a number: "80x" stops early at the x, an empty port has no digits, and
  // 65536 is out of range.
  if (ec != std::errc() || ptr != hp->second.data() + hp->second.size() || port > 65535)
    return Error::New("invalid port in address");
  if (auto ip = platform::net::IP::Parse(hp->first)) return Destination{*ip, {}, uint16_t(port)};
  return Destination::FromFqdn(hp->first, uint16_t(port));
}

platform::net::Addr AddrOf(const Destination& d) {
  if (d.IsFqdn())
    return platform::net::Addr::Named("udp", platform::net::JoinHostPort(d.fqdn, std::to_string(d.port)));
  return platform::net::Addr::Udp({d.ip.Unmap(), d.port});
}

IoResult SpanReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (off_ >= b_.size()) return {0, runtime::ErrEOF};
  size_t n = std::min(p.size(), b_.size() - off_);
  std::memcpy(p.data(), b_.data() + off_, n);
  off_ += n;
  return {n, {}};
}

platform::net::PacketResult ReadFromServer(platform::net::PacketConn& pc, std::span<uint8_t> buf,
                                           const platform::net::Addr& server) {
  for (;;) {
    auto r = pc.ReadFrom(buf);
    if (r.err) return r;
    if (r.addr.IsIP() && r.addr.addrPort.ip.Unmap() == server.addrPort.ip.Unmap() &&
        r.addr.addrPort.port == server.addrPort.port) {
      return r;
    }
  }
}

}  // namespace zantor::protocol::shadowsocks
