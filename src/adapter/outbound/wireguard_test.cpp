/*
 * Checks how the WireGuard adapter turns a JSON map into the device's configuration text, and
 * which maps it refuses. The helpers form a chain: base writes the JSON, parseWg reads it and
 * hands the map to ParseWireGuard, and make also insists on success and returns the concrete
 * adapter. Tests of accepted maps then call genIpcConf directly and compare its text, which needs
 * no dial, and their endpoints are literal addresses. Tests of refused maps look only at the error
 * text. The last test is the one that dials, and both of its dialed adapters are built to fail.
 */
#include "adapter/outbound/wireguard.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "log/log.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

// Throwaway keys (any 32 bytes in base64 serve).
const char* kPriv = "YGsHXcn7NxwYP3RmRjZaGeyYJ0u2bvpfxbQ3ApP9hlk=";
// Also serves as a pre-shared key below, and kPriv as a second peer's public key: only the length
// counts here, 44 base64 characters giving 32 bytes.
const char* kPub = "lgPvBUMtVbZQ8+Xx3jJJDE0dTRRrsBIOGk+tldIRaWI=";

// Starts from an empty BasicOption, so the adapter's settings come from the JSON alone. The text
// must hold an object at its top level, since the map is dereferenced directly.
Result<ProxyAdapterPtr> parseWg(const std::string& json) {
  auto v = platform::json::ReadValue(json);
  if (!v) return v.error();
  return ParseWireGuard(*v->AsMap(), BasicOption{});
}

// The extra text lands just before the closing brace, so it is either empty or starts with a
// comma. It may repeat a key already written here: the cases with "private-key":"!!" or a second
// "server" count on the later value winning.
std::string base(const std::string& extra) {
  return std::string(R"({"name":"wg","type":"wireguard","server":"192.0.2.1","port":51820,"private-key":")") + kPriv +
         R"(","public-key":")" + kPub + R"(")" + extra + "}";
}

// Returns null after a failed parse, or when the adapter is of another type, so callers assert the
// pointer before using it. The check inside is an EXPECT because gtest's ASSERT macros return
// without a value and do not compile in a function that returns one.
std::shared_ptr<WireGuard> make(const std::string& extra) {
  auto a = parseWg(base(extra));
  EXPECT_TRUE(a.ok()) << a.error().Text();
  return a.ok() ? std::dynamic_pointer_cast<WireGuard>(*a) : nullptr;
}

TEST(WireGuardAdapter, TheConfigurationTextOfTheSingleServerForm) {
  auto a = make(R"(,"ip":"10.0.0.2","ipv6":"fd00::2","pre-shared-key":")" + std::string(kPub) +
                R"(","persistent-keepalive":25)");
  ASSERT_TRUE(a);
  // The whole text is asked for first, so that the update requested further down finds the
  // server's address unchanged.
  auto text = a->genIpcConf(runtime::Background(), false);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // Keys go in as base64 and come out as 64 lower-case hexadecimal digits. The map names no
  // allowed networks, so the peer gets a default route for each family that has a local address,
  // here both. The order counts too: in WireGuard's text format the lines after a public_key
  // belong to that peer.
  EXPECT_EQ(*text,
            "private_key=606e33a27d4a2c15610f374bb2e5ce804e6c1916924c71f88e91232f0d85ad33\n"
            "public_key=9603ef05432d55b650f3e5f1de32490c4d1d4d146bb0120e1a4fad95d2116962\n"
            "endpoint=192.0.2.1:51820\n"
            "preshared_key=9603ef05432d55b650f3e5f1de32490c4d1d4d146bb0120e1a4fad95d2116962\n"
            "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n");
  // Nothing changed: the update is empty.
  EXPECT_EQ(*a->genIpcConf(runtime::Background(), true), "");
  auto v4only = make(R"(,"ip":"10.0.0.2/24")");
  ASSERT_TRUE(v4only);
  std::string t4 = *v4only->genIpcConf(runtime::Background(), false);
  // With an IPv4 address alone, only the IPv4 default route is written. The address also shows
  // that a prefix length such as /24 is accepted beside the bare form.
  EXPECT_NE(t4.find("allowed_ip=0.0.0.0/0\n"), std::string::npos);
  EXPECT_EQ(t4.find("::/0"), std::string::npos);
  EXPECT_TRUE(a->IsL3Protocol({}));
}

