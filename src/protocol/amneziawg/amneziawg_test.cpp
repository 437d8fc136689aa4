/*
 * Tests the shaping settings, the tag patterns and whole devices that use them. The settings tests
 * drive a Shaper without a device, making the same calls a configuration text causes, and then
 * read the applied values or the exact error text. The tag tests parse patterns and inspect the
 * bytes they generate. The device tests join two devices through an in-memory network and record
 * each Send call, so that the count, order, size and header values of the datagrams can be
 * checked. Errors convert to true when set, so EXPECT_FALSE on one means success.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/encoding/hex.h"
#include "platform/wireguard/ipc.h"
#include "platform/wireguard/wgtest.h"
#include "protocol/amneziawg/settings.h"
#include "protocol/amneziawg/tags.h"

namespace zantor::protocol::amneziawg {
namespace {

using namespace std::chrono_literals;
using wg::MessageKind;

// Feeds "key=value" lines as one configuration text would.
Error awgApply(Shaper& s, std::initializer_list<std::pair<const char*, const char*>> lines) {
  // The calls come in the order the device makes them: BeginConfig, one DeviceLine for each key,
  // then EndConfig. A line that fails ends the text early, and EndConfig is not reached, just as
  // in ipcSet.
  s.BeginConfig();
  for (auto [k, v] : lines) {
    auto r = s.DeviceLine(k, v);
    // An empty optional means the key is unknown, which is a mistake in the test itself; an
    // engaged one may still hold an empty Error, meaning the line was accepted.
    if (!r) return Error::New(std::string("not a shaper key: ") + k);
    if (*r) return *r;
  }
  return s.EndConfig();
}

TEST(AmneziaSettings, ATextWithoutKeysStaysPlain) {
  Shaper s;
  EXPECT_FALSE(awgApply(s, {}));
  EXPECT_EQ(s.Version(), 0);
  EXPECT_TRUE(s.Current()->Plain());
  EXPECT_EQ(s.MessageTypes(), (std::array<uint32_t, 4>{1, 2, 3, 4}));
  // An empty i1 is ignored and does not count as a setting.
  EXPECT_FALSE(awgApply(s, {{"i1", ""}, {"itime", ""}}));
  EXPECT_EQ(s.Version(), 0);
  // Here EXPECT_FALSE looks at the optional, not at an Error: no value means the key was not
  // recognised.
  EXPECT_FALSE(s.DeviceLine("private_key", "x"));  // not a shaper key
}

TEST(AmneziaSettings, AZeroJcAloneAppliesTheSet) {
  Shaper s;
  EXPECT_FALSE(awgApply(s, {{"jc", "0"}}));
  // Naming a key is enough to raise the version from 0, even though the value 0 asks for no junk
  // and the message types stay at 1 to 4.
  EXPECT_EQ(s.Version(), 1);
  EXPECT_EQ(s.MessageTypes(), (std::array<uint32_t, 4>{1, 2, 3, 4}));
  std::string note;
  EXPECT_TRUE(s.Current()->BeforeInitiation(note).empty());
}

TEST(AmneziaSettings, HeaderValues) {
  // The range splits at the first dash: "1-2-3" gives a min of 1 and leaves "2-3" to fail as the
  // max. "-5" and "5-" have one side empty and fail on format before any number is parsed.
  // 4294967296 is one more than a uint32_t can hold.
  struct Case {
    const char* value;
    const char* error;  // empty: parses
    uint32_t min, max;
  } cases[] = {
      {"5", "", 5, 5},
      {"3-100", "", 3, 100},
      {"10-5", "new magicHeader key: h1; value: 10-5; min (10) cannot be greater than max (5)", 0, 0},
      {"-5", "invalid value for key: h1; value: -5; expected format: min-max", 0, 0},
      {"5-", "invalid value for key: h1; value: 5-; expected format: min-max", 0, 0},
      {"x", "parse key: h1; value: x; strconv.ParseUint: parsing \"x\": invalid syntax", 0, 0},
      {"1-2-3", "parse max key: h1; value: 2-3; strconv.ParseUint: parsing \"2-3\": invalid syntax", 0, 0},
      {"4294967296", "parse key: h1; value: 4294967296; strconv.ParseUint: parsing \"4294967296\": value out of range",
       0, 0},
  };
  for (const auto& c : cases) {
    auto h = ParseMagicHeader("h1", c.value);
    // Looks at the first character, so an empty string marks a case that should parse.
    if (*c.error) {
      ASSERT_FALSE(h.ok()) << c.value;
      EXPECT_EQ(h.error().Text(), c.error);
    } else {
      ASSERT_TRUE(h.ok()) << c.value;
      EXPECT_EQ(h->Min, c.min);
      EXPECT_EQ(h->Max, c.max);
    }
  }
  Shaper s;
  EXPECT_FALSE(awgApply(s, {{"h1", "5"}}));
  EXPECT_EQ(s.MessageTypes()[0], 5u);
  EXPECT_FALSE(awgApply(s, {{"h1", "3-100"}}));  // only Min decides: the default stays
  EXPECT_EQ(s.MessageTypes()[0], 1u);
  // The whole default pair is back, so the 100 from the text must not survive as Max.
  EXPECT_EQ(s.Applied().MagicHeaders[0].Max, 1u);
  Error e = awgApply(s, {{"h1", "-5"}});
  // Through the shaper, the text that ParseMagicHeader gave on its own gains the IPC code and a
  // "uapi: " prefix.
  EXPECT_EQ(e.Text(), "IPC error -22: uapi: invalid value for key: h1; value: -5; expected format: min-max");
}

// The set-level checks: what fails, and what the device keeps.
TEST(AmneziaSettings, ChecksOfTheSet) {
  // Cases sit in pairs on both sides of a limit. For s1, 148 + 65387 is 65535 and fails, while
  // 65386 gives 65534 and passes. Equal jmin and jmax raise the max by one, so 65534 twice is
  // reported as 65535. An s1 of 10 and an s2 of 66 both make 158, from 148 + 10 and 92 + 66. The
  // ranges 5-10 and 10-20 share the value 10, so ends count as part of a range.
  struct Case {
    std::vector<std::pair<const char*, const char*>> lines;
    const char* error;  // a line of the joined error; empty: none
  } cases[] = {
      {{{"h1", "5-10"}, {"h2", "10-20"}}, "IPC error -22: new magic headers: magic headers shouldn't overlap; 10 > 10"},
      {{{"h1", "5-10"}, {"h2", "11-20"}}, ""},
      {{{"h1", "100"}, {"h2", "100"}}, "IPC error -22: magic headers should differ; got: init:100; recv:100; unde:3; tran:4"},
      {{{"jmax", "65535"}}, "IPC error -22: JunkPacketMaxSize: 65535; should be smaller than maxSegmentSize: 65535"},
      {{{"jmax", "65534"}}, ""},
      {{{"jc", "1"}, {"jmin", "65534"}, {"jmax", "65534"}},
       "IPC error -22: JunkPacketMaxSize: 65535; should be smaller than maxSegmentSize: 65535"},
      {{{"jmin", "10"}, {"jmax", "5"}}, "IPC error -22: maxSize: 5; should be greater than minSize: 10"},
      {{{"jc", "-1"}}, "IPC error -22: JunkPacketCount should be non negative"},
      {{{"s1", "65387"}},
       "IPC error -22: init header size(148) + junkSize:65387; should be smaller than maxSegmentSize: 65535"},
      {{{"s1", "65386"}}, ""},
      {{{"s1", "10"}, {"s2", "66"}}, "IPC error -22: new sizes should differ; init: 158; response: 158; cookie: 64; trans: 32"},
      // Negative sizes cannot serve as lengths: refused as invalid values.
      {{{"jmin", "-1"}}, "IPC error -22: JunkPacketMinSize: -1; should be non negative"},
      {{{"s3", "-2"}}, "IPC error -22: cookie reply header junk size: -2; should be non negative"},
      {{{"s4", "x"}}, "IPC error -22: parse transport_packet_junk_size strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Shaper s;
    s.BeginConfig();
    Error e;
    // The loop of awgApply is repeated here because that helper takes an initializer list, not a
    // vector.
    for (auto [k, v] : c.lines) {
      auto r = s.DeviceLine(k, v);
      ASSERT_TRUE(r.has_value());
      if (*r) {
        e = *r;
        break;
      }
    }
    // An error may come from a single line or from the check of the whole set; the cases accept
    // either stage.
    if (!e) e = s.EndConfig();
    if (*c.error) {
      ASSERT_TRUE(e) << c.lines[0].first << "=" << c.lines[0].second;
      // Searched for instead of compared, since the final check can join several errors into one
      // text.
      EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
      EXPECT_EQ(wg::IpcErrorCode(e), wg::kIpcErrorInvalid);
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
  }
  // A failing jmax leaves the junk sizes at 0 and 1; a failing s1 keeps the
  // previous value.
  Shaper s;
  // A good set comes first, with values unlike the defaults, so that a kept 7 can be told from a
  // reset to 0, and the fallback sizes 0 and 1 from the earlier 3 and 9.
  EXPECT_FALSE(awgApply(s, {{"s1", "7"}, {"jmin", "3"}, {"jmax", "9"}}));
  EXPECT_TRUE(awgApply(s, {{"s1", "65387"}, {"jmax", "70000"}}));
  EXPECT_EQ(s.Applied().InitHeaderJunkSize, 7);
  EXPECT_EQ(s.Applied().JunkPacketMinSize, 0);
  EXPECT_EQ(s.Applied().JunkPacketMaxSize, 1);
}

TEST(AmneziaSettings, JunkPacketsTakeTheirSizesFromTheRange) {
  Shaper s;
  EXPECT_FALSE(awgApply(s, {{"jc", "4"}, {"jmin", "40"}, {"jmax", "40"}}));
  // Sizes are drawn below the max, so equal bounds are widened by one: 40 to 41 leaves 40 as the
  // only size.
  EXPECT_EQ(s.Applied().JunkPacketMaxSize, 41);
  std::string note;
  auto junk = s.Current()->BeforeInitiation(note);
  ASSERT_EQ(junk.size(), 4u);
  for (const auto& j : junk) EXPECT_EQ(j.size(), 40u);
  EXPECT_FALSE(awgApply(s, {{"jc", "4"}, {"jmin", "0"}, {"jmax", "0"}}));
  junk = s.Current()->BeforeInitiation(note);
  // With both bounds at 0 the max becomes 1 and the only size is 0. The four packets are still
  // there, each one empty.
  ASSERT_EQ(junk.size(), 4u);
  for (const auto& j : junk) EXPECT_TRUE(j.empty());
  EXPECT_FALSE(awgApply(s, {{"jc", "3"}, {"jmin", "20"}, {"jmax", "30"}}));
  // Sizes are random, so the bounds are checked over 150 packets. 30 itself must not appear, as
  // the upper bound is exclusive once the two differ.
  for (int round = 0; round < 50; ++round) {
    for (const auto& j : s.Current()->BeforeInitiation(note)) {
      EXPECT_GE(j.size(), 20u);
      EXPECT_LT(j.size(), 30u);
    }
  }
}

TEST(AmneziaSettings, ALaterTextStartsFromDefaults) {
  Shaper s;
  EXPECT_FALSE(awgApply(s, {{"jc", "3"}, {"s1", "10"}, {"h1", "1000"}}));
  EXPECT_EQ(s.MessageTypes()[0], 1000u);
  EXPECT_FALSE(awgApply(s, {{"s2", "5"}}));
  // Naming s2 alone starts a new set: h1, s1 and jc from the text before are back at their
  // defaults instead of being merged in.
  EXPECT_EQ(s.MessageTypes()[0], 1u);
  EXPECT_EQ(s.Applied().InitHeaderJunkSize, 0);
  EXPECT_EQ(s.Applied().JunkPacketCount, 0);
  EXPECT_EQ(s.Applied().ResponseHeaderJunkSize, 5);
  // A text with no AmneziaWG key changes nothing.
  EXPECT_FALSE(awgApply(s, {}));
  EXPECT_EQ(s.Applied().ResponseHeaderJunkSize, 5);
  // Closing the device also discards the applied set, so the message types are the published ones
  // again.
  s.DeviceClosed();
  EXPECT_EQ(s.MessageTypes(), (std::array<uint32_t, 4>{1, 2, 3, 4}));
}

TEST(AmneziaShaping, HeaderValuesAndClassification) {
  Shaper s;
  EXPECT_FALSE(awgApply(s, {{"h1", "100-200"}, {"h2", "300"}, {"h3", "400"}, {"h4", "500-600"}, {"s1", "10"}, {"s4", "3"}}));
  auto ob = s.Current();
  for (int i = 0; i < 200; ++i) {
    // The value is drawn anew on each call, so one set of settings gives different type fields;
    // the loop samples it many times.
    uint32_t v = *ob->TypeValue(MessageKind::Initiation);
    EXPECT_GE(v, 100u);
    EXPECT_LT(v, 200u);  // Max itself is never drawn
  }
  EXPECT_EQ(ob->HeaderJunk(MessageKind::Initiation), 10u);
  EXPECT_EQ(ob->HeaderJunk(MessageKind::Response), 0u);
  auto datagram = [](size_t len, size_t at, uint32_t v) {
    // The filler reads as 0xeeeeeeee at any offset clear of the header, which lies in none of the
    // configured ranges. Only the value written at the given offset can therefore decide the kind.
    std::vector<uint8_t> d(len, 0xee);
    wg::StoreLE32(d.data() + at, v);
    return d;
  };
  // An initiation is 158 bytes, its header at offset 10; 200 counts too.
  auto c = ob->Classify(datagram(158, 10, 200));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // 158 is the 148-byte initiation plus the 10 bytes of s1. Receiving accepts the end of the
  // range, 200, although sending stays below it.
  EXPECT_EQ(c->first, MessageKind::Initiation);
  EXPECT_EQ(c->second, 10u);
  // A value in no range is dropped.
  c = ob->Classify(datagram(158, 10, 250));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "get msg type: get magic header min: no header for value: 250");
  // A transport message of the initiation's length whose bytes at s1 hold
  // another kind's value goes to the transport path (header at s4).
  auto d = datagram(158, 10, 300);
  // Offset 10 now holds 300, which is h2's value and not an initiation's, and offset 3 holds 550,
  // inside h4's 500-600. The length alone must not settle the kind.
  wg::StoreLE32(d.data() + 3, 550);
  c = ob->Classify(d);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->first, MessageKind::Transport);
  EXPECT_EQ(c->second, 3u);
  // With s4 above 0 a bare 32-byte keepalive is not accepted.
  EXPECT_FALSE(ob->Classify(datagram(32, 0, 500)).ok());
  // The smallest transport message is 32 bytes, so with 3 bytes of junk in front it is 35 and its
  // header starts at 3.
  EXPECT_TRUE(ob->Classify(datagram(35, 3, 500)).ok());
  // A response with its header outside every range is dropped.
  EXPECT_FALSE(ob->Classify(datagram(92, 0, 7)).ok());
}

TEST(AmneziaTags, ParseErrorsAndLimits) {
  // size is the length the pattern will generate. An odd number of hex digits rounds up, so 0xabc
  // makes 2 bytes; c and t make 8 each, and wt makes none. The last case adds up to 25. Text
  // before the first tag is skipped, but text with no tag at all is an error. The limits are
  // inclusive: 1000 and 5000 pass, 1001 and 5001 fail.
  struct Case {
    const char* text;
    const char* error;  // empty: parses
    size_t size;
  } cases[] = {
      {"no tags", "empty input: no tags", 0},
      {"<>", "empty tag in input: [>]", 0},
      {"<b 0x01><", "empty tag in input: [b 0x01> ]", 0},
      {"<b 0x01", "ill formated input: <b 0x01", 0},
      {"<b 0x01>>", "ill formated input: <b 0x01>>", 0},
      {"<x 1>", "invalid tag: x", 0},
      {"<b01>", "invalid tag pattern: <b01>", 0},
      {"<b 0xabc>", "", 2},
      {"<b 01>", "gen: not correct hex: 01", 0},
      {"<b 0xzz>", "gen: hexToBytes: encoding/hex: invalid byte: U+007A 'z'", 0},
      {"<b 0x>", "", 0},
      {"<r 1000>", "", 1000},
      {"<r 1001>", "gen: new random bytes generator: size must be less than 1000", 0},
      {"<r -1>", "gen: new random bytes generator: size must not be negative", 0},
      {"<rc -5>", "gen: new random ascii generator: size must not be negative", 0},
      {"<rd -5>", "gen: new random digit generator: size must not be negative", 0},
      {"<rd x>", "gen: new random digit generator: parse int: strconv.ParseInt: parsing \"x\": invalid syntax", 0},
      {"<wt 5000>", "", 0},
      {"<wt 5001>", "gen: timeout must be less than 5000ms", 0},
      {"<c 1>", "gen: packet counter param needs to be empty: 1", 0},
      {"<t x>", "gen: timestamp param needs to be empty: x", 0},
      {"<c><c>", "tag c needs to be unique", 0},
      {"<t><r 2><t>", "tag t needs to be unique", 0},
      {"junk before <b 0x0102><c><t><rc 3><rd 4><wt 0>", "", 2 + 8 + 8 + 3 + 4},
  };
  // The name i1 plays no part in these errors; numbering is checked for a list of generators, not
  // for a single one.
  for (const auto& c : cases) {
    auto g = ParseTagJunkGenerator("i1", c.text);
    if (*c.error) {
      ASSERT_FALSE(g.ok()) << c.text;
      EXPECT_EQ(g.error().Text(), c.error) << c.text;
    } else {
      ASSERT_TRUE(g.ok()) << c.text << ": " << g.error().Text();
      EXPECT_EQ(g->packetSize, c.size) << c.text;
    }
  }
  // One c in each of two texts is fine.
  EXPECT_TRUE(ParseTagJunkGenerator("i1", "<c>").ok());
  EXPECT_TRUE(ParseTagJunkGenerator("i2", "<c>").ok());
}

TEST(AmneziaTags, WhatTheTagsMake) {
  // Eight different bytes make the byte order visible in the output: the counter is written most
  // significant byte first.
  std::atomic<uint64_t> counter{0x0102030405060708};
  GenerateContext ctx{&counter};
  auto g = *ParseTagJunkGenerator("i1", "<b 0xabc><c><rc 50><rd 40>");
  auto p = g.Generate(ctx);
  ASSERT_EQ(p.size(), 2u + 8 + 50 + 40);
  // The first ten bytes are the two from 0xabc, padded in front to 0abc, and the eight of the
  // counter. The letters and digits then fill offsets 10 to 59, and the digits 60 to 99.
  EXPECT_EQ(platform::encoding::HexEncode(std::span(p).first(10)), "0abc0102030405060708");
  for (size_t i = 10; i < 60; ++i) EXPECT_TRUE(std::isalnum(p[i])) << i;
  for (size_t i = 60; i < 100; ++i) EXPECT_TRUE(std::isdigit(p[i])) << i;
  // The same pattern without its prefix makes the same bytes.
  auto same = *ParseTagJunkGenerator("i1", "prefix<b 0xabc>");
  EXPECT_EQ(same.Generate(ctx), (Bytes{0x0a, 0xbc}));
}

TEST(AmneziaTags, ListsMustBeNumberedOneByOne) {
  // Builds a list directly, without a Shaper, so that Validate is tested on names alone. The
  // pattern is the same valid one for each name, which makes it fine to dereference the parse
  // result.
  auto list = [](std::vector<const char*> names) {
    TagJunkPacketGenerators l;
    for (const char* n : names) l.tagGenerators.push_back(*ParseTagJunkGenerator(n, "<b 0x01>"));
    return l.Validate();
  };
  EXPECT_FALSE(list({"i1", "i2"}));
  EXPECT_FALSE(list({"i2", "i1"}));  // the order of lines is free
  EXPECT_EQ(list({"i1", "i3"}).Text(), "junk packet index should be consecutive");
  // Numbering has to start at 1, so a lone i2 fails just as a gap or a repeated number does.
  EXPECT_EQ(list({"i2"}).Text(), "junk packet index should be consecutive");
  EXPECT_EQ(list({"i1", "i1"}).Text(), "junk packet index should be consecutive");
  EXPECT_EQ(list({"ix"}).Text(),
            "name index: name 2 char should be an int strconv.Atoi: parsing \"x\": invalid syntax");
  Shaper s;
  // The same rule through a configuration text: each line is fine by itself, and only EndConfig
  // can see that i2 is absent.
  Error e = awgApply(s, {{"i1", "<b 0x01>"}, {"i3", "<b 0x03>"}});
  EXPECT_EQ(e.Text(), "IPC error -22: handshake handler validate: junk packet index should be consecutive");
  EXPECT_EQ(s.Version(), 0);  // the version stays as it was
}

TEST(AmneziaTags, SpecialPacketsRepeatAfterTheirIntervalControlledOnesBetween) {
  // The repeat interval is measured on this clock, so the test moves time by hand instead of
  // waiting a minute.
  runtime::ManualClock clock;
  Shaper s;
  ASSERT_FALSE(awgApply(s, {{"jc", "1"}, {"jmin", "5"}, {"jmax", "6"}, {"i2", "<b 0x02><c>"}, {"i1", "<b 0x01><c>"},
                         {"j1", "<b 0x0a>"}, {"itime", "60"}}));
  // Tag patterns raise the version to 2, where a plain jc gave 1.
  EXPECT_EQ(s.Version(), 2);
  std::string note;
  // Nothing has been sent yet, so the special packets are due on the first call.
  auto first = s.Current()->BeforeInitiation(note);
  EXPECT_EQ(note, "Special junks sent");
  ASSERT_EQ(first.size(), 3u);  // in line order: i2, i1, then one junk packet
  EXPECT_EQ(first[0][0], 0x02);
  EXPECT_EQ(first[1][0], 0x01);
  EXPECT_EQ(first[2].size(), 5u);
  // The second packet's counter is one lower than the first's.
  uint64_t c0 = 0, c1 = 0;
  for (int i = 1; i <= 8; ++i) {
    // Bytes 1 to 8 follow the one-byte prefix of each pattern and are put together most
    // significant first.
    c0 = c0 << 8 | first[0][size_t(i)];
    c1 = c1 << 8 | first[1][size_t(i)];
  }
  EXPECT_EQ(c1 + 1, c0);
  note.clear();
  auto second = s.Current()->BeforeInitiation(note);
  EXPECT_EQ(note, "Controlled junks sent");
  // Within the interval the j1 packet takes the place of i2 and i1, and the jc junk packet still
  // follows, which makes two.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], (Bytes{0x0a}));
  // One second past the itime of 60, so the special packets are due again: two of them plus one
  // junk packet.
  clock.Advance(61s);
  note.clear();
  EXPECT_EQ(s.Current()->BeforeInitiation(note).size(), 3u);
  EXPECT_EQ(note, "Special junks sent");
}

}  // namespace
}  // namespace zantor::protocol::amneziawg

// Two of our devices with the same settings, through queues: the wire
// layout of 9.116 as a tap sees it, and packets going through.
namespace zantor::protocol::amneziawg {
namespace {

namespace wgt = platform::wireguard::wgtest;

// One device with its queues, keys and shaper. The send callback keeps a pointer to this object
// and runs on the device's tasks, so calls is only touched under mu.
struct AwgSide {
  platform::crypto::X25519KeyPair keys = platform::crypto::NewX25519KeyPair();
  std::shared_ptr<wgt::MemTun> tun = std::make_shared<wgt::MemTun>();
  std::shared_ptr<wgt::MemBind> bind;
  std::shared_ptr<Shaper> shaper = std::make_shared<Shaper>();
  std::shared_ptr<wg::Device> dev;
  std::mutex mu;
  // One entry for each Send call, holding its datagrams in order. The bind reports a call before
  // delivering it, and a call failed through FailSends is not recorded.
  std::vector<std::vector<wgt::Packet>> calls;

  AwgSide(std::shared_ptr<wgt::MemNet> n, const char* at) {
    bind = std::make_shared<wgt::MemBind>(n, *platform::net::AddrPort::Parse(at));
    // Set before the device exists, so no early send is missed and the callback is not replaced
    // while tasks may be using it.
    bind->onSend = [this](const std::vector<wgt::Packet>& c) {
      std::lock_guard lk(mu);
      calls.push_back(c);
    };
    dev = wg::Device::New(tun, bind, wg::Logger{}, 1, shaper);
  }
  // The device is closed while mu and calls still exist. Both are declared after dev and would be
  // destroyed before it, with the callback still pointing at them.
  ~AwgSide() { dev->Close(); }
  std::vector<std::vector<wgt::Packet>> Calls() {
    // Returns a copy, as the device may append more calls while the test looks through the result.
    std::lock_guard lk(mu);
    return calls;
  }
};

std::string awgHexOf(std::span<const uint8_t> b) {
  return platform::encoding::HexEncode(b);
}

// Two sides on one network, with a as the initiator. net is declared first because both sides are
// built from it.
struct AwgPair {
  std::shared_ptr<wgt::MemNet> net = std::make_shared<wgt::MemNet>();
  AwgSide a{net, "192.0.2.1:1"}, b{net, "192.0.2.2:2"};
  void configure(const std::string& awg) {
    // The devices come up in their own tasks, so this waits until both binds are open before any
    // text is applied. A failed ASSERT here only leaves configure, not the test that called it.
    ASSERT_TRUE(wgt::Eventually([&] { return a.bind->Opened() && b.bind->Opened(); }));
    // b is set up first, so it already knows a's key when a first speaks. It gets no endpoint for
    // a, and its replies must go to the address a's datagrams came from. The shaping lines stand
    // between private_key and public_key because device keys are not accepted after the first
    // peer.
    ASSERT_FALSE(b.dev->IpcSet("private_key=" + awgHexOf(b.keys.priv) + "\n" + awg + "public_key=" + awgHexOf(a.keys.pub) +
                               "\nallowed_ip=10.0.0.1/32\n"));
    ASSERT_FALSE(a.dev->IpcSet("private_key=" + awgHexOf(a.keys.priv) + "\n" + awg + "public_key=" + awgHexOf(b.keys.pub) +
                               "\nendpoint=192.0.2.2:2\nallowed_ip=10.0.0.2/32\n"));
  }
  // Sends one packet from a to b; nothing comes back. The result is the payload behind the 20-byte
  // IPv4 and 8-byte UDP headers, or an empty string if nothing arrives in time.
  std::string roundTrip(const std::string& payload) {
    a.tun->out.Send(wgt::Udp4("10.0.0.1", "10.0.0.2", 1, 2, payload));
    wgt::Packet p = wgt::RecvPacket(*b.tun);
    return p.empty() ? "" : std::string(p.begin() + 28, p.end());
  }
};

TEST(AmneziaDevice, PlainSettingsSendThePublishedInitiation) {
  AwgPair p;
  p.configure("");
  EXPECT_EQ(p.roundTrip("plain"), "plain");
  auto calls = p.a.Calls();
  ASSERT_FALSE(calls.empty());
  // A single datagram in the first call shows that no junk went ahead of the initiation.
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(calls[0][0].size(), 148u);
  // Message type 1 as a little-endian 32-bit number.
  EXPECT_EQ(awgHexOf(std::span(calls[0][0]).first(4)), "01000000");
}

TEST(AmneziaDevice, JunkBeforeTheInitiationAndHeadersInTheirRanges) {
  AwgPair p;
  p.configure("jc=3\njmin=20\njmax=30\ns1=10\ns2=20\ns4=7\nh1=100-200\nh2=300-400\nh3=500-600\nh4=700-800\n");
  // The payload is large enough that its data message cannot be mistaken for the 32-byte messages
  // singled out below.
  EXPECT_EQ(p.roundTrip(std::string(500, 'd')), std::string(500, 'd'));
  auto calls = p.a.Calls();
  ASSERT_GE(calls.size(), 3u);
  // The three junk datagrams go out in one call, before the initiation.
  ASSERT_EQ(calls[0].size(), 3u);
  for (const auto& j : calls[0]) {
    EXPECT_GE(j.size(), 20u);
    EXPECT_LT(j.size(), 30u);
  }
  ASSERT_EQ(calls[1].size(), 1u);
  ASSERT_EQ(calls[1][0].size(), 158u);
  // 158 bytes are 10 of s1 junk and the 148-byte initiation, so the type field is at offset 10.
  uint32_t h = wg::LoadLE32(calls[1][0].data() + 10);
  EXPECT_GE(h, 100u);
  EXPECT_LT(h, 200u);
  // b's response carries 20 bytes of junk and a value of h2.
  auto bcalls = p.b.Calls();
  ASSERT_FALSE(bcalls.empty());
  // The 92-byte response plus the 20 bytes of s2.
  ASSERT_EQ(bcalls[0][0].size(), 112u);
  uint32_t r = wg::LoadLE32(bcalls[0][0].data() + 20);
  EXPECT_GE(r, 300u);
  EXPECT_LT(r, 400u);
  // Data messages carry s4 junk; a's confirming keepalive (if any) none.
  bool sawData = false;
  // Calls 0 and 1 were the junk and the initiation, so what follows is checked as transport
  // messages.
  for (size_t i = 2; i < calls.size(); ++i) {
    for (const auto& d : calls[i]) {
      // A message of exactly 32 bytes has no payload and no junk, so its header is at 0. In the
      // others it comes after the 7 bytes of s4.
      if (d.size() == 32) {
        uint32_t v = wg::LoadLE32(d.data());
        EXPECT_TRUE(v >= 700 && v < 800);
      } else {
        sawData = true;
        uint32_t v = wg::LoadLE32(d.data() + 7);
        EXPECT_TRUE(v >= 700 && v < 800) << v;
      }
    }
  }
  EXPECT_TRUE(sawData);
  // A second initiation within 5 s sends nothing, junk included.
  size_t before = p.a.Calls().size();
  p.a.dev->IpcSet("public_key=" + awgHexOf(p.b.keys.pub) + "\nupdate_only=true\n");
  EXPECT_EQ(p.a.Calls().size(), before);
}

TEST(AmneziaDevice, AJunkSendThatFailsIsTriedAgainWithTheHandshake) {
  // Made before the pair, so it also outlives both devices.
  runtime::ManualClock clock;
  AwgPair p;
  p.configure("jc=3\njmin=20\njmax=30\ns1=10\nh1=100-200\nh2=300-400\nh3=500-600\nh4=700-800\n");
  // The first initiation's junk does not leave (its socket reported an
  // earlier datagram's ICMP error, say): the initiation behind it is not
  // sent either, and the retransmission brings both again.
  p.a.bind->FailSends(1);
  p.a.tun->out.Send(wgt::Udp4("10.0.0.1", "10.0.0.2", 1, 2, "after a retry"));
  ASSERT_TRUE(wgt::Eventually([&] { return p.a.bind->Failed() == 1; }));
  // Waits for a's tasks to come to rest, so that the count below is final and time is moved only
  // after the failed attempt is over.
  ASSERT_TRUE(p.a.dev->SettleForTesting());
  EXPECT_EQ(p.a.dev->Stats().initiationsSent, 0u);
  // WireGuard retries a handshake after about five seconds, so six are enough for one retry. The
  // data packet has been waiting in a since the first attempt and goes out once the handshake
  // completes.
  clock.Advance(6s);
  wgt::Packet got = wgt::RecvPacket(*p.b.tun);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::string(got.begin() + 28, got.end()), "after a retry");
  auto calls = p.a.Calls();
  ASSERT_GE(calls.size(), 2u);
  // The failed call left no record, so the first entry is already the junk of the retry, and the
  // next one is the initiation of 148 + 10 bytes.
  EXPECT_EQ(calls[0].size(), 3u);
  EXPECT_EQ(calls[1][0].size(), 158u);
}

}  // namespace
}  // namespace zantor::protocol::amneziawg
