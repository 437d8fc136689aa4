#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/encoding/hex.h"
#include "protocol/mieru/appctl/appctl.h"
#include "protocol/mieru/appctl/wire.h"
#include "runtime/io.h"

namespace zantor::protocol::mieru::appctl {
namespace {

std::string hexOf(std::string_view s) {
  return platform::encoding::HexEncode(runtime::AsBytes(s));
}

runtime::Result<TrafficPattern> fromHex(std::string_view h) {
  auto b = platform::encoding::HexDecode(h);
  EXPECT_TRUE(b) << h;
  return UnmarshalTrafficPattern(*b);
}

// The message as the protobufjs oracle prints it: present fields only, in
// field order, enumerations as numbers.
std::string view(const TrafficPattern& p) {
  std::ostringstream o;
  bool first = true;
  auto key = [&](std::ostringstream& s, bool& f, const char* k) {
    s << (f ? "" : ",") << '"' << k << "\":";
    f = false;
  };
  auto num = [&](std::ostringstream& s, bool& f, const char* k, auto v) {
    if (v) key(s, f, k), s << static_cast<int64_t>(*v);
  };
  auto flag = [&](std::ostringstream& s, bool& f, const char* k, const std::optional<bool>& v) {
    if (v) key(s, f, k), s << (*v ? "true" : "false");
  };
  o << '{';
  num(o, first, "seed", p.seed);
  flag(o, first, "unlockAll", p.unlockAll);
  if (p.tcpFragment) {
    key(o, first, "tcpFragment");
    std::ostringstream s;
    bool f = true;
    flag(s, f, "enable", p.tcpFragment->enable);
    num(s, f, "maxSleepMs", p.tcpFragment->maxSleepMs);
    o << '{' << s.str() << '}';
  }
  if (p.nonce) {
    key(o, first, "nonce");
    std::ostringstream s;
    bool f = true;
    num(s, f, "type", p.nonce->type);
    flag(s, f, "applyToAllUDPPacket", p.nonce->applyToAllUDPPacket);
    num(s, f, "minLen", p.nonce->minLen);
    num(s, f, "maxLen", p.nonce->maxLen);
    if (!p.nonce->customHexStrings.empty()) {
      key(s, f, "customHexStrings");
      s << '[';
      for (size_t i = 0; i < p.nonce->customHexStrings.size(); i++)
        s << (i ? "," : "") << '"' << p.nonce->customHexStrings[i] << '"';
      s << ']';
    }
    o << '{' << s.str() << '}';
  }
  if (p.padding) {
    key(o, first, "padding");
    std::ostringstream s;
    bool f = true;
    num(s, f, "maxMiddlePaddingLen", p.padding->maxMiddlePaddingLen);
    num(s, f, "maxEndPaddingLen", p.padding->maxEndPaddingLen);
    o << '{' << s.str() << '}';
  }
  if (p.lowEntropy) {
    key(o, first, "lowEntropy");
    std::ostringstream s;
    bool f = true;
    num(s, f, "mode", p.lowEntropy->mode);
    num(s, f, "maskRotation", p.lowEntropy->maskRotation);
    o << '{' << s.str() << '}';
  }
  o << '}';
  return o.str();
}

TEST(MieruTrafficPatternWire, PresenceAndForms) {
  struct {
    const char* hex;
    const char* view;
  } cases[] = {
      {"", "{}"},
      {"2200", "{\"nonce\":{}}"},                 // a present, empty nonce
      {"0800", "{\"seed\":0}"},                   // seed 0 present
      {"08ffffffffffffffffff01", "{\"seed\":-1}"},  // a negative int32 takes ten bytes
      {"1001", "{\"unlockAll\":true}"},
      {"220c08032a04303130322a026162",
       "{\"nonce\":{\"type\":3,\"customHexStrings\":[\"0102\",\"ab\"]}}"},  // two strings, two entries
      {"3205080210f001", "{\"lowEntropy\":{\"mode\":2,\"maskRotation\":240}}"},
  };
  for (const auto& c : cases) {
    auto p = fromHex(c.hex);
    ASSERT_TRUE(p) << c.hex << ": " << p.error().Text();
    EXPECT_EQ(view(*p), c.view) << c.hex;
    EXPECT_EQ(hexOf(MarshalTrafficPattern(*p)), c.hex);
  }
}

TEST(MieruTrafficPatternWire, UnknownFieldsSurvive) {
  // Field 9 (varint), field 10 (bytes) and field 15 (fixed32) at the top;
  // field 7 (varint) and a group (field 8) inside the padding.
  std::string in = "0807" "4801" "5203616263" "7d01020304" "2a0a" "0805" "3801" "43" "0802" "44" "1003";
  auto p = fromHex(in);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p->seed, 7);
  EXPECT_EQ(*p->padding->maxMiddlePaddingLen, 5);
  EXPECT_EQ(*p->padding->maxEndPaddingLen, 3);
  EXPECT_EQ(hexOf(p->unknownFields), "48015203616263" "7d01020304");
  EXPECT_EQ(hexOf(p->padding->unknownFields), "3801" "430802" "44");
  // Known fields first, then the unknown ones, in the order they came.
  auto again = UnmarshalTrafficPattern(runtime::AsBytes(MarshalTrafficPattern(*p)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  // A declared field met with another wire type is kept as unknown too.
  auto odd = fromHex("0d01000000");  // seed as fixed32
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->seed);
  EXPECT_EQ(hexOf(odd->unknownFields), "0d01000000");
  // A sub-message met twice merges.
  auto merged = fromHex("2a020801" "2a021002");
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged->padding->maxMiddlePaddingLen, 1);
  EXPECT_EQ(*merged->padding->maxEndPaddingLen, 2);
}

TEST(MieruTrafficPatternWire, RefusesBrokenEncodings) {
  for (const char* bad : {
           "08",                              // varint cut short
           "08ffffffffffffffffff02",          // eleventh bit of a 10-byte varint
           "22",                              // length missing
           "2205",                            // length beyond the input
           "0001",                            // field number 0
           "0f",                              // wire type 7
           "43",                              // group without its end
           "4308014c",                        // group ended by another field
           "44",                              // an end group alone
           "22030a05ff",                      // inside the nonce: a bytes field cut short
       }) {
    auto p = fromHex(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Text(), "proto: cannot parse invalid wire-format data") << bad;
  }
  EXPECT_FALSE(fromHex("22032a01ff"));  // a custom string that is not UTF-8
}

// Round trips against an independent implementation: messages protobufjs
// encodes decode to the same fields here and re-encode to the same bytes;
// messages encoded here read the same in protobufjs.
TEST(MieruTrafficPatternWire, AgreesWithProtobufjs) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  std::string why = std::system("node --version > /dev/null 2>&1") != 0 ? "node is not installed"
                    : !std::filesystem::exists(dir / "node_modules" / "protobufjs")
                        ? "protobufjs is not installed (scripts/test runs npm ci in tests/oracles)"
                        : "";
  if (!why.empty()) {
    const char* req = std::getenv("ZANTOR_ORACLES");
    if (req && std::string_view(req) == "required") FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto run = [&](const std::string& args) {
    std::string cmd = "cd " + dir.string() + " && node mieru_traffic_pattern.mjs " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const char* objects[] = {
      R"({})",
      R"({"seed":0,"nonce":{}})",
      R"({"seed":-2147483648,"unlockAll":false,"tcpFragment":{"enable":true,"maxSleepMs":100}})",
      R"({"nonce":{"type":2,"applyToAllUDPPacket":true,"minLen":6,"maxLen":12,"customHexStrings":["00ff","","a1b2"]}})",
      R"({"padding":{"maxMiddlePaddingLen":-1,"maxEndPaddingLen":255},"lowEntropy":{"mode":4,"maskRotation":15}})",
      R"({"seed":2147483647,"unlockAll":true,"tcpFragment":{},"padding":{},"lowEntropy":{"mode":0,"maskRotation":0}})",
  };
  std::string args = "encode";
  for (const char* o : objects) args += std::string(" '") + o + "'";
  auto lines = run(args);
  ASSERT_EQ(lines.size(), std::size(objects));
  std::vector<TrafficPattern> mine;
  for (const auto& line : lines) {
    std::string hex = line.substr(0, line.find(' ')), theirs = line.substr(line.find(' ') + 1);
    auto p = fromHex(hex);
    ASSERT_TRUE(p) << hex;
    EXPECT_EQ(view(*p), theirs) << hex;
    EXPECT_EQ(hexOf(MarshalTrafficPattern(*p)), hex);
    mine.push_back(*p);
  }
  // The other way: patterns made here, with the values of the edge cases.
  TrafficPattern a;
  a.seed = -5;
  a.nonce.emplace().customHexStrings = {"0102", "0304"};
  a.nonce->type = NonceType::NONCE_TYPE_FIXED;
  a.lowEntropy.emplace().maskRotation = static_cast<LowEntropyMaskRotation>(16);
  TrafficPattern b;
  b.padding.emplace().maxEndPaddingLen = 0;
  b.tcpFragment.emplace().enable = false;
  mine.push_back(a);
  mine.push_back(b);
  args = "decode";
  for (const auto& p : mine) args += " '" + hexOf(MarshalTrafficPattern(p)) + "'";
  lines = run(args);
  ASSERT_EQ(lines.size(), mine.size());
  for (size_t i = 0; i < mine.size(); i++) EXPECT_EQ(lines[i], view(mine[i])) << i;
}

TEST(MieruAppctlEnums, NamesAndNumbers) {
  EXPECT_EQ(EnumString(static_cast<LowEntropyMaskRotation>(17)), "17");
  EXPECT_EQ(EnumString(static_cast<LowEntropyMaskRotation>(16)), "LOW_ENTROPY_MASK_ROTATE_LEFT_1");
  EXPECT_EQ(EnumString(static_cast<LowEntropyMaskRotation>(15)), "LOW_ENTROPY_MASK_ROTATE_RIGHT_15");
  EXPECT_EQ(EnumString(LowEntropyMode::LOW_ENTROPY_MODE_32), "LOW_ENTROPY_MODE_32");
  EXPECT_EQ(EnumCount<LowEntropyMaskRotation>(), 31u);
  EXPECT_EQ(EnumCount<LowEntropyMode>(), 5u);
  EXPECT_EQ(EnumFromName<MultiplexingLevel>("MULTIPLEXING_HIGH"), MultiplexingLevel::MULTIPLEXING_HIGH);
  EXPECT_EQ(EnumFromName<HandshakeMode>("HANDSHAKE_NO_WAIT"), HandshakeMode::HANDSHAKE_NO_WAIT);
  EXPECT_FALSE(EnumFromName<HandshakeMode>("handshake_no_wait"));
  EXPECT_EQ(EnumString(ProxyProtocol::SOCKS5_PROXY_PROTOCOL), "SOCKS5_PROXY_PROTOCOL");
}

}  // namespace
}  // namespace zantor::protocol::mieru::appctl
