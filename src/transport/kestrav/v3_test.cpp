/*
 * Compares the key schedule, the carrier-bound tag, the target encoding and the setup result with
 * values built by hand. The key tests recompute each step with plain HMAC, so they share none of
 * the derivation code they check. The flow tests run tables of inputs through the encoder and the
 * result reader, and match error texts exactly where the module words them itself. The tests share
 * no changing state and may run in any order.
 */
#include "transport/kestrav/v3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <functional>

#include "runtime/io.h"
#include "transport/kestrav/test_util.h"

namespace zantor::transport::kestrav {
namespace {

using Bytes = std::vector<uint8_t>;
const std::string kV3TestKey = "0123456789abcdef0123456789abcdef";

// One-shot HMAC whose first argument is the key. HKDF's extract step passes the salt there and the
// secret as the message, so swapping the arguments gives a different key without failing.
Bytes hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  Bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

Bytes cat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The key schedule written out with plain HMAC: extract, then one expand
// block.
TEST(KestravV3Keys, ScheduleAndTag) {
  const auto& c = KestravTestConstants();
  auto key = runtime::AsBytes(kV3TestKey);
  uint8_t salt[32];
  SHA256(c.v3.root.data(), c.v3.root.size(), salt);
  Bytes prk = hmacSha256(salt, key);
  // HKDF-Expand ends each block's input with a counter that starts at 1. One SHA-256 block is
  // already the 32 bytes wanted, so a single HMAC over the label and the byte 1 is the whole
  // output.
  Bytes info = cat(c.v3.expand, Bytes{1});
  Bytes auth = hmacSha256(prk, info);
  auto got = deriveKestravV3AuthKey(c, key);
  EXPECT_EQ(Bytes(got.begin(), got.end()), auth);

  auto mk = deriveKestravV3MorphKeys(c, key);
  // The Morph label is the salt as it stands, while the authentication root label above is hashed
  // with SHA-256 first.
  Bytes mprk = hmacSha256(c.v3.morph, key);
  EXPECT_EQ(Bytes(mk.c2s.begin(), mk.c2s.end()), hmacSha256(mprk, cat(c.morph.c2s, Bytes{1})));
  EXPECT_EQ(Bytes(mk.s2c.begin(), mk.s2c.end()), hmacSha256(mprk, cat(c.morph.s2c, Bytes{1})));
  EXPECT_EQ(Bytes(mk.udpC2S.begin(), mk.udpC2S.end()), hmacSha256(mprk, cat(c.morph.udpC2S, Bytes{1})));
  EXPECT_EQ(Bytes(mk.udpS2C.begin(), mk.udpS2C.end()), hmacSha256(mprk, cat(c.morph.udpS2C, Bytes{1})));
  EXPECT_EQ(mk.udp, (std::array<uint8_t, 32>{}));

  Bytes ekm(32);
  // The bytes run from 0 to 31 * 7 = 217 without wrapping, so all 32 differ and a reordered or
  // shortened exporter would change the tag.
  for (size_t i = 0; i < 32; i++) ekm[i] = uint8_t(i * 7);
  for (uint8_t carrier : {1, 2}) {
    auto tag = encodeKestravV3AuthFrame(carrier, ekm, got);
    ASSERT_TRUE(tag);
    // The carrier byte comes first under the MAC, so the same exporter gives another tag on the
    // other carrier. Only the first 16 of the 32 MAC bytes go on the wire.
    Bytes mac = hmacSha256(got, cat(Bytes{carrier}, ekm));
    EXPECT_EQ(Bytes(tag->begin(), tag->end()), Bytes(mac.begin(), mac.begin() + 16));
  }
  // Each pair breaks one rule: carriers 0 and 3 lie just outside the accepted 1 and 2, and lengths
  // 31 and 33 are one byte off the required 32.
  for (auto [carrier, len] : {std::pair{0, 32}, {3, 32}, {1, 31}, {2, 33}}) {
    Bytes e(len);
    auto tag = encodeKestravV3AuthFrame(uint8_t(carrier), e, got);
    ASSERT_FALSE(tag);
    EXPECT_EQ(tag.error().Text(), "invalid Kestrav V3 authentication inputs");
  }
}

// Covers host normalisation, the choice between host and address, and the length limits from both
// sides. An error must match its text exactly, which also pins down which check rejects an input.
TEST(KestravV3Flow, TargetForms) {
  auto hostPort = [](std::string host, uint16_t port) {
    Metadata m;
    m.Host = std::move(host);
    m.DstPort = port;
    return m;
  };
  // The port closes the encoding in network byte order: 443 is 0x01bb, so the bytes 1 and 187 are
  // appended.
  auto withPort = [](Bytes b, uint16_t port) {
    b.push_back(uint8_t(port >> 8));
    b.push_back(uint8_t(port));
    return b;
  };
  std::string label63(63, 'a'), label64(64, 'a');
  // 253 bytes: three 63-byte labels and a 61-byte one.
  std::string n253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Lengthens the last label to 62 bytes, still within the 63-byte label limit, so only the limit
  // on the whole name can reject it.
  std::string n254 = n253 + "b";
  Metadata ipOnly;
  ipOnly.DstIP = *platform::net::IP::Parse("2001:db8::7");
  ipOnly.DstPort = 53;
  Metadata both = hostPort("cdn.example", 80);
  both.DstIP = platform::net::IP::V4(9, 9, 9, 9);
  struct Case {
    const char* name;
    Metadata m;
    Bytes want;
    std::string err;
  };
  // A name is encoded as type 3, one length byte and the ASCII text. The length counts the
  // converted form, hence 21 for the punycode name below.
  Bytes example{3, 11};
  for (char ch : std::string("example.com")) example.push_back(uint8_t(ch));
  Bytes punycode{3, 21};
  for (char ch : std::string("xn--bcher-kva.example")) punycode.push_back(uint8_t(ch));
  Bytes cdn{3, 11};
  for (char ch : std::string("cdn.example")) cdn.push_back(uint8_t(ch));
  std::vector<Case> cases = {
      {"11-byte name", hostPort("example.com", 443), withPort(example, 443), ""},
      {"upper case folds", hostPort("EXAMPLE.com", 443), withPort(example, 443), ""},
      {"non-ASCII", hostPort("b\xc3\xbc" "cher.example", 8443), withPort(punycode, 8443), ""},
      {"host wins over the address", both, withPort(cdn, 80), ""},
      {"IPv4 literal", hostPort("192.0.2.1", 80), withPort({1, 192, 0, 2, 1}, 80), ""},
      {"IPv4-mapped literal", hostPort("::ffff:192.0.2.1", 80), withPort({1, 192, 0, 2, 1}, 80), ""},
      {"IPv6 address only", ipOnly,
       withPort({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 53), ""},
      {"63-byte label", hostPort(label63 + ".example", 1), {}, ""},
      {"253-byte name", hostPort(n253, 1), {}, ""},
      {"254-byte name", hostPort(n254, 1), {}, "invalid Kestrav V3 target domain"},
      {"64-byte label", hostPort(label64 + ".example", 1), {}, "invalid Kestrav V3 target domain label"},
      {"leading hyphen", hostPort("-a.example", 1), {}, "invalid Kestrav V3 target domain"},
      {"empty label", hostPort("a..example", 1), {}, "invalid Kestrav V3 target domain label"},
      {"trailing dot", hostPort("example.com.", 1), {}, "invalid Kestrav V3 target domain label"},
      {"joiner between letters", hostPort("a\xe2\x80\x8d" "b.example", 1), {}, "invalid Kestrav V3 target domain"},
      {"bracketed IPv6", hostPort("[::1]", 1), {}, "invalid Kestrav V3 target domain"},
      {"zone", hostPort("fe80::1%eth0", 1), {}, "Kestrav V3 target IPv6 zone is unsupported"},
      {"no port", hostPort("example.com", 0), {}, "KestravV2 target port is missing"},
      {"nothing", hostPort("", 80), {}, "KestravV2 target address is missing"},
  };
  for (const auto& c : cases) {
    auto got = encodeKestravV3Target(c.m);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      // Success cases without expected bytes only check that the name is accepted; the sizes after
      // the loop cover the longest one.
      if (!c.want.empty()) {
        EXPECT_EQ(*got, c.want) << c.name;
      }
    }
  }
  // One type byte, one length byte, 11 name bytes and 2 port bytes make 15; a 253-byte name makes
  // 257 in the same way.
  EXPECT_EQ(encodeKestravV3Target(hostPort("example.com", 443))->size(), 15u);
  EXPECT_EQ(encodeKestravV3Target(hostPort(n253, 1))->size(), 257u);
}

// Gives its bytes, then the end.
class bytesReader final : public runtime::Reader {
 public:
  explicit bytesReader(Bytes b) : b_(std::move(b)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // The end is reported only by a read that finds nothing left, never together with data.
    if (at_ == b_.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), b_.size() - at_);
    std::copy_n(b_.begin() + at_, n, p.begin());
    at_ += n;
    return {n, {}};
  }

