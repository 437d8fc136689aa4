// Version 6's shaping profile (mode default): about forty parameters drawn
// once from the pre-shared key, so that a client and a server sharing the
// key agree on every record's prefix length, padding, mixing positions and
// the salt's place without sending them. Draws are SplitMix64 finalisations
// of one of seven namespace values (from a BLAKE2b-256 digest of the key)
// mixed with a fixed kind, an index and an extra value (constants.h).
//
// The profile also makes the cover bytes (record prefixes, padding and the
// salt block's filler; four generators that fix the bytes' statistics),
// exchanges bytes between a record's padding and its sealed payload, and
// hides the direction's salt in the first record's salt block.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zantor::protocol::snell::snellv6 {

inline constexpr uint64_t kGamma = 0x9E3779B97F4A7C15;

// SplitMix64's finaliser and the fold of a 64-bit value to 32 bits.
constexpr uint64_t Finalise(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}
constexpr uint32_t Fold32(uint64_t z) { return uint32_t(z ^ (z >> 32)); }

// Namespace indices, in derivation order.
enum Namespace : int { NsProfile, NsPrefix, NsMotif, NsSalt, NsMix, NsChunk, NsWrite, NsCount };

// The salt block's cover bytes are drawn at this index.
inline constexpr uint32_t kSaltBlockIndex = 0xFFFFFFFF;
// The largest padding growth toward a write target, and the headroom over
// padMax that a first record's cover may reach.
inline constexpr int64_t kMaxPadGrowth = 730;

struct Profile {
  std::array<uint64_t, NsCount> namespaces{};
  uint32_t generator = 0;
  int64_t padMin = 0, padMax = 0;
  uint32_t padCount = 0, padInterval = 0;
  int64_t smallLimit = 0;
  uint32_t bitMin = 0, bitMax = 0;
  int64_t prefixMinRecord = 0, prefixMaxRecord = 0;
  uint32_t mixMode = 0, mixRounds = 0;
  int64_t mixStride = 0, mixOffsetBase = 0, mixBlock = 0;
  uint32_t chunkPolicy = 0;
  int64_t chunkInitial = 0, firstRecordCap = 0, chunkMax = 0, chunkStep = 0, chunkJitter = 0;
  int64_t idleResetSec = 0;
  uint32_t writePolicy = 0, writeFirst = 0;
  std::array<int64_t, 8> chunkBuckets{}, writeBuckets{}, writeSeq{};
  int64_t writeJitter = 0, writeJitterPct = 0;
  int64_t g1 = 0, g2 = 0, g3 = 0, g4 = 0, g5 = 0, g6 = 0;
  int64_t saltBlockLen = 0, mixStrideHandshake = 0;
  uint32_t mixRoundsHandshake = 0;
  int64_t recordPrefixMax = 0, padMaxHeadroom = 0;

  // The keyed draws over namespace ns.
  uint32_t prf32(Namespace ns, uint32_t kind, uint64_t index, uint64_t extra) const;
  uint32_t prfStatic(Namespace ns, uint32_t kind, uint64_t index) const;
  void prfBytes(Namespace ns, uint32_t kind, uint64_t index, std::span<uint8_t> out) const;

  // Per-record decisions; s is the record's sequence number in its
  // direction.
  int64_t recordPrefixLen(uint32_t s) const;
  int64_t chunkPayloadLimit(uint32_t s, int64_t size) const;
  int64_t writeTarget(uint32_t s, int64_t size) const;
  // n payload bytes, p prefix bytes; in a direction's first record k is the
  // salt block's length and f = k - 16 its filler, else both 0.
  int64_t paddingLen(uint32_t s, int64_t n, int64_t p, int64_t f, int64_t k) const;

  // Cover bytes for index (a sequence number, or kSaltBlockIndex).
  void fillPadding(uint32_t index, std::span<uint8_t> b) const;
  // Exchanges bytes between padding and the sealed payload; its own
  // inverse.
  void mixPaddingPayload(uint32_t s, std::span<uint8_t> padding, std::span<uint8_t> payload) const;
  // The salt into a block of saltBlockLen cover bytes, and back.
  void writeSaltBlock(std::span<const uint8_t, 16> salt, std::span<uint8_t> block) const;
  std::array<uint8_t, 16> extractSalt(std::span<const uint8_t> block) const;

 private:
  // The salt's 16 positions in the block and their masks.
  void saltPlaces(std::array<uint32_t, 16>& pos, std::array<uint8_t, 16>& mask) const;
};

// The profile of a pre-shared key (never empty: the client refuses that).
Profile NewProfile(std::span<const uint8_t> psk);

}  // namespace zantor::protocol::snell::snellv6
