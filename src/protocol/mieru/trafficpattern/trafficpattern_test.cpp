/*
 * Covers the refusals of Validate, the completion done by NewConfig and the failures of Decode.
 * The completion tests swap the host name source: without a seed the result must be stable for one
 * host, and with a seed the host must not matter. Expected draws are computed with rng::FixedInt
 * on the same keys, so the tests pin the key format as well as the ranges.
 */
#include "protocol/mieru/trafficpattern/trafficpattern.h"

#include <gtest/gtest.h>

#include "protocol/mieru/rng/rng.h"

namespace zantor::protocol::mieru::trafficpattern {
namespace {

using appctl::LowEntropyMaskRotation;
using appctl::NonceType;

// Sets the host name for one scope and puts an empty source back at its end, so the name does not
// leak into later tests. The lambda keeps its own copy of the name.
struct HostNameScope {
  explicit HostNameScope(std::string name) {
    rng::SetHostNameSource([name] { return name; });
  }
  ~HostNameScope() { rng::SetHostNameSource({}); }
};

TEST(TrafficPatternValidate, Refusals) {
  struct Case {
    const char* name;
    TrafficPattern p;
    const char* want;  // empty: valid
  };
  // Builds a pattern with only the nonce part; nullopt leaves a length absent, which lets a case
  // test one bound alone.
  auto nonce = [](std::optional<int32_t> lo, std::optional<int32_t> hi, std::vector<std::string> hex = {}) {
    TrafficPattern p;
    p.nonce.emplace();
    p.nonce->minLen = lo;
    p.nonce->maxLen = hi;
    p.nonce->customHexStrings = std::move(hex);
    return p;
  };
  // The cast lets a case carry numbers that are not valid rotations, such as 17.
  auto rotation = [](int32_t r) {
    TrafficPattern p;
    p.lowEntropy.emplace().maskRotation = static_cast<LowEntropyMaskRotation>(r);
    return p;
  };
  auto sleep = [](int32_t v) {
    TrafficPattern p;
    p.tcpFragment.emplace().maxSleepMs = v;
    return p;
  };
  auto endPad = [](int32_t v) {
    TrafficPattern p;
    p.padding.emplace().maxEndPaddingLen = v;
    return p;
  };
  TrafficPattern mode;
  mode.lowEntropy.emplace().mode = static_cast<appctl::LowEntropyMode>(5);
  // Several cases sit one step past a limit: 13 for 12, 101 for 100, 256 for 255. Rotations 16 and
  // 240 are the ends of the second valid range and must pass.
  const Case cases[] = {
      {"empty", {}, ""},
      {"minGreaterThanMax", nonce(8, 4), "NoncePattern minLen 8 is greater than maxLen 4"},
      {"minOnlyHigh", nonce(13, std::nullopt), "NoncePattern minLen 13 exceeds maximum value 12"},
      {"maxNegative", nonce(std::nullopt, -1), "NoncePattern maxLen -1 is negative"},
      {"hex13Bytes", nonce(0, 12, {"01", "0102030405060708090a0b0c0d"}),
       "NoncePattern customHexStrings[1] decoded length 13 exceeds maximum 12 bytes"},
      {"hexBad", nonce(0, 12, {"zz\n"}), "NoncePattern customHexStrings[0] \"zz\\n\" is not a valid hex string: "},
      {"rotation17", rotation(17), "LowEntropyPattern maskRotation 17 is invalid"},
      {"rotation16", rotation(16), ""},
      {"rotation240", rotation(240), ""},
      {"rotation256", rotation(256), "LowEntropyPattern maskRotation 256 is invalid"},
      {"mode5", mode, "LowEntropyPattern mode 5 is invalid"},
      {"sleep101", sleep(101), "TCPFragment maxSleepMs 101 exceeds maximum value 100"},
      {"sleepNegative", sleep(-1), "TCPFragment maxSleepMs -1 is negative"},
      {"endPad256", endPad(256), "PaddingPattern maxEndPaddingLen 256 exceeds maximum value 255"},
  };
  for (const auto& c : cases) {
    auto err = Validate(&c.p);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      // Searching at position 0 only makes this a prefix test, so hexBad can leave out the
      // decoder's own wording after the colon.
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << c.name << ": " << err.Text();
    }
  }
  EXPECT_FALSE(Validate(nullptr));
  // The same bad lengths through NewConfig must fail with the outer text put in front.
  auto cfg = NewConfig(std::make_shared<TrafficPattern>(nonce(8, 4)));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "TrafficPattern is invalid: NoncePattern minLen 8 is greater than maxLen 4");
}

