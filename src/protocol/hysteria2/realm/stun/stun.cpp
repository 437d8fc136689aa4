/*
 * Builds STUN binding requests and reads the public address out of answers. Decode checks the
 * header and keeps just the declared message in Raw; XORMappedAddress then walks the attributes in
 * Raw and unmasks the address with the cookie and transaction ID from the same bytes. Numbers are
 * big-endian and handled byte by byte, so neither alignment nor the host's byte order matters.
 */
#include "protocol/hysteria2/realm/stun/stun.h"

#include <cstring>

#include "platform/crypto/random.h"
#include "runtime/errorf.h"

namespace zantor::protocol::hysteria2::realm::stun {

using platform::net::AddrPort;
using platform::net::IP;
using runtime::Error;
using runtime::Errorf;
using runtime::Result;

namespace {

uint16_t stunBe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Widened before the shift: as an int, a byte of 0x80 or more moved up by 24 would reach the sign
// bit.
uint32_t stunBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

Result<Message> NewBindingRequest() {
  Message m;
  // The system's source never fails here (it aborts the process instead),
  // so the request always comes back.
  platform::crypto::RandomBytes(m.TransactionID);
  m.Raw.resize(kHeaderSize);
  uint8_t* p = m.Raw.data();
  p[0] = kBindingRequest >> 8;
  p[1] = kBindingRequest & 0xff;
  // The length field leaves out the 20-byte header, and no attributes follow.
  p[2] = p[3] = 0;
  p[4] = kMagicCookie >> 24;
  p[5] = (kMagicCookie >> 16) & 0xff;
  p[6] = (kMagicCookie >> 8) & 0xff;
  p[7] = kMagicCookie & 0xff;
  std::memcpy(p + 8, m.TransactionID.data(), m.TransactionID.size());
  return m;
}

Result<Message> Decode(std::span<const uint8_t> b) {
  // Must come first, as the header reads below go up to byte 19.
  if (b.size() < kHeaderSize) return Errorf("STUN message too short: {}", b.size());
  if (stunBe32(b.data() + 4) != kMagicCookie) return Error::New("invalid STUN magic cookie");
  // A length field of 0x003c gives 20 + 60 = 80 bytes.
  size_t total = kHeaderSize + stunBe16(b.data() + 2);
  if (b.size() < total) return Error::New("truncated STUN message");
  Message m;
  m.Raw.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(total));
  std::memcpy(m.TransactionID.data(), b.data() + 8, m.TransactionID.size());
  return m;
}

Result<AddrPort> Message::XORMappedAddress() const {
  std::span<const uint8_t> rest(Raw);
  rest = rest.size() > kHeaderSize ? rest.subspan(kHeaderSize) : std::span<const uint8_t>{};
  for (;;) {
    if (rest.size() < 4) return Error::New("XOR-MAPPED-ADDRESS not found");
    uint16_t type = stunBe16(rest.data());
    size_t len = stunBe16(rest.data() + 2);
    // len leaves out the padding to a multiple of 4: a 5-byte value takes 4 + 8 = 12 bytes. The
    // result is at least 4, so each skip moves forward.
    size_t padded = 4 + ((len + 3) & ~size_t{3});
    if (padded > rest.size()) return Error::New("truncated STUN attribute");
    if (type != kAttrXorMappedAddress) {
      rest = rest.subspan(padded);
      continue;
    }
    const uint8_t* v = rest.data() + 4;
    // The family and the port lie in the first 4 bytes of the value.
    if (len < 4) return Errorf("XOR-MAPPED-ADDRESS too short: {}", len);
    uint8_t family = v[1];
    if (family != 1 && family != 2) return Errorf("unknown XOR-MAPPED-ADDRESS family: {}", family);
    size_t addrLen = family == 1 ? 4 : 16;
    if (len != 4 + addrLen) return Errorf("XOR-MAPPED-ADDRESS length mismatch: {}", len);
    // The mask: the cookie, then the transaction ID (only IPv6 reaches it).
    uint8_t mask[16];
    std::memcpy(mask, Raw.data() + 4, 16);
    uint8_t addr[16];
    for (size_t i = 0; i < addrLen; ++i) addr[i] = v[4 + i] ^ mask[i];
    // The port is masked with the cookie's upper half: 0xa147 ^ 0x2112 = 0x8055, which is 32853.
    uint16_t port = stunBe16(v + 2) ^ (kMagicCookie >> 16);
    return AddrPort{IP::FromBytes({addr, addrLen}), port};
  }
}

}  // namespace zantor::protocol::hysteria2::realm::stun
