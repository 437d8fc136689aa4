/*
 * Tests version 3 options through NewKestrav, the entry point shared with the other versions, so
 * the choice of version is covered along with the checks behind it. One test runs a table of edits
 * to a valid record and compares the exact error texts. The other builds adapters over both
 * transports and reads back the filled defaults, the address, the derived key and the dial
 * behaviour. Both start from v3Option.
 */
#include "adapter/outbound/kestrav_v3.h"

#include <gtest/gtest.h>

#include <functional>

#include "runtime/context.h"
#include "transport/kestrav/test_util.h"

namespace zantor::adapter::outbound {
namespace {

namespace kes = transport::kestrav;

// Exactly 32 lower-case hexadecimal characters, the one form accepted for a shared key. The case
// lambdas can use it without a capture because it has static storage.
const std::string kV3TestKey = "0123456789abcdef0123456789abcdef";

KestravOption v3Option() {
  KestravOption o;
  o.Version = 3;
  o.Name = "k3";
  o.Server = "kes.example";
  o.Port = 443;
  // The key goes into Key and Password stays empty, so that a case can set Password and show which
  // of the two wins.
  o.Key = kV3TestKey;
  o.TLS = true;
  return o;
}

// Most cases break one rule. "port 0 and bad key" breaks two and expects the port text, which
// fixes the order of those checks. The key cases come in pairs: a good Password hides a bad Key,
// and a bad Password is refused despite a good Key.
TEST(KestravV3Options, ValidationInOrder) {
  struct Case {
    const char* name;
    std::function<void(KestravOption&)> edit;
    std::string want;  // empty: builds
  };
  std::vector<Case> cases = {
      {"defaults", [](KestravOption&) {}, ""},
      {"version 0 alpn kv3", [](KestravOption& o) { o.Version = 0; o.ALPN = {"kv3"}; }, ""},
      {"no name", [](KestravOption& o) { o.Name.clear(); }, "Kestrav V3 requires name, server and port 1..65535"},
      {"port 0 and bad key", [](KestravOption& o) { o.Port = 0; o.Key = "x"; },
       "Kestrav V3 requires name, server and port 1..65535"},
      {"capital in key", [](KestravOption& o) { o.Key[5] = 'A'; },
       "Kestrav V3 key must be exactly 32 lowercase hexadecimal text characters"},
      {"31-character key", [](KestravOption& o) { o.Key.pop_back(); },
       "Kestrav V3 key must be exactly 32 lowercase hexadecimal text characters"},
      {"password wins over a bad key", [](KestravOption& o) { o.Password = kV3TestKey; o.Key = "bad"; }, ""},
      {"bad password over a good key", [](KestravOption& o) { o.Password = "bad"; },
       "Kestrav V3 key must be exactly 32 lowercase hexadecimal text characters"},
      {"transport TCP", [](KestravOption& o) { o.Transport = "TCP"; }, "Kestrav V3 transport must be tcp or quic"},
      {"transport quic", [](KestravOption& o) { o.Transport = "quic"; }, ""},
      {"up", [](KestravOption& o) { o.Up = "tcp"; }, "Kestrav V3 does not support up/down/mux"},
      {"mux", [](KestravOption& o) { o.Mux = true; }, "Kestrav V3 does not support up/down/mux"},
      {"no tls", [](KestravOption& o) { o.TLS = false; }, "Kestrav V3 requires verified TLS 1.3"},
      {"skip verify", [](KestravOption& o) { o.SkipCertVerify = true; }, "Kestrav V3 requires verified TLS 1.3"},
      {"sni None", [](KestravOption& o) { o.SNI = "None"; }, "Kestrav V3 requires verified TLS 1.3"},
      {"pin none", [](KestravOption& o) { o.Pin = "none"; }, ""},
      {"pin other", [](KestravOption& o) { o.Pin = "sha256/abc"; },
       "Kestrav V3 certificate pin is unsupported by this client"},
      {"alpn kv3 h2", [](KestravOption& o) { o.ALPN = {"kv3", "h2"}; }, "Kestrav V3 requires kv3 ALPN"},
      {"timeout 60", [](KestravOption& o) { o.ConnectTimeout = 60; }, ""},
      {"timeout 61", [](KestravOption& o) { o.ConnectTimeout = 61; },
       "Kestrav V3 connect-timeout must be 1..60 seconds"},
      {"prelude without morph", [](KestravOption& o) { o.MorphPrelude = "fade"; },
       "Kestrav V3 Morph options require morph=true"},
      {"morph-version 2", [](KestravOption& o) { o.Morph = true; o.MorphVersion = 2; },
       "Kestrav V3 requires morph-version=3"},
      {"morph-key capital", [](KestravOption& o) { o.Morph = true; o.MorphKey = std::string(32, 'A'); },
       "Kestrav V3 Morph key must be 32 lowercase hexadecimal text characters"},
      {"prelude FADE", [](KestravOption& o) { o.Morph = true; o.MorphPrelude = "FADE"; },
       "Kestrav V3 Morph prelude must be fade, low7 or full8"},
      {"morph full", [](KestravOption& o) { o.Morph = true; o.MorphVersion = 3; o.MorphPrelude = "low7"; }, ""},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps the edits apart.
    KestravOption o = v3Option();
    c.edit(o);
    auto a = NewKestrav(o, &kes::KestravTestConstants());
    if (c.want.empty()) {
      EXPECT_TRUE(a) << c.name << ": " << a.error().Text();
    } else {
      // Stops the test when a case builds unexpectedly, since the next line needs an error to
      // read.
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().Text(), c.want) << c.name;
    }
  }
  // Without constants the type stays refused, with the same error as the
  // other versions.
  auto none = NewKestrav(v3Option(), nullptr);
  ASSERT_FALSE(none);
  // The options are valid here, so the missing constants are the one reason left to refuse. The
  // configure flag is searched for because it tells the user what to supply.
  EXPECT_NE(none.error().Text().find("-DZANTOR_KESTRAV_CONSTANTS"), std::string::npos);
}

TEST(KestravV3Options, ConstructionResults) {
  KestravOption o = v3Option();
  // An IPv6 literal shows that the address gets brackets before the port is added: 2001:db8::1 and
  // 443 become [2001:db8::1]:443.
  o.Server = "2001:db8::1";
  // This differs from the Key set by v3Option, so the comparison of derived keys below can tell
  // which of the two was used.
  o.Password = "fedcba9876543210fedcba9876543210";
  // MorphVersion is left at 0 on purpose; the stored option must show 3.
  o.Morph = true;
  auto a = NewKestrav(o, &kes::KestravTestConstants());
  ASSERT_TRUE(a) << a.error().Text();
  const auto& v3 = (*a)->v3();
  ASSERT_TRUE(v3);
  EXPECT_EQ((*a)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ(v3->option().Transport, "tcp");
  // Unset in the record, filled in as 12 seconds.
  EXPECT_EQ(v3->option().ConnectTimeout, 12);
  EXPECT_EQ(v3->option().MorphVersion, 3);
  EXPECT_TRUE((*a)->SupportUOT());
  // The password is the shared key; its ASCII bytes key the schedule.
  auto want = kes::deriveKestravV3AuthKey(kes::KestravTestConstants(), runtime::AsBytes(o.Password));
  EXPECT_EQ(v3->authKey(), want);
  // The same record now selects the other transport, which must turn SupportUOT off.
  o.Transport = "quic";
  auto q = NewKestrav(o, &kes::KestravTestConstants());
  ASSERT_TRUE(q);
  EXPECT_FALSE((*q)->SupportUOT());
  Metadata udp;
  // The network type is checked before the core is asked for a stream, so this returns
  // ErrNoSupport without dialling a carrier.
  udp.NetWork = constant::NetWork::UDP;
  EXPECT_EQ((*q)->DialContext(runtime::Background(), udp).error(), ErrNoSupport);
}

}  // namespace
}  // namespace zantor::adapter::outbound
