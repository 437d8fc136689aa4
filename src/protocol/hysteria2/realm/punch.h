// Hole punching between the two peers of a rendezvous. Each side sends
// probes from the socket its STUN binding was made on to every address the
// other side registered, every 100 ms, until a genuine packet of this
// rendezvous arrives: the other side's probe (answered at once) or its
// answer to one of ours. Either one means a path through both NATs is open.
//
// A punch packet: 8 random salt bytes, then, masked with SHA-256(key ‖
// salt), an 8-byte magic, the type (1 probe, 2 answer), the 16-byte nonce
// of the rendezvous and 0 to 1,024 random padding bytes. The salt makes
// every packet look different; the padding hides the packet kind's size.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/net/conn.h"
#include "protocol/hysteria2/realm/control.h"

namespace zantor::protocol::hysteria2::realm {

using platform::net::PacketConnPtr;
using runtime::Duration;

inline constexpr uint8_t kPunchProbe = 1;
inline constexpr uint8_t kPunchAnswer = 2;
inline constexpr size_t kPunchSaltSize = 8;
inline constexpr size_t kPunchHeaderSize = 33;  // salt, magic, type, nonce
inline constexpr size_t kPunchMaxPadding = 1024;
inline constexpr size_t kPunchMaxSize = kPunchHeaderSize + kPunchMaxPadding;
// The random bytes one packet draws: salt, two bytes for the padding
// length, the padding.
inline constexpr size_t kPunchRandomSize = kPunchSaltSize + 2 + kPunchMaxPadding;
// Marks a genuine punch packet; both peers use the same.
inline constexpr std::array<uint8_t, 8> kPunchMagic{'h', '2', 'r', 'e', 'a', 'l', 'm', 'P'};
inline constexpr Duration kPunchInterval = std::chrono::milliseconds(100);
inline constexpr Duration kPunchTimeout = std::chrono::seconds(10);

struct PunchResult {
  AddrPort PeerAddr;
  uint8_t Type = 0;
};

Result<std::vector<uint8_t>> EncodePunchPacket(uint8_t type, std::span<const uint8_t, 16> nonce,
                                               std::span<const uint8_t, 32> key);
// The same from given random bytes (salt, padding length, padding).
std::vector<uint8_t> EncodePunchPacketFrom(uint8_t type, std::span<const uint8_t, 16> nonce,
                                           std::span<const uint8_t, 32> key,
                                           std::span<const uint8_t, kPunchRandomSize> random);
// The packet's type, when it is a genuine packet of this nonce and key.
Result<uint8_t> DecodePunchPacket(std::span<const uint8_t> packet, std::span<const uint8_t, 16> nonce,
                                  std::span<const uint8_t, 32> key);

// The addresses probes go to: the peer's usable addresses, each once, then
// for an IPv4 address whose ports sit close together (a NAT that maps each
// destination to the next port or so) the ports around and above them.
std::vector<AddrPort> CandidatePunchAddrs(const std::vector<AddrPort>& peer);

// Punches from conn (which the caller keeps; its read deadline is cleared
// on return) for at most 10 s.
Result<PunchResult> Punch(const Context& ctx, const PacketConnPtr& conn, const std::vector<AddrPort>& peer,
                          const PunchMetadata& meta);

}  // namespace zantor::protocol::hysteria2::realm