TEST(WireGuardAdapter, PeersAndAmneziaValuesGoInAsTheyParse) {
  auto a = make(R"(,"ip":"10.0.0.2","peers":[{"server":"192.0.2.7","port":1,"public-key":")" + std::string(kPub) +
                R"(","allowed-ips":["10.1.2.3/8","fd00::1/64"],"reserved":[1,2,3]}],)"
                R"("amnezia-wg-option":{"jc":3,"jmin":10,"jmax":20,"h1":"5-10","h2":"20","i1":"<b 0x01>","itime":60})");
  ASSERT_TRUE(a);
  std::string t = *a->genIpcConf(runtime::Background(), false);
  // Ending the searched text with public_key= pins two things: the device-wide values stand before
  // the first peer, and unset ones such as s1 or h3 leave no line between their neighbours.
  EXPECT_NE(t.find("jc=3\njmin=10\njmax=20\nh1=5-10\nh2=20\ni1=<b 0x01>\nitime=60\npublic_key="), std::string::npos)
      << t;
  EXPECT_NE(t.find("allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n"), std::string::npos) << t;
}

TEST(WireGuardAdapter, TheSeveralPeerFormNeedsNoTopLevelServer) {
  // The map is spelled out because base would add a top-level server, port and public key.
  auto a = parseWg(std::string(R"({"name":"wg","type":"wireguard","ip":"10.0.0.2","private-key":")") + kPriv +
                   R"(","peers":[{"server":"192.0.2.7","port":1,"public-key":")" + kPub +
                   R"(","allowed-ips":["10.1.0.0/16"]},{"server":"192.0.2.8","port":2,"public-key":")" + kPriv +
                   R"(","allowed-ips":["10.2.0.0/16"]}]})");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto wg = std::dynamic_pointer_cast<WireGuard>(*a);
  std::string t = *wg->genIpcConf(runtime::Background(), false);
  // Searching for the two lines as one string proves that each network is tied to its own peer's
  // endpoint, not merely present somewhere in the text.
  EXPECT_NE(t.find("endpoint=192.0.2.7:1\nallowed_ip=10.1.0.0/16\n"), std::string::npos) << t;
  EXPECT_NE(t.find("endpoint=192.0.2.8:2\nallowed_ip=10.2.0.0/16\n"), std::string::npos) << t;
}

