/*
 * Checks and edits raw IP packets at the byte level for the tunnel, and builds ICMP answers from
 * them. The version in the top four bits of the first byte selects the IPv4 or IPv6 path, and
 * header lengths are checked before fixed offsets are used. Both the TTL step and the ICMP answers
 * go through ChecksumAdd and ChecksumFinish. The functions share no state, so their calls need no
 * order.
 */
#include "transport/masque/packet.h"

#include <algorithm>
#include <cstring>

#include "runtime/errorf.h"

namespace zantor::transport::masque {

using runtime::Error;

Error CheckIncoming(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return Error::New("connect-ip: empty packet");
  switch (pkt[0] >> 4) {
    case 4:
      if (pkt.size() < 20) return Error::New("connect-ip: malformed datagram: too short");
      return {};
    case 6:
      if (pkt.size() < 40) return Error::New("connect-ip: malformed datagram: too short");
      return {};
    default:
      return runtime::Errorf("connect-ip: unknown IP versions: {}", pkt[0] >> 4);
  }
}

// An odd last byte counts as the high half of a word: 12 34 56 sums to 0x1234 + 0x5600 = 0x6834.
// When a sum is chained over several pieces, those before the last must therefore have even
// length. Folding waits until the end, so a call that starts from a folded sum can take 65,536
// words before 32 bits could overflow.
uint32_t ChecksumAdd(std::span<const uint8_t> b, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (i < b.size()) sum += uint32_t(b[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

Error PrepareOutgoing(std::span<uint8_t> pkt) {
  if (pkt.empty()) return {};
  switch (pkt[0] >> 4) {
    case 4: {
      if (pkt.size() < 20) return Error::New("connect-ip: IPv4 packet too short");
      // Refused before anything is written, so a rejected packet is left as it was.
      if (pkt[8] <= 1) return runtime::Errorf("connect-ip: datagram TTL too small: {}", pkt[8]);
      pkt[8]--;
      // The whole header, options included, but never past the packet.
      size_t hl = std::min<size_t>(size_t(pkt[0] & 0x0f) * 4, pkt.size());
      // A length field below 5 would leave out part of the fixed header; the size check above
      // guarantees these 20 bytes. A first byte of 0x46 gives 24.
      if (hl < 20) hl = 20;
      // The old checksum must be cleared first, or it would be added into the new one.
      pkt[10] = pkt[11] = 0;
      uint16_t c = ChecksumFinish(ChecksumAdd(pkt.first(hl)));
      pkt[10] = uint8_t(c >> 8);
      pkt[11] = uint8_t(c);
      return {};
    }
    case 6:
      if (pkt.size() < 40) return Error::New("connect-ip: IPv6 packet too short");
      if (pkt[7] <= 1) return runtime::Errorf("connect-ip: datagram Hop Limit too small: {}", pkt[7]);
      // The IPv6 header has no checksum, so nothing else needs updating.
      pkt[7]--;
      return {};
    default:
      return runtime::Errorf("connect-ip: unknown IP versions: {}", pkt[0] >> 4);
  }
}

Bytes ComposeICMPTooLarge(std::span<const uint8_t> pkt, uint16_t mtu) {
  if (pkt.empty()) return {};
  if (pkt[0] >> 4 == 4) {
    if (pkt.size() < 20) return {};
    // As much of the packet as keeps the answer within 576 bytes.
    size_t quoted = std::min<size_t>(pkt.size(), 576 - 28);
    Bytes b(28 + quoted, 0);
    b[0] = 0x45;
    b[2] = uint8_t(b.size() >> 8);
    b[3] = uint8_t(b.size());
    b[8] = 64;
    b[9] = 1;  // ICMP
    // Source and destination trade places, so the answer travels back to the packet's sender.
    std::memcpy(&b[12], &pkt[16], 4);
    std::memcpy(&b[16], &pkt[12], 4);
    uint16_t hc = ChecksumFinish(ChecksumAdd(std::span(b).first(20)));
    b[10] = uint8_t(hc >> 8);
    b[11] = uint8_t(hc);
    b[20] = 3;  // destination unreachable
    b[21] = 4;  // fragmentation needed
    b[26] = uint8_t(mtu >> 8);
    b[27] = uint8_t(mtu);
    // The quote has to be in place before the ICMP checksum, which covers it.
    std::memcpy(&b[28], pkt.data(), quoted);
    uint16_t ic = ChecksumFinish(ChecksumAdd(std::span(b).subspan(20)));
    b[22] = uint8_t(ic >> 8);
    b[23] = uint8_t(ic);
    return b;
  }
  if (pkt[0] >> 4 == 6) {
    if (pkt.size() < 40) return {};
    // The answer stays within the IPv6 minimum MTU.
    size_t quoted = std::min<size_t>(pkt.size(), 1280 - 48);
    Bytes b(48 + quoted, 0);
    b[0] = 0x60;
    // Counts what follows the 40-byte header: a 1,400-byte packet gives 8 + 1,232 = 1,240, or
    // 0x04d8.
    size_t plen = 8 + quoted;
    b[4] = uint8_t(plen >> 8);
    b[5] = uint8_t(plen);
    b[6] = 58;  // ICMPv6
    b[7] = 64;
    std::memcpy(&b[8], &pkt[24], 16);
    std::memcpy(&b[24], &pkt[8], 16);
    b[40] = 2;  // packet too big
    b[44] = uint8_t(uint32_t(mtu) >> 24);
    b[45] = uint8_t(uint32_t(mtu) >> 16);
    b[46] = uint8_t(mtu >> 8);
    b[47] = uint8_t(mtu);
    std::memcpy(&b[48], pkt.data(), quoted);
    // The pseudo-header: addresses, upper-layer length, next header.
    uint32_t sum = ChecksumAdd(std::span(b).subspan(8, 32));
    // Both pseudo-header pieces, 32 and 8 bytes, have even length, so the sum can be carried on
    // into the ICMPv6 message.
    uint8_t tail[8] = {0, 0, uint8_t(plen >> 8), uint8_t(plen), 0, 0, 0, 58};
    sum = ChecksumAdd(tail, sum);
    uint16_t ic = ChecksumFinish(ChecksumAdd(std::span(b).subspan(40), sum));
    b[42] = uint8_t(ic >> 8);
    b[43] = uint8_t(ic);
    return b;
  }
  return {};
}

std::string AuthorityFromURL(const platform::url::URL& u) {
  if (u.host.empty()) return u.text;
  if (!u.port.empty()) return u.hostPort;
  return u.hostIsIPv6 ? "[" + u.host + "]:443" : u.host + ":443";
}

}  // namespace zantor::transport::masque
