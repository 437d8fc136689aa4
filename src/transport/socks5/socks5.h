// The client side of SOCKS version 5 with the user name and password method:
// the handshake, the address form and the UDP datagram encoding. Used by the
// SOCKS5 adapter and by the protocols that put a SOCKS address on their wire.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/addr.h"
#include "runtime/error.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::transport::socks5 {

using runtime::Error;
using runtime::Result;

// A SOCKS address: type byte, address, 2-byte big-endian port.
using Addr = std::vector<uint8_t>;

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdUDPAssociate = 3;

// The longest address (1 + 1 + 255 + 2); ReadAddr wants a buffer this big.
inline constexpr size_t MaxAddrLen = 259;

// A SOCKS reply code: the text is "SOCKS error: <code>". The codec itself
// produces code 8 (address type not supported).
struct ReplyError : runtime::ErrorDetail {
  explicit ReplyError(uint8_t c) : code(c) {}
  uint8_t code;
};
Error NewReplyError(uint8_t code);
inline constexpr uint8_t ErrAddressNotSupported = 8;

extern const Error ErrVersion;            // "SOCKS version error"
extern const Error ErrAuthFailed;         // "auth failed"
extern const Error ErrRejected;           // "rejected username/password"
extern const Error ErrNeedAuth;           // "SOCKS need auth"
extern const Error ErrCredentialTooLong;  // a user name or password over 255 bytes

struct SocksCredentials {
  std::string User;
  std::string Pass;
};

// Runs the client handshake on rw and returns the server's bound address.
// Credentials longer than 255 bytes are refused before anything is written:
// the one-byte length could not describe them and the stream would lose step.
// The caller owns rw and its deadlines.
template <class RW>
Result<Addr> ClientHandshake(RW& rw, const Addr& addr, uint8_t command, const SocksCredentials* user);

// Reads one address into the start of b (at least MaxAddrLen bytes).
Result<Addr> ReadAddr(runtime::Reader& r, std::span<uint8_t> b);

// "host:port" to an address; none when it cannot be encoded.
std::optional<Addr> ParseAddr(std::string_view hostport);
// A network address to an address: IP endpoints directly, anything else
// through its "host:port" text.
std::optional<Addr> ParseAddrToSocksAddr(const std::optional<platform::net::Addr>& a);
Addr AddrFromStdAddrPort(const platform::net::AddrPort& ap);
// The address at the start of b, or none.
std::optional<Addr> SplitAddr(std::span<const uint8_t> b);
// The UDP endpoint of an IPv4 or IPv6 address; none for a name.
std::optional<platform::net::AddrPort> UDPAddr(const Addr& a);
// "host:port" text of an address ("" for an empty or malformed one).
std::string AddrString(const Addr& a);

struct UDPPacket {
  Addr addr;
  std::span<const uint8_t> payload;  // a view into the decoded datagram
};
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(const std::optional<Addr>& addr,
                                             std::span<const uint8_t> payload);

// ---- implementation of the template ----

namespace detail {
Result<std::vector<uint8_t>> AuthRequest(const SocksCredentials& user);
Error CheckCredentials(const SocksCredentials* user);
}  // namespace detail

template <class RW>
Result<Addr> ClientHandshake(RW& rw, const Addr& addr, uint8_t command, const SocksCredentials* user) {
  if (Error e = detail::CheckCredentials(user)) return e;
  uint8_t buf[MaxAddrLen];
  const uint8_t greeting[3] = {5, 1, static_cast<uint8_t>(user ? 2 : 0)};
  if (auto w = rw.Write(greeting); w.err) return w.err;
  if (auto r = runtime::ReadFull(rw, std::span<uint8_t>(buf, 2)); r.err) return r.err;
  if (buf[0] != 5) return ErrVersion;
  if (buf[1] == 2) {
    if (!user) return ErrAuthFailed;
    auto req = detail::AuthRequest(*user);
    if (!req) return req.error();
    if (auto w = rw.Write(*req); w.err) return w.err;
    if (auto r = runtime::ReadFull(rw, std::span<uint8_t>(buf, 2)); r.err) return r.err;
    if (buf[1] != 0) return ErrRejected;
  } else if (buf[1] != 0) {
    return ErrNeedAuth;
  }
  std::vector<uint8_t> req{5, command, 0};
  req.insert(req.end(), addr.begin(), addr.end());
  if (auto w = rw.Write(req); w.err) return w.err;
  if (auto r = runtime::ReadFull(rw, std::span<uint8_t>(buf, 3)); r.err) return r.err;
  if (buf[1] != 0) return NewReplyError(buf[1]);
  return ReadAddr(rw, buf);
}

}  // namespace zantor::transport::socks5