TEST(TrafficPatternNewConfig, AbsentPatternIsStablePerHostAndLocked) {
  HostNameScope host("alpha.example");
  auto a = NewConfig(nullptr);
  auto b = NewConfig(nullptr);
  ASSERT_TRUE(a && b);
  // e refers into the object that a owns, so a has to stay alive for the rest of the test.
  const TrafficPattern& e = *(*a)->Effective();
  EXPECT_EQ(e, *(*b)->Effective());
  EXPECT_FALSE(e.seed);  // the drawn seed is not stored
  EXPECT_EQ(e.tcpFragment->enable, false);
  EXPECT_EQ(e.tcpFragment->maxSleepMs, 0);
  EXPECT_TRUE(*e.nonce->type == NonceType::NONCE_TYPE_PRINTABLE ||
              *e.nonce->type == NonceType::NONCE_TYPE_PRINTABLE_SUBSET);
  // Locked bounds: the draw from 7 values plus 6 gives 6 to 12.
  EXPECT_GE(*e.nonce->minLen, 6);
  EXPECT_LE(*e.nonce->minLen, *e.nonce->maxLen);
  EXPECT_LE(*e.nonce->maxLen, 12);
  // Tests that the setting is present, not that it is true; either value may be drawn.
  EXPECT_TRUE(e.nonce->applyToAllUDPPacket);
  EXPECT_EQ(e.padding->maxEndPaddingLen, 255);
  EXPECT_GE(*e.padding->maxMiddlePaddingLen, 0);
  // The highest draw, 255, less 128 gives 127.
  EXPECT_LE(*e.padding->maxMiddlePaddingLen, 127);
  EXPECT_EQ(e.lowEntropy->mode, appctl::LowEntropyMode::LOW_ENTROPY_MODE_OFF);
  // The completed pattern has to meet the same limits as a user's pattern.
  EXPECT_FALSE(Validate(&e));
  // Completion must not write into the original, which here is the empty pattern that stands in
  // for null.
  EXPECT_EQ(*(*a)->Original(), TrafficPattern{});
}

TEST(TrafficPatternNewConfig, SeedIgnoresHostAndGivenFieldsStay) {
  TrafficPattern given;
  given.seed = 0;  // present 0 is a seed, not "absent"
  given.unlockAll = true;
  given.nonce.emplace().type = NonceType::NONCE_TYPE_FIXED;
  auto p = std::make_shared<TrafficPattern>(given);
  // Declared outside the host scopes so both results can be compared afterwards. Copying the
  // shared pointer keeps each pattern alive after its temporary Config is gone.
  std::shared_ptr<const TrafficPattern> one, two;
  {
    HostNameScope host("alpha.example");
    one = (*NewConfig(p))->Effective();
  }
  {
    HostNameScope host("beta.example");
    two = (*NewConfig(p))->Effective();
  }
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(one->nonce->type, NonceType::NONCE_TYPE_FIXED);
  EXPECT_TRUE(one->nonce->minLen && one->nonce->maxLen && one->nonce->applyToAllUDPPacket);
  EXPECT_EQ(one->seed, 0);
  // The values come from "0:<path>" keys alone.
  EXPECT_EQ(*one->tcpFragment->maxSleepMs, rng::FixedInt(100, "0:tcpFragment.maxSleepMs") + 1);
  // The mode is drawn only because unlockAll is set; a locked pattern would get 0.
  EXPECT_EQ(static_cast<int>(*one->lowEntropy->mode), rng::FixedInt(5, "0:lowEntropy.mode"));
  // A negative seed keeps its sign in the key.
  given.seed = -7;
  // unlockAll is still true in given, so the end padding is drawn instead of being fixed at 255.
  auto neg = (*NewConfig(std::make_shared<TrafficPattern>(given)))->Effective();
  EXPECT_EQ(*neg->padding->maxEndPaddingLen, rng::FixedInt(256, "-7:padding.maxEndPaddingLen"));
}

TEST(TrafficPatternDecode, Failures) {
  // The spaces and the exclamation mark are outside the base64 alphabet, so the first step fails.
  auto bad64 = Decode("not base64!");
  ASSERT_FALSE(bad64);
  EXPECT_EQ(bad64.error().Text().rfind("decode base64 string failed: ", 0), 0u) << bad64.error().Text();
  auto notMsg = Decode("/w==");  // a lone 0xFF: no valid tag
  ASSERT_FALSE(notMsg);
  EXPECT_EQ(notMsg.error().Text().rfind("proto.Unmarshal() failed: ", 0), 0u) << notMsg.error().Text();
  auto empty = Decode("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(**empty, TrafficPattern{});
  auto seed0 = Decode("CAA=\n");  // 08 00: seed present with 0
  ASSERT_TRUE(seed0);
  EXPECT_EQ((*seed0)->seed, 0);
}

}  // namespace
}  // namespace zantor::protocol::mieru::trafficpattern
