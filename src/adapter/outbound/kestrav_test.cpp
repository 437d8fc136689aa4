/*
 * Tests the Kestrav adapter from its option record to a dial. A table feeds small edits of a
 * working option to NewKestrav and compares the whole error text, which pins both the wording and
 * which check answers first. The other tests read the settings held by built version 1 and 2
 * adapters, parse JSON maps that version 3 must refuse, and time a dial to a closed local port.
 * They all start from baseOption or a JSON text, and the adapters get their protocol constants
 * from KestravTestConstants.
 */
#include <gtest/gtest.h>

#include "adapter/outbound/kestrav.h"
#include "adapter/outbound/parse.h"
#include "platform/json/reader.h"
#include "runtime/context.h"
#include "transport/kestrav/test_util.h"

namespace zantor::adapter::outbound {
namespace {

namespace kes = transport::kestrav;

// ---- options ----

KestravOption baseOption() {
  // Version, ALPN, Up, Down and ConnectTimeout stay unset, so tests that build from this record
  // also exercise the defaults for them.
  KestravOption o;
  o.Name = "k";
  o.Server = "kes.example";
  o.Port = 443;
  // Six characters meet the 1..255 byte rule of versions 1 and 2 but not the 32 hexadecimal
  // characters of version 3. That is why the cases that select version 3 below end in its key
  // error.
  o.Password = "secret";
  o.TLS = true;
  return o;
}

// The expected texts show how the version is chosen. With Version unset and no ALPN the version 1
// rules apply, as the "v1 morph-version" case shows; ALPN kv3 alone selects version 3; an explicit
// Version wins over the ALPN, so version 1 with kv3 builds and version 2 with kv3 is refused.
TEST(KestravOptions, ValidationAndVersionChoice) {
  struct Case {
    const char* name;
    std::function<void(KestravOption&)> edit;
    std::string want;  // empty: builds
  };
  // The two lengths on either side of the shared key limit: 255 bytes builds, 256 is refused. The
  // lambdas capture these strings by reference, so they must be declared before the table and
  // outlive it.
  std::string k256(256, 'k'), k255(255, 'k');
  std::vector<Case> cases = {
      {"defaults", [](KestravOption&) {}, ""},
      {"version 4", [](KestravOption& o) { o.Version = 4; }, "unsupported Kestrav wire version"},
      {"version -1", [](KestravOption& o) { o.Version = -1; }, "unsupported Kestrav wire version"},
      // Version 3 has its own rules: its key is 32 lower-case hex characters.
      {"version 3", [](KestravOption& o) { o.Version = 3; },
       "Kestrav V3 key must be exactly 32 lowercase hexadecimal text characters"},
      {"alpn kv3", [](KestravOption& o) { o.ALPN = {"kv3"}; },
       "Kestrav V3 key must be exactly 32 lowercase hexadecimal text characters"},
      {"v1 alpn kv3", [](KestravOption& o) { o.Version = 1; o.ALPN = {"kv3"}; }, ""},
      {"transport", [](KestravOption& o) { o.Version = 2; o.Transport = "tcp"; }, "transport requires Kestrav V3"},
      {"v2 alpn kv3", [](KestravOption& o) { o.Version = 2; o.ALPN = {"kv3"}; }, "Kestrav V2 requires ALPN kv2"},
      {"v2 two alpn", [](KestravOption& o) { o.Version = 2; o.ALPN = {"kv2", "x"}; },
       "KestravV2 requires exactly one ALPN value"},
      {"v1 morph-version", [](KestravOption& o) { o.MorphVersion = 1; }, "Kestrav V1 does not support Morph"},
      {"no tls", [](KestravOption& o) { o.TLS = false; }, "Kestrav requires TLS 1.3"},
      {"skip verify", [](KestravOption& o) { o.SkipCertVerify = true; }, "Kestrav forbids skip-cert-verify"},
      {"pin none", [](KestravOption& o) { o.Pin = "none"; }, ""},
      {"pin NONE", [](KestravOption& o) { o.Pin = "NONE"; },
       "Kestrav certificate pinning is not supported by this client build"},
      {"timeout 60", [](KestravOption& o) { o.ConnectTimeout = 60; }, ""},
      {"timeout 61", [](KestravOption& o) { o.ConnectTimeout = 61; },
       "Kestrav connect-timeout must be between 1 and 60 seconds"},
      {"timeout -5", [](KestravOption& o) { o.ConnectTimeout = -5; },
       "Kestrav connect-timeout must be between 1 and 60 seconds"},
      {"up UDP", [](KestravOption& o) { o.Up = "UDP"; }, ""},
      {"up quic", [](KestravOption& o) { o.Up = "quic"; }, "Kestrav carrier \"quic\" must be tcp, udp or mix"},
      {"v2 down", [](KestravOption& o) { o.Version = 2; o.Down = "Q\"x"; },
       "KestravV2 carrier \"Q\\\"x\" must be tcp, udp or mix"},
      {"key 255", [&](KestravOption& o) { o.Password = k255; }, ""},
      {"key 256", [&](KestravOption& o) { o.Password = k256; }, "Kestrav shared key must contain 1..255 bytes"},
      {"key only", [](KestravOption& o) { o.Password.clear(); o.Key = "k"; }, ""},
      {"no key", [](KestravOption& o) { o.Password.clear(); }, "Kestrav shared key must contain 1..255 bytes"},
      {"no name", [](KestravOption& o) { o.Name.clear(); }, "Kestrav name and server are required"},
      {"port 0", [](KestravOption& o) { o.Port = 0; }, "Kestrav port must be between 1 and 65535"},
      {"v2 port", [](KestravOption& o) { o.Version = 2; o.Port = 70000; },
       "KestravV2 port must be between 1 and 65535"},
      {"v1 alpn empty", [](KestravOption& o) { o.ALPN = {""}; }, "Kestrav ALPN must contain 1..255 bytes"},
      {"prelude with morph 1", [](KestravOption& o) { o.Version = 2; o.Morph = true; o.MorphVersion = 1; o.MorphPrelude = "low7"; },
       "Kestrav morph-prelude requires Morph 2 and low7 or full8"},
      {"morph 2 without morph", [](KestravOption& o) { o.Version = 2; o.MorphVersion = 2; },
       "Kestrav morph-version requires Morph and must be 1 (2.0) or 2 (2.1)"},
      {"morph-key 256", [&](KestravOption& o) { o.Version = 2; o.Morph = true; o.MorphKey = k256; },
       "Kestrav morph-key requires Morph and at most 255 bytes"},
      {"morph 2 full8", [](KestravOption& o) { o.Version = 2; o.Morph = true; o.MorphVersion = 2; o.MorphPrelude = "full8"; }, ""},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh record, so no edit leaks into the next one.
    KestravOption o = baseOption();
    c.edit(o);
    auto a = NewKestrav(o, &kes::KestravTestConstants());
    if (c.want.empty()) {
      EXPECT_TRUE(a.ok()) << c.name << ": " << a.error().Text();
    } else {
      // ASSERT leaves the whole test at the first case that builds when it should fail, because
      // there is no error text to compare. The EXPECT checks let the remaining cases run.
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error().Text(), c.want) << c.name;
    }
  }
}

TEST(KestravOptions, ConstructionResults) {
  KestravOption o = baseOption();
  // An explicit version 1 keeps kv3 as a plain ALPN value: the adapter is not version 3, and the
  // value reaches the TLS list unchanged.
  o.Version = 1;
  o.ALPN = {"kv3"};
  // Here "none" is not sent as a name; the TLS server name falls back to Server. Version 3 refuses
  // the same value.
  o.SNI = "none";
  auto v1 = NewKestrav(o, &kes::KestravTestConstants());
  ASSERT_TRUE(v1.ok());
  EXPECT_FALSE((*v1)->v2());
  EXPECT_EQ((*v1)->core().tlsConfig.nextProtos, std::vector<std::string>{"kv3"});
  EXPECT_EQ((*v1)->core().tlsConfig.serverName, "kes.example");
  // ConnectTimeout was left at its default, and the stored option holds the 12 seconds that were
  // filled in.
  EXPECT_EQ((*v1)->option().ConnectTimeout, 12);
  EXPECT_EQ((*v1)->core().uplink, kes::KestravCarrier::UDP);
  EXPECT_FALSE((*v1)->SupportUOT());  // udp/udp
  EXPECT_EQ((*v1)->Type(), constant::AdapterType::Kestrav);

  o = baseOption();
  // Version is unset again, so the ALPN value alone must lead to version 2.
  o.ALPN = {"kv2"};
  auto v2 = NewKestrav(o, &kes::KestravTestConstants());
  ASSERT_TRUE(v2.ok());
  ASSERT_TRUE((*v2)->v2());
  EXPECT_EQ((*v2)->core().profile->version, 2);
  // The default carrier differs by version: UDP for version 1 above, TCP here. SupportUOT follows
  // it, false there and true here.
  EXPECT_EQ((*v2)->core().uplink, kes::KestravCarrier::TCP);
  EXPECT_TRUE((*v2)->SupportUOT());
  EXPECT_EQ((*v2)->core().quicConfig.maxDatagramFrameSize, 1400u);
  // Limits of zero mean that the server may open no stream of either kind on the QUIC connection.
  EXPECT_EQ((*v2)->core().quicConfig.maxIncomingStreams, 0u);
  EXPECT_EQ((*v2)->core().quicConfig.maxIncomingUniStreams, 0u);

  Metadata udp;
  // DialContext is for TCP flows, so UDP metadata must come back as an error rather than as a
  // connection.
  udp.NetWork = constant::NetWork::UDP;
  udp.DstPort = 53;
  EXPECT_EQ((*v2)->DialContext(runtime::Background(), udp).error().Text(), "no support");

  // Without the protocol constants the type refuses to exist.
  auto none = NewKestrav(baseOption(), nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Text().find("protocol constants"), std::string::npos) << none.error().Text();
}

// Both maps also lack a key and TLS, yet the error names the legacy field, so this refusal has to
// come before the option checks. The first map selects version 3 by ALPN, the second by the
// version number.
TEST(KestravOptions, ParserRefusesLegacyKeysOfVersion3) {
  auto parse = [](const std::string& text) {
    auto v = platform::json::ReadValue(text);
    return ParseKestrav(*v->AsMap(), {});
  };
  auto r = parse(R"({"type":"kestrav","name":"k","server":"s","port":1,"alpn":["kv3"],"up":"tcp","net":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Kestrav V3 does not accept legacy up");
  r = parse(R"({"type":"kestrav","name":"k","server":"s","port":1,"version":3,"mux":true})");
  EXPECT_EQ(r.error().Text(), "Kestrav V3 does not accept legacy mux");
}

// A pair whose lanes both fail (nothing listens on port 1): the first
// error cancels the other dial, and the call returns with the first error
// and no lane left, long before the connect timeout.
TEST(KestravRoute, PairDialEndsOnTheFirstError) {
  KestravOption o = baseOption();
  o.Server = "127.0.0.1";
  o.Port = 1;
  // Different carriers for the two directions make the adapter dial a pair of lanes instead of
  // sharing one.
  o.Up = "tcp";
  o.Down = "udp";
  o.ConnectTimeout = 30;
  auto a = NewKestrav(o, &kes::KestravTestConstants());
  ASSERT_TRUE(a.ok());
  // The destination only fills in the request; the dial fails at the carriers, before anything
  // could be sent on to port 80.
  Metadata m;
  m.DstIP = platform::net::IP::V4(127, 0, 0, 1);
  m.DstPort = 80;
  auto start = std::chrono::steady_clock::now();
  auto c = (*a)->DialContext(runtime::Background(), m);
  ASSERT_FALSE(c.ok());
  // Either lane may fail first, so the test looks for the common prefix and not for one exact
  // text.
  EXPECT_NE(c.error().Text().find("Kestrav "), std::string::npos) << c.error().Text();
  // The bound sits below the 30 second connect timeout: a dial that waited for its second lane to
  // time out would take about 30 seconds and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zantor::adapter::outbound
