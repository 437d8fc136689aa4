// The destination address that both TUIC versions put in their commands:
// a type byte, the address bytes in their wire form (a domain name keeps
// its length byte in front) and a port. Version 5 also has the type "none"
// (0xFF), which fragments after the first carry in place of an address.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "constant/constant.h"
#include "platform/net/addr.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::transport::tuic::types {

using Bytes = std::vector<uint8_t>;
using runtime::Error;
using runtime::Result;

inline constexpr uint8_t kAtypDomain = 0x00;
inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypIPv6 = 0x02;
inline constexpr uint8_t kAtypNone = 0xFF;

struct Address {
  uint8_t type = kAtypNone;
  Bytes addr;  // wire form: for a domain name, the length byte and the name
  uint16_t port = 0;

  // Appends the wire form. noneType: whether 0xFF means "no address, no
  // port" (version 5); version 4 writes type, bytes and port always.
  void AppendTo(Bytes& out, bool noneType = true) const;
  size_t EncodedLen(bool noneType = true) const;
  // "host:port", "[name:with:colons]:port", "1.2.3.4:53", "[::1]:53", or
  // "invalid AddrPort".
  std::string String() const;
  // The IP and port for an address of 4 or 16 bytes (else invalid).
  platform::net::AddrPort AddrPort() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// Reads one address: the type, its bytes (none for an unknown type) and,
// unless the type is "none" where noneType holds, the port.
Result<Address> ReadAddress(runtime::Reader& r, bool noneType = true);

// The destination of a connection record: by host name when one is set or
// the IP is not valid, else by IP. A host name over 255 bytes cannot be
// described by the length byte and is refused.
Result<Address> NewAddress(const constant::Metadata& m);
// An IP destination; an IPv4-mapped IPv6 address becomes IPv4.
Address NewAddressAddrPort(const platform::net::AddrPort& ap);
// Any destination given as a network address.
Result<Address> NewAddressNetAddr(const platform::net::Addr& a);

// The two bytes in front of every command.
struct CommandHead {
  uint8_t ver = 0;
  uint8_t type = 0;
};
// Any version byte is taken: the reader of each version knows its layout.
Result<CommandHead> ReadCommandHead(runtime::Reader& r);
// The text form of a command type in error messages ("Packet",
// "UnknowCommand: 0x7"); 0xFF is "Response" in version 4 only.
std::string CommandTypeText(uint8_t type, bool v4);
// "error command type: <text form>".
Error ErrCommandType(uint8_t type, bool v4);

// Reads from a byte span; running out is ErrUnexpectedEOF (ErrEOF when
// nothing at all was left).
class SpanReader final : public runtime::Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> b) : b_(b) {}
  runtime::IoResult Read(std::span<uint8_t> p) override;
  size_t Remaining() const { return b_.size(); }

 private:
  std::span<const uint8_t> b_;
};

// Reads exactly p.size() bytes; a short stream is an error.
Error ReadExact(runtime::Reader& r, std::span<uint8_t> p);
Result<uint8_t> ReadU8(runtime::Reader& r);
Result<uint16_t> ReadU16(runtime::Reader& r);
Result<uint32_t> ReadU32(runtime::Reader& r);
void PutU16(Bytes& out, uint16_t v);
void PutU32(Bytes& out, uint32_t v);

}  // namespace zantor::transport::tuic::types
