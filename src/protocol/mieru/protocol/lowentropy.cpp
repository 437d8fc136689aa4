/*
 * Spreads payload bytes over masked 64-bit words, gathers them back, and makes random padding.
 * Encoder and decoder share one path: they check mode, half mask and rotation, double the half
 * mask to 64 bits, then derive a mask per word through which pdep places bits and pext collects
 * them. Both sides need the same mode, half mask and rotation. For padding,
 * maxPaddingSizeWithTrafficPattern gives a size limit, buildRecommendedPaddingOpts turns a limit
 * into options, and newPadding builds the bytes from them.
 */
#include "protocol/mieru/protocol/lowentropy.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "protocol/mieru/common/panic.h"
#include "protocol/mieru/common/printable.h"
#include "protocol/mieru/protocol/values.h"
#include "protocol/mieru/rng/rng.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Errorf;

// Hands the low bits of src, in order, to the one-bits of mask from lowest to highest. With src
// 101 and mask 11010 the slots are bits 1, 3 and 4, so the result is 10010. Source bits beyond the
// number of one-bits in mask are dropped, and an empty mask gives 0.
uint64_t pdepGeneric(uint64_t src, uint64_t mask) {
  uint64_t out = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1) {
    // mask & -mask isolates the lowest one-bit left, and mask & (mask - 1) below clears it, so the
    // loop runs once per one-bit.
    uint64_t lowest = mask & -mask;
    if (src & bit) out |= lowest;
    mask &= mask - 1;
  }
  return out;
}

// The inverse of pdepGeneric under the same mask: the bits found at the mask's one-bits are packed
// together at the low end, and bits outside the mask are ignored.
uint64_t pextGeneric(uint64_t src, uint64_t mask) {
  uint64_t out = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1) {
    uint64_t lowest = mask & -mask;
    if (src & lowest) out |= bit;
    mask &= mask - 1;
  }
  return out;
}

uint64_t (*pdep)(uint64_t, uint64_t) = pdepGeneric;
uint64_t (*pext)(uint64_t, uint64_t) = pextGeneric;

runtime::Result<LowEntropyParams> buildLowEntropyParams(int mode) {
  if (mode < 1 || mode > 4) return Errorf("invalid low entropy mode {}", mode);
  // Modes 1 to 4 give k = 4 to 7 and b = 16 to 28. The half mask is used twice in a 64-bit word,
  // so 4 * k ones become 8 * k slots, exactly enough for k bytes.
  const int k = 3 + mode;
  return LowEntropyParams{k, 4 * k};
}

runtime::Result<int> lowEntropyEncodedPayloadLen(int n, int mode) {
  auto p = buildLowEntropyParams(mode);
  if (!p) return p.error();
  if (n <= 0) return Errorf("invalid extracted payload length {}", n);
  // Rounds up, in 64 bits so that adding k - 1 cannot overflow for a large n. In mode 1, 5 bytes
  // give (5 + 3) / 4 = 2 words, or 16 encoded bytes; a short last word still takes all 8.
  const int64_t words = (int64_t{n} + p->k - 1) / p->k;
  if (words > kMaxLowEntropyWords)
    return Errorf("encoded payload length for {} bytes exceeds {}", n, kMaxEncodedLowEntropyLen);
  return static_cast<int>(words * 8);
}

runtime::Result<uint32_t> newLowEntropyHalfMask(int mode) {
  auto p = buildLowEntropyParams(mode);
  if (!p) return p.error();
  return rng::Uint32WithBits(p->b);
}

