// The low-entropy codec and padding. Sealed Mieru bytes look uniformly
// random; the codec re-encodes a data segment's ciphertext so every 8-byte
// word carries only 4 to 7 payload bytes, spread over the one-bits of a mask,
// with all other bits set to one constant, and padding surrounds payloads
// with random, printable or bit-biased bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/mieru/appctl/appctl.h"
#include "protocol/mieru/protocol/metadata.h"
#include "runtime/result.h"

namespace zantor::protocol::mieru::protocol {

// Payload bytes per word (k) and one-bits of the 32-bit half mask (b).
struct LowEntropyParams {
  int k;
  int b;
};

// The codec's largest number of words per payload.
inline constexpr int kMaxLowEntropyWords = 8191;
inline constexpr int kMaxEncodedLowEntropyLen = 65535;

runtime::Result<LowEntropyParams> buildLowEntropyParams(int mode);
// 8 * ceil(n / k); refuses n <= 0 and more than 8191 words.
runtime::Result<int> lowEntropyEncodedPayloadLen(int n, int mode);
// A half mask with exactly b one-bits at random positions.
runtime::Result<uint32_t> newLowEntropyHalfMask(int mode);
runtime::Result<LowEntropyParams> validateLowEntropyCodecParams(int mode, uint32_t halfMask, int rotation);

runtime::Result<Bytes> encodeLowEntropyPayloadWithPaddingBit(std::span<const uint8_t> data, int mode,
                                                            uint32_t halfMask, int rotation, int paddingBit);
runtime::Result<Bytes> decodeLowEntropyPayload(std::span<const uint8_t> encoded, int n, int mode, uint32_t halfMask,
                                              int rotation);

// Software parallel bit deposit and extract. The codec calls them through
// these function values, so a hardware version may be put in their place.
uint64_t pdepGeneric(uint64_t src, uint64_t mask);
uint64_t pextGeneric(uint64_t src, uint64_t mask);
extern uint64_t (*pdep)(uint64_t, uint64_t);
extern uint64_t (*pext)(uint64_t, uint64_t);

// ---- padding

// The transport values (appctl::TransportProtocol numbers are not used on
// the wire here: TCP is 1, anything else is UDP).
inline constexpr int kTransportTCP = 1;
inline constexpr int kTransportUDP = 2;

struct asciiPaddingOpts {
  int minConsecutiveASCIILen = 0;
};
struct entropyPaddingOpts {
  Bytes existingData;
  double targetProbability = 0;
};

inline constexpr double kEntropyTargetProbability = 0.325;
// Fixed overhead of a UDP segment: nonce, sealed metadata and payload tag.
inline constexpr int kUDPOverhead = 88;

// position 0 is the middle padding, 1 the end padding.
int maxPaddingSizeWithTrafficPattern(int mtu, int transport, int payloadLen, int existingPadding,
                                     const appctl::TrafficPattern* pattern, int position);

struct PaddingOpts {
  int maxLen;
  std::optional<asciiPaddingOpts> ascii;
  std::optional<entropyPaddingOpts> entropy;
};
// Options for a session segment's end padding; each user name sticks to one
// style.
PaddingOpts buildRecommendedPaddingOpts(int maxLen, int existingLen, std::string_view user);

// Exactly one of the options is given; invalid options are programming
// errors.
Bytes newPadding(int maxLen, const asciiPaddingOpts* ascii, const entropyPaddingOpts* entropy);

}  // namespace zantor::protocol::mieru::protocol
