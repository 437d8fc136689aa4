/*
 * Converts SOCKS5 addresses between text, socket endpoints and wire bytes, and frames UDP
 * datagrams around them. Each encoded address is 7 bytes for IPv4, 19 for IPv6 or the name length
 * plus 4, and that length rule is what the readers and splitters use to find where an address
 * ends. The handshake template calls the credential helpers before it logs in and ReadAddr last,
 * to take the bound address off the stream. Datagrams go through SplitAddr instead, which works on
 * bytes already in memory. The functions share no mutable state.
 */
#include "transport/socks5/socks5.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace zantor::transport::socks5 {

namespace net = platform::net;

const Error ErrVersion = Error::New("SOCKS version error");
// Returned when the server picks method 2 although the caller passed no credentials.
const Error ErrAuthFailed = Error::New("auth failed");
const Error ErrRejected = Error::New("rejected username/password");
// Returned when the server's chosen method is neither 0 nor 2, for example 0xff.
const Error ErrNeedAuth = Error::New("SOCKS need auth");
const Error ErrCredentialTooLong = Error::New("SOCKS username or password longer than 255 bytes");

// The code travels as a ReplyError detail, so callers can read the number without parsing the
// text.
Error NewReplyError(uint8_t code) {
  return Error::WithDetail(fmt::format("SOCKS error: {}", code), std::make_shared<ReplyError>(code));
}

namespace detail {

// A null user means no login and passes. A size of 256 would become 0 in the one-byte length
// field.
Error CheckCredentials(const SocksCredentials* user) {
  if (user && (user->User.size() > 255 || user->Pass.size() > 255)) return ErrCredentialTooLong;
  return {};
}

// For "user" and "pw" this gives 1, 4, "user", 2, "pw": 9 bytes. Checking the lengths here again
// keeps both casts below from truncating.
Result<std::vector<uint8_t>> AuthRequest(const SocksCredentials& user) {
  if (Error e = CheckCredentials(&user)) return e;
  std::vector<uint8_t> out;
  out.reserve(3 + user.User.size() + user.Pass.size());
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(user.User.size()));
  out.insert(out.end(), user.User.begin(), user.User.end());
  out.push_back(static_cast<uint8_t>(user.Pass.size()));
  out.insert(out.end(), user.Pass.begin(), user.Pass.end());
  return out;
}

}  // namespace detail

Result<Addr> ReadAddr(runtime::Reader& r, std::span<uint8_t> b) {
  // Checked before any read, so a refused buffer leaves the stream untouched.
  if (b.size() < MaxAddrLen) return runtime::ErrShortBuffer;
  if (auto x = runtime::ReadFull(r, b.first(1)); x.err) return x.err;
  size_t n;
  switch (b[0]) {
    case AtypIPv4:
      n = 1 + 4 + 2;
      break;
    case AtypDomainName:
      if (auto x = runtime::ReadFull(r, b.subspan(1, 1)); x.err) return x.err;
      // Reads the name plus two port bytes. A 255-byte name ends at 2 + 255 + 2 = 259, exactly
      // MaxAddrLen.
      if (auto x = runtime::ReadFull(r, b.subspan(2, size_t(b[1]) + 2)); x.err) return x.err;
      return Addr(b.begin(), b.begin() + b[1] + 4);
    case AtypIPv6:
      n = 1 + 16 + 2;
      break;
    default:
      // Raised locally for an unknown type byte; its length is unknown, so nothing further is
      // read.
      return NewReplyError(ErrAddressNotSupported);
  }
  // The type byte is already in b[0], so IPv4 needs 6 more bytes and IPv6 needs 18.
  if (auto x = runtime::ReadFull(r, b.subspan(1, n - 1)); x.err) return x.err;
  return Addr(b.begin(), b.begin() + n);
}

namespace {

void appendPort(Addr& a, uint16_t port) {
  a.push_back(static_cast<uint8_t>(port >> 8));
  a.push_back(static_cast<uint8_t>(port));
}

}  // namespace

std::optional<Addr> ParseAddr(std::string_view s) {
  auto hp = net::SplitHostPort(s);
  if (!hp) return std::nullopt;
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so the end check rejects "80x"; 65536 parses but
  // fails the range test.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  Addr a;
  if (auto ip = net::IP::Parse(host)) {
    net::IP u = ip->Unmap();
    a.push_back(u.Is4() ? AtypIPv4 : AtypIPv6);
    a.insert(a.end(), u.Bytes().begin(), u.Bytes().end());
  } else {
    if (host.size() > 255) return std::nullopt;
    a.push_back(AtypDomainName);
    a.push_back(static_cast<uint8_t>(host.size()));
    a.insert(a.end(), host.begin(), host.end());
  }
  appendPort(a, static_cast<uint16_t>(port));
  return a;
}