namespace {

// Accepts a value with at most one nonzero hex digit: 0 to 15 turn the mask right, multiples of 16
// up to 240 turn it left. 17 is refused because it would ask for both.
bool validRotation(int r) {
  return (r >= 0 && r <= 15) || (r >= 16 && r <= 240 && r % 16 == 0);
}

// The mask of word i, always derived from the unrotated mask.
uint64_t wordMask(uint64_t full, int rotation, size_t i) {
  // Word 0 uses the mask as it is. Later words turn it by step * i modulo 64: rotation 15 at word
  // 5 turns right by 75 % 64 = 11, and rotation 32 at word 3 turns left by 2 * 3 = 6. Rotating
  // keeps the number of one-bits, so every word has the same capacity.
  if (rotation == 0 || i == 0) return full;
  if (rotation <= 15) return std::rotr(full, static_cast<int>((uint64_t(rotation) * i) % 64));
  return std::rotl(full, static_cast<int>((uint64_t(rotation / 16) * i) % 64));
}

uint64_t loadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

void storeBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

runtime::Result<LowEntropyParams> validateLowEntropyCodecParams(int mode, uint32_t halfMask, int rotation) {
  auto p = buildLowEntropyParams(mode);
  if (!p) return p.error();
  // The count must be exact: with fewer ones pdep would drop payload bits, and with more a full
  // word would have unused slots.
  if (int ones = std::popcount(halfMask); ones != p->b)
    return Errorf("low entropy mask has {} one-bits, want {}", ones, p->b);
  if (!validRotation(rotation)) return Errorf("invalid low entropy mask rotation {}", rotation);
  return *p;
}

runtime::Result<Bytes> encodeLowEntropyPayloadWithPaddingBit(std::span<const uint8_t> data, int mode,
                                                            uint32_t halfMask, int rotation, int paddingBit) {
  auto p = validateLowEntropyCodecParams(mode, halfMask, rotation);
  if (!p) return p.error();
  if (paddingBit < 0 || paddingBit > 1) return Errorf("invalid low entropy padding bit {}", paddingBit);
  // The size is capped before the cast to int so that a huge span is refused as too long instead
  // of turning into a small or negative length. Empty data is refused here too.
  auto outLen = lowEntropyEncodedPayloadLen(static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)), mode);
  if (!outLen) return outLen.error();
  Bytes out(static_cast<size_t>(*outLen));
  const uint64_t full = uint64_t{halfMask} | (uint64_t{halfMask} << 32);
  size_t off = 0;
  for (size_t i = 0; off < data.size(); i++) {
    const size_t f = std::min<size_t>(p->k, data.size() - off);
    uint64_t x = 0;
    // The first byte ends up most significant, so it lands in the highest slots used.
    for (size_t j = 0; j < f; j++) x = (x << 8) | data[off + j];
    off += f;
    const uint64_t w = wordMask(full, rotation, i);
    // u marks the slots that hold payload in this word. f is at most 7, so the shift stays below
    // 64; in a short last word only the lowest 8 * f one-bits of the mask are marked.
    const uint64_t u = pdep((uint64_t(1) << (8 * f)) - 1, w);
    uint64_t v = pdep(x, w);
    // ~u covers the zero bits of the mask and also the unused slots of a short last word, so the
    // decoder can check both as padding.
    if (paddingBit == 1) v |= ~u;
    storeBE64(out.data() + 8 * i, v);
  }
  return out;
}

runtime::Result<Bytes> decodeLowEntropyPayload(std::span<const uint8_t> encoded, int n, int mode, uint32_t halfMask,
                                              int rotation) {
  auto p = validateLowEntropyCodecParams(mode, halfMask, rotation);
  if (!p) return p.error();
  auto want = lowEntropyEncodedPayloadLen(n, mode);
  if (!want) return want.error();
  // An exact match keeps the 8-byte loads below inside the input, since the loop reads one word
  // for each k bytes of n, rounded up.
  if (encoded.size() != static_cast<size_t>(*want))
    return Errorf("encoded payload length is {}, want {}", encoded.size(), *want);
  Bytes out(static_cast<size_t>(n));
  const uint64_t full = uint64_t{halfMask} | (uint64_t{halfMask} << 32);
  int paddingBit = 0;
  size_t off = 0;
  for (size_t i = 0; off < out.size(); i++) {
    const size_t f = std::min<size_t>(p->k, out.size() - off);
    const uint64_t w = loadBE64(encoded.data() + 8 * i);
    const uint64_t m = wordMask(full, rotation, i);
    const uint64_t u = pdep((uint64_t(1) << (8 * f)) - 1, m);
    const uint64_t pad = w & ~u;
    // The padding bit is not a parameter: word 0 reveals it, and later words must agree. At most
    // 56 bits carry payload, so ~u is not zero and the two patterns cannot be confused.
    if (i == 0) {
      if (pad == 0) {
        paddingBit = 0;
      } else if (pad == ~u) {
        paddingBit = 1;
      } else {
        return Errorf("low entropy chunk {} has mixed padding bits", i);
      }
    } else if (pad != (paddingBit == 0 ? 0 : ~u)) {
      return Errorf("low entropy chunk {} has non-uniform padding bits", i);
    }
    uint64_t x = pext(w, m);
    // Fills the chunk from its last byte backwards, because the lowest byte of x is the last one.
    for (size_t j = f; j-- > 0; x >>= 8) out[off + j] = static_cast<uint8_t>(x);
    off += f;
  }
  return out;
}

// ---- padding

int maxPaddingSizeWithTrafficPattern(int mtu, int transport, int payloadLen, int existingPadding,
                                     const appctl::TrafficPattern* pattern, int position) {
  int limit = 255;
  if (transport != kTransportTCP) {
    // What the datagram has left: 1400 - 1300 - 88 = 12. Padding already present is taken off
    // that, so 5 existing bytes leave 7; a negative room gives 0.
    const int room = mtu - payloadLen - kUDPOverhead;
    limit = existingPadding < room ? std::min(255, room - existingPadding) : 0;
  }
  if (pattern == nullptr || !pattern->padding) return limit;
  const auto& pad = *pattern->padding;
  const std::optional<int32_t>* field = nullptr;
  if (position == 0) field = &pad.maxMiddlePaddingLen;
  if (position == 1) field = &pad.maxEndPaddingLen;
  if (field == nullptr || !*field) return limit;
  const int32_t v = **field;
  // A pattern can lower the limit but not raise it, and a negative setting means no padding.
  return v < 0 ? 0 : std::min<int>(v, limit);
}