TEST(WireGuardAdapter, ConstructionErrors) {
  // Peer numbers in the expected errors count from 0. The server name "a" is never looked up,
  // because names are resolved at the first dial and these maps fail before that.
  struct Case {
    std::string json;
    const char* error;  // the start of the error text
  } cases[] = {
      {base(R"(,"ip":"10.0.0.2","reserved":[1,2])"), "invalid reserved value, required 3 bytes, got 2"},
      {base(""), "missing local address"},
      {base(R"(,"ip":"10.0.0.300")"), "ip address parse error: "},
      {base(R"(,"ipv6":"fd00::zz")"), "ipv6 address parse error: "},
      {base(R"(,"ip":"10.0.0.2","private-key":"!!")"), "decode private key: "},
      {base(R"(,"ip":"10.0.0.2","peers":[{"server":"a","port":1,"public-key":"!!","allowed-ips":["0.0.0.0/0"]}])"),
       "decode public key for peer 0: "},
      {base(std::string(R"(,"ip":"10.0.0.2","peers":[{"server":"a","port":1,"public-key":")") + kPub + R"("}])"),
       "missing allowed_ips for peer 0"},
      {base(std::string(R"(,"ip":"10.0.0.2","peers":[{"server":"a","port":1,"public-key":")") + kPub +
            R"(","allowed-ips":["0.0.0.0/0"],"reserved":[1]}])"),
       "invalid reserved value for peer 0, required 3 bytes, got 1"},
      // A value with a line break would write lines of its own into the
      // device's configuration text.
      {base(std::string(R"(,"ip":"10.0.0.2","peers":[{"server":"a","port":1,"public-key":")") + kPub +
            R"(","allowed-ips":["0.0.0.0/0\nlisten_port=1"]}])"),
       "invalid allowed ip \"0.0.0.0/0\\nlisten_port=1\" for peer 0"},
      {base(R"(,"ip":"10.0.0.2","amnezia-wg-option":{"h1":"5\nreplace_peers=true"})"), "amnezia-wg-option: parse key: h1"},
      {base(R"(,"ip":"10.0.0.2","amnezia-wg-option":{"i1":"<b 0x01>\n\nprivate_key=00"})"),
       "amnezia-wg-option: i1 holds a control character"},
      {base(R"(,"ip":"10.0.0.2","remote-dns-resolve":true,"dns":["1.1.1.1\n"])"), "invalid nameserver"},
      {base(R"(,"ip":"10.0.0.2","mtu":-1)"), "create WireGuard device: "},
      // A map that could never connect: the server's key missing, or a key
      // the device would refuse at the first dial (every key is 32 bytes).
      {std::string(R"({"name":"wg","type":"wireguard","server":"192.0.2.1","port":51820,"ip":"10.0.0.2",)") +
           R"("private-key":")" + kPriv + R"("})",
       "decode peer public key: missing key"},
      {std::string(R"({"name":"wg","type":"wireguard","server":"192.0.2.1","port":51820,"ip":"10.0.0.2",)") +
           R"("private-key":")" + kPriv + R"(","amnezia-wg-option":{"jc":1}})",
       "decode peer public key: missing key"},
      {base(R"(,"ip":"10.0.0.2","peers":[{"server":"a","port":1,"allowed-ips":["0.0.0.0/0"]}])"),
       "decode public key for peer 0: missing key"},
      {std::string(R"({"name":"wg","type":"wireguard","server":"192.0.2.1","port":51820,"ip":"10.0.0.2",)") +
           R"("private-key":")" + kPriv + R"(","public-key":"AAAAAAAAAAAAAAAAAAAAAA=="})",
       "decode peer public key: a key is 32 bytes, this one 16"},
      {base(R"(,"ip":"10.0.0.2","pre-shared-key":"AAAA")"), "decode pre shared key: a key is 32 bytes, this one 3"},
      {base(R"(,"ip":"10.0.0.2","private-key":"")"), "decode private key: missing key"},
  };
  for (const auto& c : cases) {
    auto a = parseWg(c.json);
    // Has to stop the test here: the next line reads the error, which exists only in a failed
    // result.
    ASSERT_FALSE(a.ok()) << c.json;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // error begins with the expected text.
    EXPECT_EQ(a.error().Text().rfind(c.error, 0), 0u) << a.error().Text();
  }
  // With the AmneziaWG map the reserved bytes are still checked.
  auto a = parseWg(base(R"(,"ip":"10.0.0.2","reserved":[1],"amnezia-wg-option":{"jc":1})"));
  ASSERT_FALSE(a.ok());
}

