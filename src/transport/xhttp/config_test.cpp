/*
 * Checks how the configuration's text settings become ranges, limits and paths, and how browser
 * versions and client hint brands are computed. The configuration tests set text, call the getters
 * and compare the parsed value or the exact error text, so a reworded message fails here too. The
 * browser tests pass in the date and the random fraction, which keeps their results the same on
 * any day. Only the draw test depends on chance.
 */
#include "transport/xhttp/config.h"

#include <gtest/gtest.h>

#include <set>

#include "transport/xhttp/browser.h"

namespace zantor::transport::xhttp {
namespace {

// Each row either must parse or must give an exact error. The fallback counts only when the text
// is blank, and spaces alone are blank. A leading dash is read as the separator, so "-5" fails on
// the empty piece before it instead of giving a negative bound.
TEST(XHTTPRange, BlankTakesTheFallbackAndReversedOrJunkIsRefused) {
  struct Case {
    const char* text;
    const char* fallback;
    Range want;
    const char* err;  // empty: no error
  };
  const Case cases[] = {
      {"5 - 10", "", {5, 10}, ""},
      {" 7 ", "", {7, 7}, ""},
      {"", "100-1000", {100, 1000}, ""},
      {"   ", "30", {30, 30}, ""},
      {"0-5", "", {0, 5}, ""},
      {"10-5", "", {}, "invalid range: 10-5"},
      {"1-2-3", "", {}, "invalid range: 1-2-3"},
      {"-5", "", {}, "parsing \"\": invalid syntax"},
      {"abc", "", {}, "parsing \"abc\": invalid syntax"},
      {"5-", "", {}, "parsing \"\": invalid syntax"},
      {"99999999999999999999", "", {}, "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text, c.fallback);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Text(), c.err) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(XHTTPRange, DrawsWithinBounds) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Range{7, 7}).Rand(), 7);
  std::set<int64_t> seen;
  // If the four values are equally likely, the chance that 2000 draws miss one is far too small to
  // make the test flaky.
  for (int i = 0; i < 2000; ++i) {
    int64_t v = (Range{3, 6}).Rand();
    ASSERT_GE(v, 3);
    ASSERT_LE(v, 6);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);  // both ends are reachable
}

TEST(XHTTPConfig, PostLimits) {
  struct Case {
    const char* maxBytes;
    const char* minInterval;
    const char* err;
  };
  // The two limits treat a zero lower end differently: "0-5" is refused for the post size, while
  // "0-10" passes for the interval, where a plain "0" is refused.
  const Case cases[] = {
      {"", "", ""},
      {"0", "", "invalid sc-max-each-post-bytes: must be greater than zero"},
      // A limit that may be drawn as 0 would never let a byte through.
      {"0-5", "", "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"10-5", "", "invalid sc-max-each-post-bytes: invalid range: 10-5"},
      {"1-2-3", "", "invalid sc-max-each-post-bytes: invalid range: 1-2-3"},
      {"", "0", "invalid sc-min-posts-interval-ms: must be greater than zero"},
      {"", "x", "invalid sc-min-posts-interval-ms: parsing \"x\": invalid syntax"},
      {"", "0-10", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ScMaxEachPostBytes = c.maxBytes;
    cfg.ScMinPostsIntervalMs = c.minInterval;
    auto a = cfg.GetNormalizedScMaxEachPostBytes();
    auto b = cfg.GetNormalizedScMinPostsIntervalMs();
    Error e = !a.ok() ? a.error() : !b.ok() ? b.error() : Error{};
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.maxBytes << " / " << c.minInterval;
  }
  Config d;
  EXPECT_EQ(*d.GetNormalizedScMaxEachPostBytes(), (Range{1000000, 1000000}));
  EXPECT_EQ(*d.GetNormalizedScMinPostsIntervalMs(), (Range{30, 30}));
  EXPECT_EQ(*d.GetNormalizedXPaddingBytes(), (Range{100, 1000}));
  d.XPaddingBytes = "abc";
  EXPECT_EQ(d.GetNormalizedXPaddingBytes().error().Text(), "invalid x-padding-bytes: parsing \"abc\": invalid syntax");
  // A padding past a megabyte, which no server takes in a request head,
  // would have every request built at that size.
  d.XPaddingBytes = "100-1048577";
  // The limit is inclusive and applies to the upper end: 1048577 is refused although the range
  // starts at 100, and 1048576 passes below.
  EXPECT_EQ(d.GetNormalizedXPaddingBytes().error().Text(),
            "invalid x-padding-bytes: 1048577 is past 1048576");
  d.XPaddingBytes = "1048576";
  EXPECT_EQ(*d.GetNormalizedXPaddingBytes(), (Range{1048576, 1048576}));
}

TEST(XHTTPConfig, ChunkSizeAndPath) {
  struct Case {
    const char* placement;
    const char* size;
    Range want;
  };
  // Blank and "0" both take the placement's default. Other sizes have each end raised to at least
  // 64, so "10-20" becomes 64-64 and "10-100" becomes 64-100.
  const Case cases[] = {
      {"cookie", "", {2048, 3072}}, {"header", "", {3072, 4096}}, {"cookie", "0", {2048, 3072}},
      {"header", "10-20", {64, 64}}, {"header", "10-100", {64, 100}}, {"header", "500", {500, 500}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.UplinkDataPlacement = c.placement;
    cfg.UplinkChunkSize = c.size;
    auto r = cfg.GetNormalizedUplinkChunkSize();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.placement << " " << c.size;
  }
  Config bad;
  // The reversed range is refused before the floor of 64 applies; raising both ends first would
  // have hidden it as 64-64.
  bad.UplinkChunkSize = "9-1";
  EXPECT_EQ(bad.GetNormalizedUplinkChunkSize().error().Text(), "invalid uplink-chunk-size: invalid range: 9-1");

  // The first element names std::pair, which fixes the type for the bare braces after it. Slashes
  // are added only where missing, so an empty path is one slash, not two.
  for (auto [in, want] : {std::pair{"abc", "/abc/"}, {"", "/"}, {"/a/b/", "/a/b/"}, {"/x", "/x/"}, {"y/", "/y/"}}) {
    Config cfg;
    cfg.Path = in;
    EXPECT_EQ(cfg.NormalizedPath(), want);
  }
}

// Unix seconds of a UTC date.
int64_t at(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return duration_cast<seconds>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch()).count();
}

TEST(XHTTPBrowser, VersionsFollowTheCalendar) {
  // Chrome: 144 + (days since 2026-01-13 - floor(105 r^2) - 35) / 35.
  EXPECT_EQ(ChromeVersion(at(2026, 1, 13), 0), 143);  // -35/35 = -1
  EXPECT_EQ(ChromeVersion(at(2026, 2, 17), 0), 144);  // 35 days on
  EXPECT_EQ(ChromeVersion(at(2026, 12, 15), 0), 152);
  EXPECT_EQ(ChromeVersion(at(2026, 12, 15), 0.5), 151);  // lag floor(26.25) = 26
  // The lag is floor(104.79) = 104 and the date is 336 days on: (336 - 104 - 35) / 35 gives 5, so
  // 144 + 5.
  EXPECT_EQ(ChromeVersion(at(2026, 12, 15), 0.999), 149);
  // Firefox: 128 + (days since 2024-07-29 - floor(50 r^2) - 25) / 30.
  EXPECT_EQ(FirefoxVersion(at(2024, 7, 29), 0), 128);  // -25/30 truncates to 0
  EXPECT_EQ(FirefoxVersion(at(2026, 12, 15), 0), 156);
  // 869 days on with a lag of floor(40.5) = 40: 804 / 30 gives 26, so 128 + 26.
  EXPECT_EQ(FirefoxVersion(at(2026, 12, 15), 0.9), 154);
  // curl: (days since 2023-03-20 - floor(165 r^2) - 60) / 57.
  EXPECT_EQ(CurlVersion(at(2026, 12, 15), 0), 22);
  // 1366 days on with a lag of floor(133.65) = 133: 1173 / 57 gives 20.
  EXPECT_EQ(CurlVersion(at(2026, 12, 15), 0.9), 20);
  // Safari: year - 1999 and a minor by 15-day periods since Sep 23 (+ lag).
  EXPECT_EQ(SafariVersion(at(2026, 9, 23), 2026, 0), "27.0");
  EXPECT_EQ(SafariVersion(at(2026, 12, 15), 2026, 0), "27.1");  // 83 days: period 5
  EXPECT_EQ(SafariVersion(at(2026, 9, 22), 2026, 0), "26.6");   // the year before, period 24
  // Lag floor(75 / 8) = 9 days: Oct 1 is before Oct 2, so the release of 2025.
  EXPECT_EQ(SafariVersion(at(2026, 10, 1), 2026, 0.5), "26.6");
}

// The ungreased list has a fixed order: the grease brand, Chromium, then the browser's own brand,
// which the second argument switches to Edge. A permutation gives the place each entry takes, so
// (1,2,0) puts the grease brand second, Chromium third and the browser first.
TEST(XHTTPBrowser, ClientHintBrands) {
  auto e = getUngreasedChUa(144, false);
  EXPECT_EQ(e[0], "\"Not(A:Brand\";v=\"8\"");
  EXPECT_EQ(e[1], "\"Chromium\";v=\"144\"");
  EXPECT_EQ(e[2], "\"Google Chrome\";v=\"144\"");
  EXPECT_EQ(getGreasedChUa(144, false), "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  // 145: grease ":" and "-", version "99", permutation 1 (0,2,1).
  EXPECT_EQ(getGreasedChUa(145, true),
            "\"Not:A-Brand\";v=\"99\", \"Microsoft Edge\";v=\"145\", \"Chromium\";v=\"145\"");
  // 147: permutation 3 (1,2,0): entry 0 goes last.
  EXPECT_EQ(getGreasedChUa(147, false),
            "\"Google Chrome\";v=\"147\", \"Not.A/Brand\";v=\"8\", \"Chromium\";v=\"147\"");
}

}  // namespace
}  // namespace zantor::transport::xhttp
