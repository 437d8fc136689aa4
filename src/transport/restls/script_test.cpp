/*
 * Checks the script parser, the command codec and the configuration built on them. Tables pair an
 * input with the exact result or error text, so a changed message fails here too. Random lengths
 * are tested by their bounds and spread, because the generator is seeded differently in each run.
 */
#include <gtest/gtest.h>

#include "platform/crypto/blake3.h"
#include "transport/restls/config.h"
#include "transport/restls/script.h"

namespace zantor::transport::restls {
namespace {

using Cmd = RestlsCommand;

// Covers the forms the parser lets through: spaces anywhere, empty elements, a missing base and
// text after the count. The first case shrinks to "100,,200<2" and gives two lines, since the
// empty element between the commas adds none.
TEST(RestlsScript, ParsesElements) {
  struct Case {
    const char* text;
    std::vector<std::tuple<int32_t, int32_t, Cmd>> want;
  } cases[] = {
      {" 100, ,200 < 2 ", {{100, 0, Cmd::ActNoop()}, {200, 0, Cmd::ActResponse(2)}}},
      {"0<1", {{0, 0, Cmd::ActResponse(1)}}},
      {"100<1abc", {{100, 0, Cmd::ActResponse(1)}}},
      {"30000~2768", {{30000, 2768, Cmd::ActNoop()}}},
      // 32768 fits: values are held in 32 bits, not wrapped negative
      {"32768,0~32768", {{32768, 0, Cmd::ActNoop()}, {0, 32768, Cmd::ActNoop()}}},
      {"~5", {{0, 5, Cmd::ActNoop()}}},
      // the count keeps its low 8 bits, a signed byte
      {"1<200", {{1, 0, Cmd::ActResponse(int8_t(200))}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = parseRecordScript(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    // Stops the case on a wrong count, as the loop below indexes the result by the expected size.
    ASSERT_EQ(r->size(), c.want.size()) << c.text;
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ((*r)[i].targetLen.base, std::get<0>(c.want[i])) << c.text;
      EXPECT_EQ((*r)[i].targetLen.range, std::get<1>(c.want[i])) << c.text;
      EXPECT_EQ((*r)[i].command, std::get<2>(c.want[i])) << c.text;
    }
  }
}

// Shows which limit stops which input. The long run of nines fails at its fifth digit, when the
// value is 99999, well before 32 bits could overflow. 30000~3000 has two valid numbers but their
// sum is 33000. In the syntax errors the unread rest appears as decimal byte values, so "x" is
// [120].
TEST(RestlsScript, RejectsMalformed) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"32769", "target len > 32768"},
      {"1~99999999999999999999", "target len > 32768"},
      {"5<32769", "target len > 32768"},
      {"30000~3000", "random target len > 32768"},
      {"100x", "invalid script 100x, [120]"},
      {"100~5xy", "invalid script 100~5xy, [120 121]"},
  };
  for (const auto& c : cases) {
    auto r = parseRecordScript(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// "?" draws the length once, when the script is parsed; "~" per record.
TEST(RestlsScript, DrawnLengths) {
  auto r = parseRecordScript("250?100,350~100");
  ASSERT_TRUE(r);
  // The "?" element must come back with range 0 and a base already drawn from 250 to 349, while
  // the "~" element keeps its range for later draws.
  const TargetLength fixed = (*r)[0].targetLen, drawn = (*r)[1].targetLen;
  EXPECT_EQ(fixed.range, 0);
  EXPECT_GE(fixed.base, 250);
  EXPECT_LT(fixed.base, 350);
  std::set<int32_t> seen;
  for (int i = 0; i < 200; i++) {
    int32_t n = drawn.Len();
    EXPECT_GE(n, 350);
    EXPECT_LT(n, 450);
    seen.insert(n);
  }
  // 200 draws from 100 possible lengths give far more than 10 different ones, so this fails for a
  // stuck generator and practically never by chance.
  EXPECT_GT(seen.size(), 10u);
}

TEST(RestlsScript, Commands) {
  // The argument of a no-op is ignored: 9 leaves no trace in the result.
  EXPECT_EQ(*parseCommand(0, 9), Cmd::ActNoop());
  EXPECT_EQ(*parseCommand(1, 2), Cmd::ActResponse(2));
  EXPECT_EQ(parseCommand(2, 0).error().Text(), "unsupported restls command");
  EXPECT_EQ(Cmd::ActResponse(3).toBytes(), (std::array<uint8_t, 2>{1, 3}));
  EXPECT_TRUE(Cmd::ActResponse(1).needInterrupt());
  EXPECT_FALSE(Cmd::ActNoop().needInterrupt());
}

TEST(RestlsConfig, Settings) {
  // The upper-case hint is accepted, and the empty script selects the default one.
  auto c = NewRestlsConfig("example.com", "pw", "TLS13", "", "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->VersionHint, versionHint::tls13);
  EXPECT_TRUE((*c)->SessionTicketsDisabled);
  EXPECT_EQ((*c)->ServerName, "example.com");
  std::array<uint8_t, 32> secret;
  // Derives the key again from the password, so a change to the context string or the derivation
  // in the configuration code shows up here.
  platform::crypto::Blake3DeriveKey("restls-traffic-key", std::span<const uint8_t>((const uint8_t*)"pw", 2), secret);
  EXPECT_EQ((*c)->RestlsSecret, secret);
  // the default script, written out or left empty
  ASSERT_EQ((*c)->RestlsScript.size(), 5u);
  auto lines = (*c)->RestlsScript;
  EXPECT_EQ(lines[0].command, Cmd::ActResponse(1));
  EXPECT_EQ(lines[0].targetLen.range, 0);
  EXPECT_EQ(lines[1].targetLen.base, 350);
  EXPECT_EQ(lines[1].targetLen.range, 100);
  EXPECT_EQ(lines[4].command, Cmd::ActNoop());

  auto t12 = NewRestlsConfig("h", "pw", "tls12", "100", "");
  ASSERT_TRUE(t12);
  // Tickets stay enabled for tls12, unlike the tls13 configuration above.
  EXPECT_FALSE((*t12)->SessionTicketsDisabled);

  EXPECT_EQ(NewRestlsConfig("h", "pw", "tls1.3", "", "").error().Text(),
            "invalid version hint: should be either tls12 or tls13");
  // the hint is checked before the script
  EXPECT_EQ(NewRestlsConfig("h", "pw", "x", "bad!", "").error().Text(),
            "invalid version hint: should be either tls12 or tls13");
  // With a valid hint the script is parsed, and its error text arrives unchanged.
  EXPECT_EQ(NewRestlsConfig("h", "pw", "tls13", "32769", "").error().Text(), "target len > 32768");
}

// Fingerprint names are matched by exact case: "Firefox" gets the Chrome preset, just as an empty
// name and "random" do.
TEST(RestlsConfig, PresetTable) {
  struct Case {
    const char* fp;
    const char* client;
    const char* version;
  } cases[] = {{"chrome", "Chrome", "106"}, {"firefox", "Firefox", "105"}, {"safari", "Safari", "16.0"},
               {"ios", "iOS", "14"},        {"Firefox", "Chrome", "106"},  {"", "Chrome", "106"},
               {"random", "Chrome", "106"}};
  for (const auto& c : cases) {
    auto cfg = NewRestlsConfig("h", "pw", "tls13", "", c.fp);
    ASSERT_TRUE(cfg);
    // ClientID is a cell whose preset can be replaced during a handshake, so the test loads the
    // value it holds right after construction.
    auto id = (*cfg)->ClientID->Load();
    EXPECT_EQ(id.Client, c.client) << c.fp;
    EXPECT_EQ(id.Version, c.version) << c.fp;
  }
}

}  // namespace
}  // namespace zantor::transport::restls
