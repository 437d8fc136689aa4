/*
 * Turns an encoded traffic pattern into a checked and completed one. Decode only parses; NewConfig
 * runs Validate on the given pattern, copies it, and lets generateImplicit fill the gaps in the
 * copy. Each gap is filled by a draw keyed on the seed and the setting's path, or by a fixed value
 * while unlockAll is off, so equal input and seed give equal results.
 */
#include "protocol/mieru/trafficpattern/trafficpattern.h"

#include <fmt/format.h>

#include <string>

#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "protocol/mieru/appctl/wire.h"
#include "protocol/mieru/rng/rng.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::trafficpattern {

using runtime::Error;
using runtime::Errorf;

namespace {

constexpr int kMaxNonceLen = 12;
constexpr int kMaxPaddingLen = 255;
constexpr int kMaxSleepMs = 100;
constexpr int kLowEntropyModes = 5;      // OFF and the four codec modes
constexpr int kMaskRotationValues = 31;  // none, right 1..15, left 1..15

// Two ranges are valid: 0 to 15, and the multiples of 16 from 16 to 240. So 16 passes, while 17
// and 256 fail.
bool validMaskRotation(int32_t r) {
  return (r >= 0 && r <= 15) || (r >= 16 && r <= 240 && r % 16 == 0);
}

// A quoted text with Go-style escapes, for messages that show a user's
// string.
std::string quoted(std::string_view s) {
  // Works byte by byte, so a two-byte UTF-8 character comes out as two \x escapes. The unsigned
  // type keeps bytes from 0x80 up from turning negative in the comparisons.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f || c >= 0x80)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

runtime::Result<std::shared_ptr<TrafficPattern>> Decode(std::string_view text) {
  auto raw = platform::encoding::StdBase64.Decode(text);
  if (!raw) return Error::Wrap(raw.error(), "decode base64 string failed");
  auto p = appctl::UnmarshalTrafficPattern(*raw);
  if (!p) return Error::Wrap(p.error(), "proto.Unmarshal() failed");
  return std::make_shared<TrafficPattern>(std::move(*p));
}

Error Validate(const TrafficPattern* p) {
  if (p == nullptr) return {};
  // Absent settings pass unchecked here and in the parts below; generateImplicit chooses them
  // afterwards.
  if (const auto& f = p->tcpFragment; f && f->maxSleepMs) {
    if (*f->maxSleepMs < 0) return Errorf("TCPFragment maxSleepMs {} is negative", *f->maxSleepMs);
    if (*f->maxSleepMs > kMaxSleepMs)
      return Errorf("TCPFragment maxSleepMs {} exceeds maximum value {}", *f->maxSleepMs, kMaxSleepMs);
  }
  if (const auto& n = p->nonce) {
    if (n->minLen) {
      if (*n->minLen < 0) return Errorf("NoncePattern minLen {} is negative", *n->minLen);
      if (*n->minLen > kMaxNonceLen)
        return Errorf("NoncePattern minLen {} exceeds maximum value {}", *n->minLen, kMaxNonceLen);
    }
    if (n->maxLen) {
      if (*n->maxLen < 0) return Errorf("NoncePattern maxLen {} is negative", *n->maxLen);
      if (*n->maxLen > kMaxNonceLen)
        return Errorf("NoncePattern maxLen {} exceeds maximum value {}", *n->maxLen, kMaxNonceLen);
    }
    // Needs both lengths. Each has passed its own range check by now, so minLen 13 with maxLen 4
    // is reported as over the maximum, not as greater than maxLen.
    if (n->minLen && n->maxLen && *n->minLen > *n->maxLen)
      return Errorf("NoncePattern minLen {} is greater than maxLen {}", *n->minLen, *n->maxLen);
    for (size_t i = 0; i < n->customHexStrings.size(); i++) {
      const std::string& s = n->customHexStrings[i];
      auto b = platform::encoding::HexDecode(s);
      if (!b)
        return Error::WithCause(fmt::format("NoncePattern customHexStrings[{}] {} is not a valid hex string: {}", i,
                                            quoted(s), b.error().Text()),
                                b.error());
      // The limit counts decoded bytes, so 24 hex digits are the longest string accepted.
      if (b->size() > kMaxNonceLen)
        return Errorf("NoncePattern customHexStrings[{}] decoded length {} exceeds maximum {} bytes", i, b->size(),
                      kMaxNonceLen);
    }
  }
  if (const auto& pad = p->padding) {
    if (pad->maxMiddlePaddingLen) {
      int32_t v = *pad->maxMiddlePaddingLen;
      if (v < 0) return Errorf("PaddingPattern maxMiddlePaddingLen {} is negative", v);
      if (v > kMaxPaddingLen)
        return Errorf("PaddingPattern maxMiddlePaddingLen {} exceeds maximum value {}", v, kMaxPaddingLen);
    }
    if (pad->maxEndPaddingLen) {
      int32_t v = *pad->maxEndPaddingLen;
      if (v < 0) return Errorf("PaddingPattern maxEndPaddingLen {} is negative", v);
      if (v > kMaxPaddingLen)
        return Errorf("PaddingPattern maxEndPaddingLen {} exceeds maximum value {}", v, kMaxPaddingLen);
    }
  }
  if (const auto& le = p->lowEntropy) {
    if (le->mode) {
      // The enum can hold a number that has no name, so the check is made on the integer.
      auto m = static_cast<int32_t>(*le->mode);
      if (m < 0 || m >= kLowEntropyModes) return Errorf("LowEntropyPattern mode {} is invalid", m);
    }
    if (le->maskRotation) {
      auto r = static_cast<int32_t>(*le->maskRotation);
      if (!validMaskRotation(r)) return Errorf("LowEntropyPattern maskRotation {} is invalid", r);
    }
  }
  return {};
}

namespace {

// Fills every absent setting of the four parts from the seed, in a fixed
// order (maxLen depends on the effective minLen).
void generateImplicit(TrafficPattern& e, const TrafficPattern& given) {
  // Presence decides, not value: a given seed of 0 is used as it is. A seed drawn here is not
  // written to e, so the completed pattern still shows none.
  const int64_t seed = given.seed ? int64_t{*given.seed} : rng::FixedIntVH(2147483647);
  const bool unlock = given.unlockAll.value_or(false);
  // The path is part of the key, so a draw does not depend on which other settings were given.
  // Changing a path string changes the value that existing seeds produce.
  auto draw = [seed](int64_t n, std::string_view path) {
    return rng::FixedInt(n, fmt::format("{}:{}", seed, path));
  };

  // Creates the missing parts first, so the references below are bound to real objects and the
  // completed pattern has all four.
  auto& frag = e.tcpFragment ? *e.tcpFragment : e.tcpFragment.emplace();
  auto& nonce = e.nonce ? *e.nonce : e.nonce.emplace();
  auto& pad = e.padding ? *e.padding : e.padding.emplace();
  auto& le = e.lowEntropy ? *e.lowEntropy : e.lowEntropy.emplace();

  if (!frag.enable) frag.enable = unlock && draw(2, "tcpFragment.enable") == 1;
  // Adding 1 turns a draw of 0 into 1 ms and a draw of 99 into 100, the limit Validate allows.
  // Locked patterns get 0.
  if (!frag.maxSleepMs) frag.maxSleepMs = unlock ? static_cast<int32_t>(draw(100, "tcpFragment.maxSleepMs") + 1) : 0;

  // Locked patterns draw from two types and add 1, which leaves out type 0.
  if (!nonce.type)
    nonce.type = static_cast<appctl::NonceType>(unlock ? draw(3, "nonce.type") : draw(2, "nonce.type") + 1);
  if (!nonce.applyToAllUDPPacket) nonce.applyToAllUDPPacket = draw(2, "nonce.applyToAllUDPPacket") == 1;
  if (!nonce.minLen) nonce.minLen = static_cast<int32_t>(unlock ? draw(13, "nonce.minLen") : draw(7, "nonce.minLen") + 6);
  if (!nonce.maxLen) {
    // Must follow the minLen step, since it reads the value settled there. With minLen 8 the bound
    // is 5, and a draw of 3 gives maxLen 11. A given minLen is at most 12, so the bound stays at
    // least 1.
    int32_t m = *nonce.minLen;
    nonce.maxLen = static_cast<int32_t>(m + draw(13 - m, "nonce.maxLen"));
  }

  if (!pad.maxMiddlePaddingLen) {
    // Draws up to 128 all become 0, so about half the seeds get no middle padding; a draw of 200
    // gives 72.
    int64_t v = draw(256, "padding.maxMiddlePaddingLen") - 128;
    pad.maxMiddlePaddingLen = static_cast<int32_t>(v > 0 ? v : 0);
  }
  if (!pad.maxEndPaddingLen) pad.maxEndPaddingLen = unlock ? static_cast<int32_t>(draw(256, "padding.maxEndPaddingLen")) : 255;

  if (!le.mode)
    le.mode = static_cast<appctl::LowEntropyMode>(unlock ? draw(kLowEntropyModes, "lowEntropy.mode") : 0);
  if (!le.maskRotation) {
    // Maps the draw onto the two ranges of validMaskRotation: 15 stays 15, 16 becomes 16, and 30
    // becomes 240.
    int64_t b = draw(kMaskRotationValues, "lowEntropy.maskRotation");
    le.maskRotation = static_cast<appctl::LowEntropyMaskRotation>(b <= 15 ? b : (b - 15) * 16);
  }
}

}  // namespace

runtime::Result<std::shared_ptr<Config>> NewConfig(std::shared_ptr<const TrafficPattern> p) {
  if (!p) p = std::make_shared<const TrafficPattern>();
  if (auto err = Validate(p.get())) return Error::Wrap(err, "TrafficPattern is invalid");
  // Completion works on a copy, because the caller may still hold p.
  auto effective = std::make_shared<TrafficPattern>(*p);
  generateImplicit(*effective, *p);
  auto c = std::make_shared<Config>();
  // p is moved only now, after its last use above. Original() shares the caller's object, so it
  // must not be changed through another pointer.
  c->original_ = std::move(p);
  c->effective_ = std::move(effective);
  return c;
}

}  // namespace zantor::protocol::mieru::trafficpattern