 private:
  Bytes b_;
  size_t at_ = 0;
};

TEST(KestravV3Flow, SetupResults) {
  struct Case {
    uint8_t b;
    std::string want;
  };
  std::vector<Case> cases = {
      {0, ""},
      {1, "Kestrav V3 flow rejected: INVALID_REQUEST"},
      {2, "Kestrav V3 flow rejected: FLOW_LIMIT"},
      {3, "Kestrav V3 flow rejected: DIAL_FAILED"},
      {4, "Kestrav V3 flow rejected: INTERNAL_ERROR"},
      {5, "invalid Kestrav V3 setup result 5"},
      {9, "invalid Kestrav V3 setup result 9"},
      {255, "invalid Kestrav V3 setup result 255"},
  };
  for (const auto& c : cases) {
    // The extra 0x77 shows that the verdict rests on the first byte alone, even when more data is
    // ready behind it.
    bytesReader r(Bytes{c.b, 0x77});
    Error e = readKestravV3SetupResult(r);
    EXPECT_EQ(e ? e.Text() : "", c.want) << int(c.b);
  }
  bytesReader empty(Bytes{});
  Error e = readKestravV3SetupResult(empty);
  ASSERT_TRUE(e);
  // Only the prefix is compared, since the text after it comes from the underlying read error.
  // With a start position of 0, rfind can match nowhere but at the beginning.
  EXPECT_EQ(e.Text().rfind("read Kestrav V3 setup: ", 0), 0u) << e.Text();
}

}  // namespace
}  // namespace zantor::transport::kestrav