std::optional<Addr> ParseAddrToSocksAddr(const std::optional<net::Addr>& a) {
  if (!a) return std::nullopt;
  if (a->IsIP() && (a->network.starts_with("udp") || a->network.starts_with("tcp"))) {
    Addr out;
    net::IP ip = a->addrPort.ip.Unmap();
    if (ip.Is4()) {
      out.push_back(AtypIPv4);
      out.insert(out.end(), ip.Bytes().begin(), ip.Bytes().end());
    } else {
      out.push_back(AtypIPv6);
      out.insert(out.end(), ip.Bytes().begin(), ip.Bytes().end());
    }
    appendPort(out, a->addrPort.port);
    return out;
  }
  return ParseAddr(a->String());
}

// Unlike ParseAddr this does not unmap, so a mapped address keeps its IPv6 form.
Addr AddrFromStdAddrPort(const net::AddrPort& ap) {
  Addr out;
  out.reserve(19);
  if (ap.ip.Is4()) {
    out.push_back(AtypIPv4);
    out.insert(out.end(), ap.ip.Bytes().begin(), ap.ip.Bytes().end());
  } else {
    out.push_back(AtypIPv6);
    if (ap.ip.Is6()) {
      out.insert(out.end(), ap.ip.Bytes().begin(), ap.ip.Bytes().end());
    } else {
      // An IP that is neither version, as in a default AddrPort, becomes 16 zero bytes, which
      // keeps the length at 19.
      out.insert(out.end(), 16, 0);
    }
  }
  appendPort(out, ap.port);
  return out;
}

// Bytes after the address are ignored; callers use the result's size to find what follows.
std::optional<Addr> SplitAddr(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  size_t n;
  switch (b[0]) {
    case AtypIPv4:
      n = 7;
      break;
    case AtypDomainName:
      if (b.size() < 2) return std::nullopt;
      n = size_t(b[1]) + 4;
      break;
    case AtypIPv6:
      n = 19;
      break;
    default:
      return std::nullopt;
  }
  if (b.size() < n) return std::nullopt;
  return Addr(b.begin(), b.begin() + n);
}

// Sizes must match exactly, so an address with trailing bytes gives none.
std::optional<net::AddrPort> UDPAddr(const Addr& a) {
  if (a.empty()) return std::nullopt;
  if (a[0] == AtypIPv4 && a.size() == 7) {
    return net::AddrPort{net::IP::FromBytes(std::span(a).subspan(1, 4)), uint16_t(a[5] << 8 | a[6])};
  }
  if (a[0] == AtypIPv6 && a.size() == 19) {
    return net::AddrPort{net::IP::FromBytes(std::span(a).subspan(1, 16)), uint16_t(a[17] << 8 | a[18])};
  }
  return std::nullopt;
}

std::string AddrString(const Addr& a) {
  if (auto ap = UDPAddr(a)) return ap->String();
  if (a.size() >= 4 && a[0] == AtypDomainName && a.size() == size_t(a[1]) + 4) {
    uint16_t port = uint16_t(a[a.size() - 2] << 8 | a[a.size() - 1]);
    return net::JoinHostPort(std::string(a.begin() + 2, a.end() - 2), std::to_string(port));
  }
  return {};
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet) {
  // Makes the header and type byte readable; whether the address is complete is left to SplitAddr.
  if (packet.size() < 5) return Error::New("insufficient length of packet");
  if (packet[0] != 0 || packet[1] != 0) return Error::New("reserved fields should be zero");
  if (packet[2] != 0) return Error::New("discarding fragmented payload");
  auto addr = SplitAddr(packet.subspan(3));
  if (!addr) return Error::New("failed to read UDP header");
  // Taken before addr is moved from below. An IPv4 address puts the payload at 3 + 7 = 10.
  size_t hdr = 3 + addr->size();
  return UDPPacket{std::move(*addr), packet.subspan(hdr)};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const std::optional<Addr>& addr,
                                             std::span<const uint8_t> payload) {
  if (!addr || addr->empty()) return Error::New("address is invalid");
  // Reserved bytes, fragment number, address, payload.
  std::vector<uint8_t> out(3 + addr->size() + payload.size(), 0);
  std::copy(addr->begin(), addr->end(), out.begin() + 3);
  std::copy(payload.begin(), payload.end(), out.begin() + 3 + static_cast<std::ptrdiff_t>(addr->size()));
  return out;
}

}  // namespace zantor::transport::socks5