// Every AmneziaWG value is read and checked as the device will read it, when
// the map is built: a value the device would refuse on the first dial is
// refused here.
TEST(WireGuardAdapter, AmneziaValuesTheDeviceWouldRefuseFailConstruction) {
  // Some limits come from values taken together. The ranges 5-10 and 10-20 collide because both
  // ends are included, so 10 is in both. An s4 of 65510 plus the 32-byte transport header makes
  // 65542, above 65535. With s1 at 16 and s2 at 72, WireGuard's 148-byte initiation and 92-byte
  // response would both become 164 bytes and could not be told apart by size.
  struct Case {
    const char* awg;
    const char* error;  // a part of the error text
  } cases[] = {
      {R"("jc":-1)", "JunkPacketCount should be non negative"},
      {R"("jc":2,"jmin":-5,"jmax":10)", "JunkPacketMinSize: -5; should be non negative"},
      {R"("jc":2,"jmin":30,"jmax":20)", "maxSize: 20; should be greater than minSize: 30"},
      {R"("jmax":70000)", "JunkPacketMaxSize: 70000; should be smaller than maxSegmentSize: 65535"},
      {R"("s1":-1)", "init header junk size: -1; should be non negative"},
      {R"("s4":65510)", "transport header size(32) + junkSize:65510"},
      {R"("s1":16,"s2":72)", "new sizes should differ"},
      {R"("h1":"5-10","h2":"10-20")", "magic headers shouldn't overlap; 10 > 10"},
      {R"("h1":"10-5")", "min (10) cannot be greater than max (5)"},
      {R"("i1":"<zz 1>")", "invalid i1: invalid tag: zz"},
      {R"("i1":"<r 1001>")", "invalid i1: gen: new random bytes generator: size must be less than 1000"},
      {R"("i2":"<b 0x01>")", "junk packet index should be consecutive"},
      {R"("itime":9223372036854775807)", "parse itime strconv.ParseInt"},
  };
  for (const auto& c : cases) {
    auto a = parseWg(base(std::string(R"(,"ip":"10.0.0.2","amnezia-wg-option":{)") + c.awg + "}"));
    ASSERT_FALSE(a.ok()) << c.awg;
    // Every refusal must name the option it came from; the detail is then searched for anywhere
    // after that, since the wording before it differs from case to case.
    EXPECT_EQ(a.error().Text().rfind("amnezia-wg-option: ", 0), 0u) << a.error().Text();
    EXPECT_NE(a.error().Text().find(c.error), std::string::npos) << c.awg << ": " << a.error().Text();
  }
  // Values the device takes pass, and nothing is sent at construction.
  EXPECT_TRUE(parseWg(base(R"(,"ip":"10.0.0.2","amnezia-wg-option":{"jc":3,"jmin":20,"jmax":20,"s1":10,)"
                           R"("h1":"100-200","h4":"300","i1":"<b 0x01><r 16>","j1":"<rd 4>","itime":60})")));
}

TEST(WireGuardAdapter, AFirstUseFailureIsKeptOnlyWhenTheDeviceRejectsTheText) {
  log::SetOutput(nullptr);
  // A server name that does not resolve fails that dial only.
  auto unresolved = make(R"(,"ip":"10.0.0.2","server":"no-such-host.invalid")");
  ASSERT_TRUE(unresolved);
  Metadata m;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the address was
  // accepted.
  ASSERT_FALSE(m.SetRemoteAddress("10.0.0.1:80"));
  // One five-second limit covers all three dials below, so a slow name lookup in the first leaves
  // less time for the others.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(5));
  // The top-level domain .invalid is reserved and never resolves, so this dial fails at the
  // lookup, before the device gets any configuration.
  auto c = unresolved->DialContext(ctx, m);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text().rfind("resolve endpoint domain: ", 0), 0u) << c.error().Text();
  // A text the device rejects: every later dial gets the same error. (A
  // map's reading refuses such a keep-alive; this record skips it.)
  WireGuardOption o;
  ASSERT_FALSE(
      DecodeOption(*platform::json::ReadValue(base(R"(,"ip":"10.0.0.2")"))->AsMap(), BasicOption{}, &o));
  // Set after decoding, because the field's 16-bit check stops at 65535 and would refuse 70000 in
  // the map.
  o.PersistentKeepalive = 70000;
  auto rejected = NewWireGuard(o);
  // Construction still succeeds: the keep-alive reaches the device only with the configuration
  // text, on the first dial.
  ASSERT_TRUE(rejected) << rejected.error().Text();
  auto first = (*rejected)->DialContext(ctx, m);
  auto second = (*rejected)->DialContext(ctx, m);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text().rfind("setup wireguard: IPC error -22: failed to set persistent keepalive interval", 0),
            0u)
      << first.error().Text();
  // Compares the whole errors, not just their start: the second dial has to report the very
  // failure that the first one met.
  EXPECT_TRUE(second.error() == first.error());
}

}  // namespace
}  // namespace zantor::adapter::outbound
