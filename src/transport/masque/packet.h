// The IP packet work of a CONNECT-IP tunnel: the checks on packets that
// arrive, the TTL (hop limit) step of packets that leave, the ICMP answer
// for a packet too large for the tunnel, and the authority of the
// tunnel's URL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/url/url.h"
#include "runtime/error.h"

namespace zantor::transport::masque {

using Bytes = std::vector<uint8_t>;

// A packet from the server: not empty, IPv4 of at least 20 bytes or IPv6 of
// at least 40. Addresses are not checked.
runtime::Error CheckIncoming(std::span<const uint8_t> pkt);

// Makes a packet ready to leave, in place: the IPv4 TTL (with the header
// checksum) or the IPv6 hop limit goes down by one; a packet whose TTL
// would reach 0 is refused. An empty packet passes unchanged.
runtime::Error PrepareOutgoing(std::span<uint8_t> pkt);

// The one's-complement sum of b's 16-bit big-endian words, folded (not
// inverted), starting from sum.
uint32_t ChecksumAdd(std::span<const uint8_t> b, uint32_t sum = 0);
uint16_t ChecksumFinish(uint32_t sum);

// The ICMP answer telling pkt's sender that packets above mtu do not fit
// (ICMPv4 fragmentation needed, ICMPv6 packet too big), from pkt's
// destination; empty when pkt is not a whole IP header.
Bytes ComposeICMPTooLarge(std::span<const uint8_t> pkt, uint16_t mtu);

// The URL's host with ":443" added when it has no port (an IPv6 host in
// brackets); a URL without a host gives its text unchanged.
std::string AuthorityFromURL(const platform::url::URL& u);

}  // namespace zantor::transport::masque