PaddingOpts buildRecommendedPaddingOpts(int maxLen, int existingLen, std::string_view user) {
  PaddingOpts o{maxLen, std::nullopt, std::nullopt};
  if (rng::FixedIntV(2, user) == 1) {
    entropyPaddingOpts e;
    // Only the length of the existing bytes is given, so random bytes of that length take their
    // place in the bit count.
    e.existingData.resize(static_cast<size_t>(std::max(0, existingLen)));
    common::CryptoRandFill(e.existingData);
    e.targetProbability = kEntropyTargetProbability;
    o.entropy = std::move(e);
  } else {
    // Capped at maxLen because asciiPadding panics when the printable run is longer than the
    // padding.
    o.ascii = asciiPaddingOpts{std::min(recommendedConsecutiveASCIILen(), maxLen)};
  }
  return o;
}

namespace {

Bytes asciiPadding(int maxLen, int a) {
  if (maxLen < a)
    common::Panic(
        fmt::format("Invalid padding options: maxLen {} is smaller than minConsecutiveASCIILen {}", maxLen, a));
  const int64_t length = a + rng::Intn(int64_t{maxLen} - a + 1);
  Bytes b(static_cast<size_t>(length));
  common::CryptoRandFill(b);
  if (a > 0) {
    // A start is drawn only when there is spare length; otherwise the printable run fills the
    // padding from 0.
    const size_t s = length > a ? static_cast<size_t>(rng::Uniform(static_cast<uint64_t>(length - a))) : 0;
    common::ToPrintableChar(b, s, s + static_cast<size_t>(a));
  }
  return b;
}

// Fills the padding with the more common bit value of the existing data and scatters the rarer
// one, aiming at targetProbability as its share over data and padding together.
Bytes entropyPadding(int maxLen, const entropyPaddingOpts& o) {
  if (!(o.targetProbability > 0 && o.targetProbability <= 0.5))
    common::Panic(fmt::format("Invalid padding options: targetProbability {:f} is out of range (0.0, 0.5]",
                              o.targetProbability));
  int64_t ones = 0;
  for (uint8_t c : o.existingData) ones += std::popcount(c);
  const int64_t bits = static_cast<int64_t>(o.existingData.size()) * 8;
  const int64_t zeros = bits - ones;
  // With no data both shares are one half, so the rarer value is zero.
  const bool rarerIsOne = bits > 0 && ones < zeros;
  const int64_t c = rarerIsOne ? ones : (bits > 0 ? zeros : 0);
  // The extra bits needed before c rare bits are down to the target share. For 100 bytes with 400
  // ones and a target of 0.325: 400 / 0.325 - 800 gives 430 bits, so at least 54 bytes.
  const double need = std::max(0.0, std::trunc(static_cast<double>(c) / o.targetProbability - static_cast<double>(bits)));
  const int64_t least = static_cast<int64_t>(std::ceil(need / 8));
  const int64_t length = maxLen > least ? least + rng::Intn(maxLen - least + 1) : maxLen;
  if (length <= 0) return {};
  int64_t t = static_cast<int64_t>(
                  std::trunc(o.targetProbability * 8 * static_cast<double>(length + static_cast<int64_t>(o.existingData.size())))) -
              c;
  // t is the number of rare bits still to add. In the same example 54 bytes give 400 - 400 = 0. It
  // goes negative when maxLen is too small to dilute the data, hence the lower clamp.
  t = std::clamp<int64_t>(t, 0, 8 * length);
  Bytes b(static_cast<size_t>(length), rarerIsOne ? 0x00 : 0xFF);
  for (int64_t i = 0; i < t; i++) {
    // Positions may repeat, so t is an upper bound on the rare bits set, not an exact count.
    const uint64_t pos = rng::Uniform(static_cast<uint64_t>(8 * length));
    const uint8_t bit = static_cast<uint8_t>(1u << (pos % 8));
    if (rarerIsOne)
      b[pos / 8] |= bit;
    else
      b[pos / 8] &= static_cast<uint8_t>(~bit);
  }
  return b;
}

}  // namespace

// The ASCII options win if both are given.
Bytes newPadding(int maxLen, const asciiPaddingOpts* ascii, const entropyPaddingOpts* entropy) {
  if (ascii != nullptr) return asciiPadding(maxLen, ascii->minConsecutiveASCIILen);
  if (entropy == nullptr) common::Panic("Detailed padding options are not provided");
  return entropyPadding(maxLen, *entropy);
}

}  // namespace zantor::protocol::mieru::protocol
