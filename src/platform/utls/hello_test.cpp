// The ClientHello bytes of each preset, captured from the wire, against the
// preset's table: record header, cipher list, extension order, groups, key
// shares, versions, signature schemes, ALPN, GREASE positions and length.
#include <gtest/gtest.h>

#include <set>

#include "platform/utls/conn.h"
#include "platform/utls/test_support.h"

namespace zantor::platform::utls {
namespace {

constexpr uint16_t G = 0x0a0a;  // "a GREASE value here"

struct Captured {
  Bytes record;
  ParsedHello hello;
};

// Runs the client against a peer that keeps the first record and hangs up.
Captured Capture(const HelloID& id, const std::string& host) {
  auto [conn, fd] = testing::SocketPair();
  Captured out;
  std::thread peer([&out, fd = fd] {
    uint8_t hdr[5];
    size_t got = 0;
    while (got < 5) {
      ssize_t n = ::read(fd, hdr + got, 5 - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    size_t len = size_t(hdr[3]) << 8 | hdr[4];
    out.record.assign(hdr, hdr + 5);
    out.record.resize(5 + len);
    while (got < 5 + len) {
      ssize_t n = ::read(fd, out.record.data() + got, 5 + len - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    ::close(fd);
  });
  Config cfg;
  cfg.serverName = host;
  // Without a name the client sends nothing unless verification is off.
  cfg.insecureSkipVerify = host.empty();
  auto c = UConn::UClient(conn, cfg, id);
  c->Handshake(runtime::Background());
  conn->Close();
  peer.join();
  EXPECT_TRUE(ParseClientHello(ByteView(out.record).subspan(5), out.hello));
  return out;
}

const Bytes* Ext(const ParsedHello& h, uint16_t t) {
  for (auto& [type, body] : h.extensions)
    if (type == t) return &body;
  return nullptr;
}

std::vector<uint16_t> U16List(const Bytes& b, size_t prefix) {
  std::vector<uint16_t> v;
  for (size_t i = prefix; i + 1 < b.size(); i += 2) v.push_back(uint16_t(b[i] << 8 | b[i + 1]));
  return v;
}

// GREASE-aware comparison: G in want matches any GREASE value.
void ExpectList(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    if (want[i] == G) {
      EXPECT_TRUE(IsGrease(got[i])) << what << " #" << i << " " << std::hex << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]) << what << " #" << i;
    }
  }
}

struct Layout {
  std::string name;
  HelloID id;
  bool shuffled;
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> exts;  // in table order; G for GREASE
  std::vector<uint16_t> groups;
  std::vector<std::pair<uint16_t, size_t>> shares;  // group, key_exchange size
  std::vector<uint16_t> versions;                   // empty: no supported_versions
  std::vector<uint16_t> sigalgs;
  std::vector<std::string> alpn;
  size_t length;          // handshake message length for "example.com", a random ECH payload excluded
  size_t echPayload = 0;  // fixed ECH payload size (Firefox); 0: Chrome's choice or none
};

const std::vector<uint16_t> kCsChrome = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                         0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kSaChrome = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kSaApple = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                        0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

std::vector<uint16_t> ChromeExts(uint16_t alps, bool ech, bool padding) {
  std::vector<uint16_t> e = {G, 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27};
  if (alps) e.push_back(alps);
  if (ech) e.push_back(65037);
  e.push_back(G);
  if (padding) e.push_back(21);
  return e;
}

std::vector<Layout> Layouts() {
  const size_t L = 11;
  std::vector<uint16_t> classic = {G, 0x001d, 0x0017, 0x0018};
  std::vector<uint16_t> v13 = {G, 0x0304, 0x0303};
  std::vector<uint16_t> v10 = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  std::vector<std::string> h2 = {"h2", "http/1.1"};
  return {
      {"Chrome133",
       HelloChrome133(),
       true,
       kCsChrome,
       ChromeExts(17613, true, false),
       {G, 0x11ec, 0x001d, 0x0017, 0x0018},
       {{G, 1}, {0x11ec, 1216}, {0x001d, 32}},
       v13,
       kSaChrome,
       h2,
       1561 + L},
      {"Chrome120",
       HelloChrome120(),
       true,
       kCsChrome,
       ChromeExts(17513, true, false),
       classic,
       {{G, 1}, {0x001d, 32}},
       v13,
       kSaChrome,
       h2,
       339 + L},
      {"Chrome100PSK",
       HelloChrome100PSK(),
       false,
       kCsChrome,
       ChromeExts(17513, false, false),
       classic,
       {{G, 1}, {0x001d, 32}},
       v13,
       kSaChrome,
       h2,
       293 + L},
      {"Chrome106",
       HelloChrome106(),
       true,
       kCsChrome,
       ChromeExts(17513, false, true),
       classic,
       {{G, 1}, {0x001d, 32}},
       v13,
       kSaChrome,
       h2,
       512},
      {"Chrome114PSK",
       HelloChrome114PSK(),
       true,
       kCsChrome,
       ChromeExts(17513, false, true),
       classic,
       {{G, 1}, {0x001d, 32}},
       v13,
       kSaChrome,
       h2,
       512},
      {"Chrome115PQ",
       HelloChrome115PQ(),
       true,
       kCsChrome,
       ChromeExts(17513, false, false),
       {G, 0x6399, 0x001d, 0x0017, 0x0018},
       {{G, 1}, {0x6399, 1216}, {0x001d, 32}},
       v13,
       kSaChrome,
       h2,
       1515 + L},
      {"Chrome115PQPSK",
       HelloChrome115PQPSK(),
       true,
       kCsChrome,
       ChromeExts(17513, false, false),
       {G, 0x6399, 0x001d, 0x0017, 0x0018},
       {{G, 1}, {0x6399, 1216}, {0x001d, 32}},
       v13,
       kSaChrome,
       h2,
       1515 + L},
      {"Edge85",
       HelloEdge85(),
       false,
       kCsChrome,
       {G, 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, G, 21},
       classic,
       {{G, 1}, {0x001d, 32}},
       v10,
       kSaChrome,
       h2,
       512},
      {"QQBrowser111",
       HelloQQBrowser111(),
       false,
       kCsChrome,
       {G, 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, G, 21},
       classic,
       {{G, 1}, {0x001d, 32}},
       v10,
       kSaChrome,
       h2,
       512},
      {"Firefox120",
       HelloFirefox120(),
       false,
       {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013,
        0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
       {0, 23, 65281, 10, 11, 35, 16, 5, 34, 51, 43, 13, 45, 28, 65037},
       {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101},
       {{0x001d, 32}, {0x0017, 65}},
       {0x0304, 0x0303},
       {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201},
       h2,
       643 + L,
       239},
      // Firefox 120 without the GREASE ECH, padded to 512 bytes instead
      {"Firefox105",
       HelloFirefox105(),
       false,
       {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013,
        0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
       {0, 23, 65281, 10, 11, 35, 16, 5, 34, 51, 43, 13, 45, 28, 21},
       {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101},
       {{0x001d, 32}, {0x0017, 65}},
       {0x0304, 0x0303},
       {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201},
       h2,
       512,
       0},
      {"Safari16",
       HelloSafari16(),
       false,
       {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
        0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
       {G, 0, 23, 65281, 10, 11, 16, 5, 13, 18, 51, 45, 43, 27, G, 21},
       {G, 0x001d, 0x0017, 0x0018, 0x0019},
       {{G, 1}, {0x001d, 32}},
       v10,
       kSaApple,
       h2,
       512},
      {"iOS14",
       HelloIOS14(),
       false,
       {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
        0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
        0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
       {G, 0, 23, 65281, 10, 11, 16, 5, 13, 18, 51, 45, 43, G, 21},
       {G, 0x001d, 0x0017, 0x0018, 0x0019},
       {{G, 1}, {0x001d, 32}},
       v10,
       kSaApple,
       h2,
       512},
      {"Android11",
       HelloAndroid11OkHttp(),
       false,
       {0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
       {0, 23, 65281, 10, 11, 5, 13},
       {0x001d, 0x0017, 0x0018},
       {},
       {},
       {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201},
       {},
       170 + L},
      {"360Browser75",
       Hello360Browser75(),
       false,
       {0xc00a, 0xc014, 0x0039, 0x006b, 0x0035, 0x003d, 0xc007, 0xc009, 0xc023, 0xc011,
        0xc013, 0xc027, 0x0033, 0x0067, 0x0032, 0x0005, 0x0004, 0x002f, 0x003c, 0x000a},
       {0, 65281, 10, 11, 35, 13172, 16, 30031, 5, 13},
       {0x0017, 0x0018, 0x0019},
       {},
       {},
       {0x0401, 0x0501, 0x0201, 0x0403, 0x0503, 0x0203, 0x0402, 0x0202},
       {"spdy/2", "spdy/3", "spdy/3.1", "http/1.1"},
       230 + L},
  };
}

std::vector<std::string> AlpnList(const Bytes& b) {
  std::vector<std::string> out;
  for (size_t i = 2; i < b.size();) {
    size_t n = b[i];
    out.emplace_back(b.begin() + long(i) + 1, b.begin() + long(i + 1 + n));
    i += 1 + n;
  }
  return out;
}

TEST(PresetLayout, MatchesTables) {
  for (const auto& want : Layouts()) {
    SCOPED_TRACE(want.name);
    Captured cap = Capture(want.id, "example.com");
    const ParsedHello& h = cap.hello;
    ASSERT_GE(cap.record.size(), 5u);
    EXPECT_EQ(cap.record[0], 22);
    EXPECT_EQ(cap.record[1], 3);
    EXPECT_EQ(cap.record[2], 1);  // record version 0x0301
    EXPECT_EQ(h.legacyVersion, 0x0303);
    EXPECT_EQ(h.sessionId.size(), 32u);
    ExpectList(h.cipherSuites, want.ciphers, "ciphers");

    std::vector<uint16_t> types;
    for (auto& [t, b] : h.extensions) types.push_back(t);
    if (want.shuffled) {
      // GREASE first; GREASE #2 (then padding) last; the rest in any order.
      ASSERT_EQ(types.size(), want.exts.size());
      EXPECT_TRUE(IsGrease(types.front()));
      size_t tail = want.exts.back() == 21 ? 2 : 1;
      EXPECT_TRUE(IsGrease(types[types.size() - tail]));
      std::multiset<uint16_t> a(types.begin() + 1, types.end() - long(tail)),
          b(want.exts.begin() + 1, want.exts.end() - long(tail));
      EXPECT_EQ(a, b);
    } else {
      ExpectList(types, want.exts, "extensions");
    }
    // GREASE bodies and distinct extension values.
    std::vector<uint16_t> greaseExts;
    for (auto& [t, b] : h.extensions)
      if (IsGrease(t)) greaseExts.push_back(t);
    if (greaseExts.size() == 2) {
      EXPECT_NE(greaseExts[0], greaseExts[1]);
      EXPECT_TRUE(Ext(h, greaseExts[0])->empty());
      EXPECT_EQ(*Ext(h, greaseExts[1]), Bytes{0});
    }

    if (const Bytes* sni = Ext(h, 0)) {
      EXPECT_EQ(std::string(sni->begin() + 5, sni->end()), "example.com");
    }
    ExpectList(U16List(*Ext(h, 10), 2), want.groups, "groups");
    ExpectList(U16List(*Ext(h, 13), 2), want.sigalgs, "sigalgs");
    if (want.versions.empty()) {
      EXPECT_EQ(Ext(h, 43), nullptr);
      EXPECT_EQ(Ext(h, 51), nullptr);
    } else {
      ExpectList(U16List(*Ext(h, 43), 1), want.versions, "versions");
      const Bytes& ks = *Ext(h, 51);
      size_t i = 2, n = 0;
      for (; i + 4 <= ks.size() && n < want.shares.size(); n++) {
        uint16_t g = uint16_t(ks[i] << 8 | ks[i + 1]);
        size_t len = size_t(ks[i + 2] << 8 | ks[i + 3]);
        if (want.shares[n].first == G) {
          EXPECT_TRUE(IsGrease(g));
          // The key-share GREASE equals the groups GREASE.
          EXPECT_EQ(g, U16List(*Ext(h, 10), 2)[0]);
        } else {
          EXPECT_EQ(g, want.shares[n].first);
        }
        EXPECT_EQ(len, want.shares[n].second);
        i += 4 + len;
      }
      EXPECT_EQ(n, want.shares.size());
      EXPECT_EQ(i, ks.size());
    }
    if (want.alpn.empty()) {
      EXPECT_EQ(Ext(h, 16), nullptr);
    } else {
      EXPECT_EQ(AlpnList(*Ext(h, 16)), want.alpn);
    }
    // Message length by the table's arithmetic (ECH payload taken out).
    size_t len = cap.record.size() - 5;
    if (const Bytes* ech = Ext(h, 65037)) {
      // Body: type, KDF, AEAD, config id, enc (2 + 32), payload (2 + P);
      // with its 4-byte header the extension is 46 + P bytes.
      ASSERT_GE(ech->size(), 42u);
      size_t p = ech->size() - 42;
      EXPECT_EQ(p, size_t((*ech)[40] << 8 | (*ech)[41]));
      uint16_t aead = uint16_t((*ech)[3] << 8 | (*ech)[4]);
      EXPECT_TRUE(aead == 1 || aead == 3);
      if (want.echPayload) {
        // A fixed payload is part of the table's length.
        EXPECT_EQ(p, want.echPayload);
      } else {
        EXPECT_TRUE(p == 144 || p == 176 || p == 208 || p == 240) << p;
        len -= p;
      }
      EXPECT_EQ((*ech)[0], 0);
    }
    EXPECT_EQ(len, want.length);
  }
}

TEST(PresetLayout, ChromeShufflesPerConnection) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; i++) {
    Captured cap = Capture(HelloChrome133(), "example.com");
    std::vector<uint16_t> types;
    for (auto& [t, b] : cap.hello.extensions) types.push_back(IsGrease(t) ? 0x0a0a : t);
    orders.insert(types);
  }
  EXPECT_GT(orders.size(), 4u);
  // Fixed presets keep their order.
  std::set<std::vector<uint16_t>> fixed;
  for (int i = 0; i < 4; i++) {
    Captured cap = Capture(HelloFirefox120(), "example.com");
    std::vector<uint16_t> types;
    for (auto& [t, b] : cap.hello.extensions) types.push_back(t);
    fixed.insert(types);
  }
  EXPECT_EQ(fixed.size(), 1u);
}

TEST(PresetLayout, ServerNameRules) {
  // IP literals and empty names leave server_name out; a trailing dot goes.
  for (std::string host : {"127.0.0.1", "::1", ""}) {
    Captured cap = Capture(HelloFirefox120(), host);
    EXPECT_EQ(Ext(cap.hello, 0), nullptr) << host;
    EXPECT_EQ(cap.record.size() - 5, 643u - 9) << host;
  }
  Captured cap = Capture(HelloFirefox120(), "example.com.");
  EXPECT_EQ(std::string(Ext(cap.hello, 0)->begin() + 5, Ext(cap.hello, 0)->end()), "example.com");
}

TEST(PresetLayout, PaddingRule) {
  // Safari's unpadded length is 302 + L: padded to exactly 512 up to
  // L = 205, a 1-byte body for 206..209 (d < 5 means U + 5), none from 210.
  struct Case {
    size_t l, want;
  } cases[] = {{1, 512},         {205, 512}, {206, 302 + 206 + 5}, {209, 302 + 209 + 5},
               {210, 302 + 210}, {240, 542}};
  for (auto tc : cases) {
    std::string host(tc.l, 'a');
    for (size_t i = 60; i < host.size(); i += 61) host[i] = '.';
    Captured cap = Capture(HelloSafari16(), host);
    EXPECT_EQ(cap.record.size() - 5, tc.want) << tc.l;
  }
}

TEST(PresetLayout, RandomizedIsSeedDetermined) {
  auto layout = [](const HelloID& id) {
    Captured cap = Capture(id, "example.com");
    std::vector<uint16_t> v = cap.hello.cipherSuites;
    v.push_back(0xffff);
    for (auto& [t, b] : cap.hello.extensions) {
      v.push_back(t);
      if (t != 51 && t != 21) v.insert(v.end(), b.begin(), b.end());  // key shares differ per connection
    }
    return std::make_pair(v, cap.hello);
  };
  Bytes seed(32, 1);
  auto [a, ha] = layout(HelloRandomized(seed));
  auto [b, hb] = layout(HelloRandomized(seed));
  EXPECT_EQ(a, b);
  std::set<std::vector<uint16_t>> distinct;
  for (uint8_t s = 0; s < 12; s++) {
    auto [v, h] = layout(HelloRandomized(Bytes(32, s)));
    distinct.insert(v);
    for (uint16_t c : h.cipherSuites) EXPECT_FALSE(IsGrease(c));
    for (auto& [t, body] : h.extensions) {
      EXPECT_FALSE(IsGrease(t));
      EXPECT_NE(t, 27);
      EXPECT_NE(t, 65037);
    }
    // With TLS 1.3 the first suite is a TLS 1.3 suite.
    if (Ext(h, 43)) {
      EXPECT_GE(h.cipherSuites[0], 0x1301);
      EXPECT_LE(h.cipherSuites[0], 0x1303);
    }
  }
  EXPECT_GT(distinct.size(), 8u);
  // The ALPN siblings always / never offer ALPN.
  for (uint8_t s = 0; s < 6; s++) {
    EXPECT_NE(Ext(layout(HelloRandomizedALPN(Bytes(32, s))).second, 16), nullptr);
    EXPECT_EQ(Ext(layout(HelloRandomizedNoALPN(Bytes(32, s))).second, 16), nullptr);
  }
}

}  // namespace
}  // namespace zantor::platform::utls
