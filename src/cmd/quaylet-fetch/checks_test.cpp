/*
 * Drives the fetch command from its JSON input text to its JSON answer line, with the network run
 * replaced by a stub or a throwing function. Most input tests pair a request text with the message
 * expected back, so they pin both the limits and the order in which the checks answer. The proxy
 * tests also call the map checks directly and compare them with the option decoder, since both
 * must read key spellings alike. The last tests compare the ways of writing an answer byte for
 * byte. The brand origins are process-wide state that one test replaces.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "cmd/quaylet-fetch/request.h"
#include "common/structure/structure.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace quaylet {
namespace {

namespace json = zantor::platform::json;

// A run that records what reached it and answers success.
struct Recorder {
  // Stays empty unless every check passed and the run was called, so an empty value proves that
  // the request ended earlier.
  std::optional<CheckedRequest> got;
  // The returned function holds a pointer to this Recorder, so the Recorder must outlive every
  // call of it.
  FetchRun Run() {
    return [this](const zantor::runtime::Context&, const CheckedRequest& r) {
      // A copy is kept because the request is passed by reference and the tests read it after the
      // fetch has returned.
      got = r;
      Response ok;
      ok.OK = true;
      ok.Status = 200;
      return ok;
    };
  }
};

// The recorder's run always succeeds, so a message returned here comes from the decoding or the
// checks, and "ok" means that the request got through both.
std::string MessageFor(std::string_view input) {
  Recorder rec;
  Response r = ReadAndFetch(zantor::runtime::Background(), input, rec.Run());
  return r.Error ? r.Error->Message : "ok";
}

TEST(Command, InputDecoding) {
  // Types are checked before trailing data: {"url":1} {} is invalid JSON, while a well-formed
  // object followed by {} gets the message about more than one value. Integers must be written
  // plainly, so 5.0 and 1e3 are refused although both are whole. Keys match in any case, a null
  // timeout is accepted, and a bare null passes the decoding and fails only at the URL row. The
  // oversized input is all blanks, which would otherwise be invalid JSON as the three blanks are,
  // so the size must be tested first.
  struct Case {
    std::string in;
    std::string_view want;
  } cases[] = {
      {"", msg::InvalidJSON},
      {"   ", msg::InvalidJSON},
      {"{", msg::InvalidJSON},
      {"[1]", msg::InvalidJSON},
      {R"({"url":"https://a.test/","bogus":1})", msg::InvalidJSON},
      {R"({"url":1})", msg::InvalidJSON},
      {R"({"url":"https://a.test/","timeoutMs":5.0})", msg::InvalidJSON},
      {R"({"url":"https://a.test/","timeoutMs":1e3})", msg::InvalidJSON},
      {R"({"url":"https://a.test/","proxy":[1]})", msg::InvalidJSON},
      {R"({"url":"https://a.test/","headers":{"a":1}})", msg::InvalidJSON},
      {R"({"url":1} {})", msg::InvalidJSON},
      {R"({"url":"https://a.test/"} {})", msg::OnlyOne},
      {R"({"url":"https://a.test/"}x)", msg::OnlyOne},
      {"{\"url\":\"https://a.test/\"} \n\t ", "ok"},
      {R"({"URL":"https://a.test/","Method":"post","TIMEOUTMS":null})", "ok"},
      {"null", msg::URL},
      {std::string(kMaxInputBytes + 1, ' '), msg::InputTooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageFor(c.in), c.want) << c.in.substr(0, 80);
}

TEST(Command, Checks) {
  // This replaces the origins for the whole process and nothing puts the old ones back. The ports
  // are part of the comparison: below, api.tolvin.test without :8080 is refused.
  SetOriginsForTest({"api.tolvin.test:8080", "api.brenhaxel.test:80"});
  // Exactly the largest accepted body. The case that expects the size message adds a single x to
  // it, so the two cases sit on either side of the bound.
  std::string big(kMaxRequestBodyBytes, 'x');
  // Ports are judged as text once leading zeros are gone: 00443 becomes 443 and passes, 65536
  // compares above 65535, and 4294967739, which is 2^32 + 443 and would wrap to 443 in 32 bits, is
  // refused for its length. In account mode the brand is case-sensitive and the path is compared
  // without its query, so ?x=1 passes and %69nfo does not. Setting both permissions refuses plain
  // HTTP, and over https the subscription flag does not restrict the headers.
  struct Case {
    std::string in;
    std::string_view want;
  } cases[] = {
      {R"({"url":"https://a.test/","method":"PUT"})", msg::Method},
      {R"({"url":"https://a.test/","method":"post","body":"x"})", "ok"},
      {R"({"url":"https:///x"})", msg::URL},
      {R"({"url":"https://u:p@a.test/"})", msg::URL},
      {R"({"url":"https://a.test/#frag"})", msg::URL},
      {R"({"url":"not a url"})", msg::URL},
      {R"({"url":"https://a.test/)" + std::string(kMaxURLBytes, 'a') + R"("})", msg::URL},
      // A port that reaches no server.
      {R"({"url":"https://a.test:0/"})", msg::URL},
      {R"({"url":"https://a.test:000/"})", msg::URL},
      {R"({"url":"https://a.test:65536/"})", msg::URL},
      {R"({"url":"https://a.test:99999/"})", msg::URL},
      {R"({"url":"https://a.test:4294967739/"})", msg::URL},
      {R"({"url":"https://a.test:-1/"})", msg::URL},
      {R"({"url":"https://[::1]:0/"})", msg::URL},
      {R"({"url":"https://a.test:1/"})", "ok"},
      // The host follows the rule of a proxy's server.
      {R"({"url":"https://12345/"})", msg::URL},
      {R"({"url":"https://1.2.3/"})", msg::URL},
      {R"({"url":"https://01.2.3.4/"})", msg::URL},
      {R"({"url":"https://1.2.3.4./"})", msg::URL},
      {R"({"url":"https://%61.test/"})", msg::URL},
      {R"({"url":"https://a!b.test/"})", msg::URL},
      {R"({"url":"https://-a.test/"})", msg::URL},
      {R"({"url":"https://a..test/"})", msg::URL},
      {R"({"url":"https://./"})", msg::URL},
      {R"({"url":"https://[v1.x]/"})", msg::URL},
      {R"({"url":"https://12345.test/"})", "ok"},
      {R"({"url":"https://a.test./"})", "ok"},
      {R"({"url":"https://A_b-1.Test:8443/"})", "ok"},
      {R"({"url":"https://127.0.0.1/"})", "ok"},
      {R"({"url":"https://[::ffff:127.0.0.1]:443/"})", "ok"},
      {R"({"url":"https://[2001:db8::1]/"})", "ok"},
      {R"({"url":"https://a.test:65535/"})", "ok"},
      {R"({"url":"https://a.test:00443/"})", "ok"},
      {R"({"url":"http://a.test/"})", msg::HTTPS},
      {R"({"url":"ftp://a.test/"})", msg::HTTPS},
      {R"({"url":"HTTPS://a.test/"})", "ok"},
      // Subscription mode.
      {R"({"url":"http://a.test/s","allowHttpSubscription":true})", "ok"},
      {R"({"url":"http://a.test/s","allowHttpSubscription":true,"method":"POST"})", msg::Subscription},
      {R"({"url":"http://a.test/s","allowHttpSubscription":true,"headers":{"Authorization":"x"}})",
       msg::SubscriptionHeaders},
      {R"({"url":"https://a.test/s","allowHttpSubscription":true,"headers":{"Authorization":"x"}})", "ok"},
      {R"({"url":"http://a.test/s","allowHttpSubscription":true,"headers":{"User-Agent":"x","ACCEPT":"y"}})",
       "ok"},
      // Account mode.
      {R"({"url":"http://api.tolvin.test:8080/api/v1/user/info","allowHttpAccount":true,"brand":"tolvin"})",
       "ok"},
      {R"({"url":"http://api.tolvin.test:8080/api/v1/user/info?x=1","allowHttpAccount":true,"brand":"tolvin"})",
       "ok"},
      {R"({"url":"http://api.tolvin.test:8080/api/v1/user/info","allowHttpAccount":true,"brand":"Tolvin"})",
       msg::Account},
      {R"({"url":"http://api.tolvin.test/api/v1/user/info","allowHttpAccount":true,"brand":"tolvin"})",
       msg::Account},
      {R"({"url":"http://api.tolvin.test:8080/api/v1/user/%69nfo","allowHttpAccount":true,"brand":"tolvin"})",
       msg::Account},
      {R"({"url":"http://api.tolvin.test:8080/api/v1/user/info","allowHttpAccount":true,"brand":"tolvin","method":"POST","body":"x"})",
       msg::Account},
      {R"({"url":"http://api.brenhaxel.test:80/api/v1/passport/auth/login","allowHttpAccount":true,"brand":"brenhaxel","method":"POST","body":"x"})",
       "ok"},
      {R"({"url":"http://api.tolvin.test:8080/api/v1/user/info","allowHttpAccount":true,"allowHttpSubscription":true,"brand":"tolvin"})",
       msg::Account},
      // Sizes and ranges.
      {R"({"url":"https://a.test/","method":"POST","body":")" + big + R"("})", "ok"},
      {R"({"url":"https://a.test/","method":"POST","body":")" + big + R"(x"})", msg::Size},
      {R"({"url":"https://a.test/","body":"x"})", msg::Size},
      {R"({"url":"https://a.test/","timeoutMs":-1})", msg::Timeout},
      {R"({"url":"https://a.test/","timeoutMs":120001})", msg::Timeout},
      {R"({"url":"https://a.test/","timeoutMs":120000})", "ok"},
      {R"({"url":"https://a.test/","maxBodyBytes":16777217})", msg::Limit},
      {R"({"url":"https://a.test/","maxBodyBytes":-5})", msg::Limit},
      // Headers.
      {R"({"url":"https://a.test/","headers":{"host":"x"}})", msg::Headers},
      {R"({"url":"https://a.test/","headers":{"Proxy-Authorization":"x"}})", msg::Headers},
      {R"({"url":"https://a.test/","headers":{"X-A":"a\r\nb"}})", msg::Headers},
      {R"({"url":"https://a.test/","headers":{"X-A":"a\u0000b"}})", msg::Headers},
      {R"({"url":"https://a.test/","headers":{"X-A":")" + std::string(kMaxHeaderValueBytes + 1, 'v') +
           R"("}})",
       msg::Headers},
      // Proxy map.
      {R"({"url":"https://a.test/","proxy":{"type":"qz"}})", msg::Listener},
      {R"({"url":"https://a.test/","proxy":{"type":"socks5","skip-cert-verify":true}})", msg::UnsafeProxy},
      {R"({"url":"https://a.test/","proxy":{"type":"ssh","server":"a","port":22,"username":"u"}})",
       msg::UnsafeProxy},
      {R"({"url":"https://a.test/","proxy":{"type":"ssh","host-key":["k"],"skip-cert-verify":true}})",
       msg::UnsafeProxy},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageFor(c.in), c.want) << c.in.substr(0, 160);

  // Builds 65 headers, h0 to h64, one more than the 64 accepted. The names differ so that no entry
  // replaces another and lowers the count. The closing braces of the header map and the request
  // are added in the call below.
  std::string many = R"({"url":"https://a.test/","headers":{)";
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + std::string("\"h") + std::to_string(i) + "\":\"v\"";
  EXPECT_EQ(MessageFor(many + "}}"), msg::Size);
}

// Names that are not tokens and values with control characters are the
// caller's error, found after every other row so those rows keep winning.
TEST(Command, HeaderSyntax) {
  // The extra text is spliced in after the header map, so it must bring its own leading comma, as
  // in ,"timeoutMs":-1.
  auto req = [](std::string headers, std::string extra = "") {
    return R"({"url":"https://a.test/","headers":)" + headers + extra + "}";
  };
  struct Case {
    std::string in;
    std::string_view want;
  } cases[] = {
      {req(R"({"X A":"v"})"), msg::Headers},
      {req(R"({"X-A ":"v"})"), msg::Headers},
      {req(R"({"X-A\t":"v"})"), msg::Headers},
      {req(R"({"":"v"})"), msg::Headers},
      {req(R"({"X-A:":"v"})"), msg::Headers},
      {req(R"({"X\u007f":"v"})"), msg::Headers},
      {req(R"({"X-\u00e9":"v"})"), msg::Headers},
      {req(R"({"X-A":"a\u0001b"})"), msg::Headers},
      {req(R"({"X-A":"a\u000bb"})"), msg::Headers},
      {req(R"({"X-A":"a\u007fb"})"), msg::Headers},
      {req(R"({"X-A":"a\tb c \u00e9","x!#$%&'*+-.^_`|~9":""})"), "ok"},
      // Earlier rows win.
      {R"({"url":"http://a.test/","allowHttpSubscription":true,"headers":{"X A":"v"}})",
       msg::SubscriptionHeaders},
      {req(R"({"X A":"v"})", R"(,"proxy":{"type":"socks5","insecure":1})"), msg::UnsafeProxy},
      {req(R"({"X A":"v"})", R"(,"timeoutMs":-1)"), msg::Timeout},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageFor(c.in), c.want) << c.in;
}

// Maps past the structural bounds are refused by the row their size belongs
// to, and the rows before it still come first.
TEST(Command, StructuralBounds) {
  // Gives n members without the surrounding braces: entries(2, "1") is "k0":1,"k1":1. The keys are
  // distinct, so the number of values is exactly n.
  auto entries = [](size_t n, std::string_view value) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::string(value);
    return s;
  };
  // The outermost map counts as level one: nested(1) is {"type":"direct"}, and nested(3) is
  // {"type":"direct","n":{"x":1,"n":{"x":1}}}. Both loops start at 1 for that reason, and the
  // outer brace is closed separately.
  auto nested = [](size_t levels) {
    std::string s = R"({"type":"direct")";
    for (size_t i = 1; i < levels; ++i) s += R"(,"n":{"x":1)";
    for (size_t i = 1; i < levels; ++i) s += "}";
    return s + "}";
  };
  // n headers of the longest accepted name and value; the first value
  // extra bytes longer.
  auto longHeaders = [](size_t n, size_t extra) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      // The index comes first and the padding is the letter n, so names stay distinct at full
      // length: 1nnn... and 10nn... cannot meet.
      std::string name = std::to_string(i);
      name += std::string(kMaxHeaderNameBytes - name.size(), 'n');
      s += (i ? ",\"" : "\"") + name + "\":\"" + std::string(kMaxHeaderValueBytes + (i ? 0 : extra), 'v') + "\"";
    }
    return s;
  };
  // One list more than the bound on values, all of them empty, which shows that an empty list
  // counts as a value even though it holds nothing.
  std::string lists = "[]";
  for (size_t i = 0; i < kMaxProxyValues; ++i) lists += ",[]";
  // As with the header helper above, extra follows the map and must start with a comma.
  auto proxy = [](const std::string& map, std::string extra = "") {
    return R"({"url":"https://a.test/","proxy":)" + map + extra + "}";
  };
  // Passing a bound does not stop the type checks: a number after too many headers is still
  // invalid JSON. Where two rows could answer, the earlier one does, so too many headers beats
  // headers too long, and a bad method beats a huge proxy map. With the proxy key given twice, the
  // second map's size decides, since that is tested before any map is searched for unsafe
  // settings. The 20 bytes held back in the text case leave room for "type", "direct" and "a", 11
  // bytes in all.
  struct Case {
    std::string name;
    std::string in;
    std::string_view want;
  } cases[] = {
      {"values at the bound", proxy("{" + entries(kMaxProxyValues, "1") + "}"), "ok"},
      {"one value past it", proxy("{" + entries(kMaxProxyValues + 1, "1") + "}"), msg::ProxyConfig},
      {"empty lists", proxy(R"({"type":"direct","x":[)" + lists + "]}"), msg::ProxyConfig},
      {"depth at the bound", proxy(nested(kMaxProxyDepth)), "ok"},
      {"one level deeper", proxy(nested(kMaxProxyDepth + 1)), msg::ProxyConfig},
      {"a huge map after a bad method",
       proxy("{" + entries(kMaxProxyValues + 1, "[]") + "}", R"(,"method":"PUT")"), msg::Method},
      {"a huge map after an unsafe one",
       R"({"url":"https://a.test/","proxy":{"type":"socks5","insecure":true},"proxy":{)" +
           entries(kMaxProxyValues + 1, "1") + "}}",
       msg::ProxyConfig},
      {"headers past the bound", R"({"url":"https://a.test/","headers":{)" + entries(kMaxProxyValues + 1, "\"v\"") + "}}",
       msg::Size},
      {"headers past the bound with a number",
       R"({"url":"https://a.test/","headers":{)" + entries(kMaxProxyValues + 1, "\"v\"") + R"(,"n":1}})",
       msg::InvalidJSON},
      {"a long method", R"({"url":"https://a.test/","method":")" + std::string(1 << 20, 'G') + R"("})",
       msg::Method},
      {"proxy texts past the bound",
       proxy(R"({"type":"direct","a":")" + std::string(kMaxProxyTextBytes / 2, 'a') + R"(","b":")" +
             std::string(kMaxProxyTextBytes / 2, 'b') + R"("})"),
       msg::ProxyConfig},
      {"proxy texts at the bound",
       proxy(R"({"type":"direct","a":")" + std::string(kMaxProxyTextBytes - 20, 'a') + R"("})"), "ok"},
      {"64 of the longest headers", R"({"url":"https://a.test/","headers":{)" + longHeaders(64, 0) + "}}", "ok"},
      {"headers too long to keep", R"({"url":"https://a.test/","headers":{)" + longHeaders(64, 2000000) + "}}",
       msg::Headers},
      {"headers too long to keep, and too many",
       R"({"url":"https://a.test/","headers":{)" + longHeaders(65, 2000000) + "}}", msg::Size},
  };
  // The inputs run to megabytes, so a failure prints the case's name instead of its text.
  for (const auto& c : cases) EXPECT_EQ(MessageFor(c.in), c.want) << c.name;
}

TEST(Command, SafeProxy) {
  // The two groups of keys treat null and text differently. A certificate switch must be
  // explicitly off, so null is refused, while " False " and "0" pass after trimming and case
  // folding. A dialer setting must be absent in effect, so null, an empty text and the number 0
  // pass, but the text "0" is refused because it could name something.
  struct Case {
    json::Value v;
    bool safe;
  } cases[] = {
      {json::MakeMap({{"skip-cert-verify", true}}), false},
      {json::MakeMap({{"skip-cert-verify", nullptr}}), false},
      {json::MakeMap({{"skip-cert-verify", "yes"}}), false},
      {json::MakeMap({{"skip-cert-verify", false}}), true},
      {json::MakeMap({{"skip_cert_verify", 0}}), true},
      {json::MakeMap({{"SkipCertVerify", " False "}}), true},
      {json::MakeMap({{"Allow-Insecure", "0"}}), true},
      {json::MakeMap({{"plugin-opts", json::MakeMap({{"insecure", true}})}}), false},
      {json::MakeMap({{"list", json::MakeList({json::MakeMap({{"insecure_skip_verify", 1}})})}}), false},
      {json::MakeMap({{"routing-mark", 0}}), true},
      {json::MakeMap({{"routing-mark", "0"}}), false},
      {json::MakeMap({{"interface-name", ""}}), true},
      {json::MakeMap({{"interface-name", "eth0"}}), false},
      {json::MakeMap({{"dialer_proxy", "other"}}), false},
      {json::MakeMap({{"dialer-proxy", nullptr}}), true},
  };
  for (auto& c : cases) {
    // SafeProxy rewrites accepted settings in place, so it works on a copy and the failure text
    // shows the map as it was given.
    json::Value v = c.v;
    EXPECT_EQ(SafeProxy(v), c.safe) << json::Write(c.v).value();
  }
  // Accepted spellings of "off" must come out as a real boolean false, at the top and in nested
  // maps alike, with the key's own spelling kept. Without the rewrite the decoder would be handed
  // the text "false" or the number 0.
  json::Value v = json::MakeMap({{"skip-cert-verify", "false"}, {"n", json::MakeMap({{"Insecure", 0}})}});
  ASSERT_TRUE(SafeProxy(v));
  EXPECT_EQ(*v.Find("skip-cert-verify"), json::Value(false));
  EXPECT_EQ(*v.Find("n")->Find("Insecure"), json::Value(false));
}

TEST(Command, SshMapsMustPinTheHostKey) {
  using json::MakeList;
  using json::MakeMap;
  // The type must be exactly "ssh"; for "SSH", or for a list at the top, the function has nothing
  // to demand and answers true. It asks only for a list that is not empty and does not look at the
  // keys inside, which is why "k" is enough here.
  struct Case {
    json::Value v;
    bool pinned;
  } cases[] = {
      {MakeMap({{"type", "ssh"}}), false},
      {MakeMap({{"type", "ssh"}, {"host-key", MakeList({})}}), false},
      {MakeMap({{"type", "ssh"}, {"host-key", nullptr}}), false},
      // A text is not a list of keys (the decoder refuses it as well).
      {MakeMap({{"type", "ssh"}, {"host-key", "ssh-ed25519 AAAA"}}), false},
      {MakeMap({{"type", "ssh"}, {"host-key", MakeList({"ssh-ed25519 AAAA"})}}), true},
      {MakeMap({{"type", "ssh"}, {"Host_Key", MakeList({"ssh-ed25519 AAAA"})}}), true},
      // Every spelling the decoder might pick must pin.
      {MakeMap({{"type", "ssh"}, {"host-key", MakeList({"k"})}, {"HOST-KEY", MakeList({})}}), false},
      // A spelling the decoder does not read neither pins nor spoils a pin.
      {MakeMap({{"type", "ssh"}, {"hostKey", MakeList({"k"})}}), false},
      {MakeMap({{"type", "ssh"}, {"host-key", MakeList({"k"})}, {"hostkey", false}}), true},
      // Other types, and a type the parser does not know as ssh.
      {MakeMap({{"type", "socks5"}}), true},
      {MakeMap({{"type", "SSH"}}), true},
      {json::MakeList({MakeMap({{"type", "ssh"}})}), true},
  };
  // PinsHostKey takes its value as const and rewrites nothing, so unlike the SafeProxy test this
  // one needs no copy.
  for (const auto& c : cases) EXPECT_EQ(PinsHostKey(c.v), c.pinned) << json::Write(c.v).value();
}

// The fields the checks guard, keyed as the adapters' records key them.
struct GuardedOption {
  // Every field starts at the value that means "not set". The tests below rely on this: a field
  // that differs from its default after decoding shows that the decoder read the key under test.
  std::vector<std::string> HostKey;
  bool SkipCertVerify = false;
  std::string DialerProxy;
  std::string Interface;
  int RoutingMark = 0;
  // The table the decoder works from, linking map keys to fields. The key texts must stay those
  // the checks guard, or the comparison below would be about other keys.
  static auto Fields() {
    using zantor::common::structure::Field;
    return zantor::common::structure::FieldList<GuardedOption>{
        Field("host-key,omitempty", &GuardedOption::HostKey),
        Field("skip-cert-verify,omitempty", &GuardedOption::SkipCertVerify),
        Field("dialer-proxy,omitempty", &GuardedOption::DialerProxy),
        Field("interface-name,omitempty", &GuardedOption::Interface),
        Field("routing-mark,omitempty", &GuardedOption::RoutingMark),
    };
  }
};

// Spellings of the guarded keys through the checks and the proxy parser's
// decoder together: a host key counts as pinned exactly when the decoder
// reads it, and every spelling the decoder reads as a switch or a dialer
// setting is refused.
TEST(Command, GuardedKeysAgreeWithTheDecoder) {
  using json::MakeList;
  using json::MakeMap;
  // No expected result is listed, because the decoder supplies it. The spellings vary case, "_"
  // for "-", doubled and dropped separators and a trailing blank, so a change in the decoder's
  // matching shows up here as a disagreement with the checks.
  struct Case {
    const char* key;
    json::Value value;
  } cases[] = {
      {"host-key", MakeList({"k"})},        {"host_key", MakeList({"k"})},
      {"Host-Key", MakeList({"k"})},        {"HOST_KEY", MakeList({"k"})},
      {"hostKey", MakeList({"k"})},         {"hostkey", MakeList({"k"})},
      {"host__key", MakeList({"k"})},       {"host-key ", MakeList({"k"})},
      {"skip-cert-verify", true},           {"Skip_Cert_Verify", true},
      {"skipCertVerify", true},             {"skip__cert-verify", true},
      {"dialer-proxy", "other"},            {"DIALER_PROXY", "other"},
      {"interface_name", "eth0"},           {"interfaceName", "eth0"},
      {"Routing-Mark", 7},                  {"routing_mark", 7},
  };
  // Built from the same settings that PinsHostKey uses for its own key matching; with other
  // settings the comparison would prove nothing.
  const auto decoder = zantor::common::structure::NewDecoder(zantor::common::structure::ProxySettings());
  for (const auto& c : cases) {
    // The type has to be ssh, since PinsHostKey answers true for any other type whatever the keys
    // are.
    json::Value v = MakeMap({{"type", "ssh"}, {c.key, c.value}});
    GuardedOption o;
    zantor::runtime::Error err = decoder.Decode(*v.AsMap(), &o);
    ASSERT_FALSE(err) << c.key << ": " << err.Text();
    bool read = !o.HostKey.empty() || o.SkipCertVerify || !o.DialerProxy.empty() || !o.Interface.empty() ||
                o.RoutingMark != 0;
    // Host keys must agree in both directions: a spelling that is not read must not count as a
    // pin, and one that is read must. The other settings are tested in one direction only, because
    // SafeProxy may refuse more than the decoder reads. It drops all separators, so
    // skip__cert-verify is refused whether or not the decoder would take it.
    if (c.value.IsList()) {
      EXPECT_EQ(PinsHostKey(v), read) << c.key;
    } else if (read) {
      EXPECT_FALSE(SafeProxy(v)) << c.key;
    }
  }
  // What the checks let through as no dialer setting is read as none, in
  // a text key and in the integer key alike, whatever the spelling.
  const json::Value none[] = {json::Value(0), json::Value(0.0), json::Value(""), json::Value()};
  for (const char* key : {"dialer-proxy", "Interface_Name", "interface-name", "routing-mark", "Routing_Mark"}) {
    for (const auto& value : none) {
      // The setting is placed both at the top and in a nested map, to show that the rewrite to
      // null reaches below the first level.
      json::Value v = MakeMap({{"type", "socks5"}, {key, value}, {"n", MakeMap({{key, value}})}});
      // Written out before SafeProxy changes the map, so a failure reports the value that went in
      // rather than the null that replaced it.
      SCOPED_TRACE(json::Write(v).value());
      // This call is a needed step as well as a test. Its rewrite is what lets all four values
      // decode in text and integer keys alike, so the decoding below must come after it.
      ASSERT_TRUE(SafeProxy(v));
      // Both pointers lead into v, so they are taken only after the rewrite and v must not change
      // while they are in use.
      for (const json::Value* m : std::initializer_list<const json::Value*>{&v, v.Find("n")}) {
        GuardedOption o;
        zantor::runtime::Error err = decoder.Decode(*m->AsMap(), &o);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(o.DialerProxy, "");
        EXPECT_EQ(o.Interface, "");
        EXPECT_EQ(o.RoutingMark, 0);
      }
    }
  }
}

TEST(Command, ProxyMapReachesTheRun) {
  Recorder rec;
  Response r = ReadAndFetch(zantor::runtime::Background(),
                            R"({"url":"https://a.test/x","headers":{"Accept":"*/*"}})", rec.Run());
  ASSERT_TRUE(r.OK);
  // An assertion, not an expectation, because the lines below dereference the value and must not
  // run if it is empty.
  ASSERT_TRUE(rec.got);
  EXPECT_EQ(rec.got->Method, "GET");
  EXPECT_EQ(rec.got->TimeoutMS, kDefaultTimeoutMs);
  EXPECT_EQ(rec.got->MaxBodyBytes, kDefaultMaxBodyBytes);
  // Whole maps are compared, so this also shows that nothing besides the type and the name is
  // added when the request brings no proxy.
  EXPECT_EQ(json::Value(rec.got->Proxy), json::MakeMap({{"type", "direct"}, {"name", "quaylet-fetch"}}));
  ASSERT_EQ(rec.got->Headers.size(), 1u);

  // A map given without a name receives the default one, and its "0" reaches the run as the
  // boolean false.
  Recorder named;
  ReadAndFetch(zantor::runtime::Background(),
               R"({"url":"https://a.test/","proxy":{"type":"socks5","insecure":"0"}})", named.Run());
  ASSERT_TRUE(named.got);
  EXPECT_EQ(json::Value(named.got->Proxy),
            json::MakeMap({{"type", "socks5"}, {"insecure", false}, {"name", "quaylet-fetch"}}));
}

// A signal that came while the request was checked ends it before the run.
TEST(Command, CancelledBeforeTheRunEndsThere) {
  Recorder rec;
  auto [ctx, cancel] = zantor::runtime::WithCancel(zantor::runtime::Background());
  // Cancelled before the call, yet the request is well formed on purpose: the context is looked at
  // only after the checks, so a bad request would still answer with its INPUT error.
  cancel();
  Response r = ReadAndFetch(ctx, R"({"url":"https://a.test/"})", rec.Run());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "NETWORK");
  EXPECT_EQ(r.Error->Message, msg::Request);
  EXPECT_FALSE(rec.got);
}

TEST(Command, FaultsBecomeAnAnswer) {
  // Fetch catches whatever the run throws and answers with the fixed fault message; the
  // exception's own text "x" does not reach the answer.
  FetchRun boom = [](const zantor::runtime::Context&, const CheckedRequest&) -> Response {
    throw std::runtime_error("x");
  };
  Response r = ReadAndFetch(zantor::runtime::Background(), R"({"url":"https://a.test/"})", boom);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message, msg::Fault);
}

// Whatever the run throws (memory ran out for the request or the quoted
// body, say), the command still writes exactly one answer line.
TEST(Command, AlwaysOneAnswerLine) {
  struct Case {
    const char* name;
    std::function<Response()> answer;
    std::string_view code, message;
  } cases[] = {
      {"no memory", []() -> Response { throw std::bad_alloc(); }, "INPUT", msg::Fault},
      {"another fault", []() -> Response { throw std::runtime_error("x"); }, "INPUT", msg::Fault},
      {"an answer", [] { return Fail("NETWORK", msg::Request); }, "NETWORK", msg::Request},
  };
  for (const auto& c : cases) {
    std::string out;
    int pieces = 0;
    AnswerOnce(c.answer, [&](std::string_view s) {
      out.append(s);
      pieces++;
    });
    // A short answer must reach the sink in one call. This is asserted so that the offsets below
    // are taken from a complete line.
    ASSERT_EQ(pieces, 1) << c.name;
    // The time taken is whatever it was; the rest is fixed.
    constexpr std::string_view kHead = R"({"elapsedMs":)";
    ASSERT_EQ(out.substr(0, kHead.size()), kHead) << c.name;
    size_t digits = out.find_first_not_of("0123456789", kHead.size());
    // At least one digit must follow the head; an empty number would leave the position at the end
    // of the head.
    ASSERT_GT(digits, kHead.size()) << c.name << ": " << out;
    EXPECT_EQ(out.substr(digits), fmt::format(R"(,"error":{{"code":"{}","message":"{}"}},"ok":false}})"
                                              "\n",
                                              c.code, c.message))
        << c.name;
  }
}

// The answer line built without the heap (the watchdog's, and the one of a
// fault) reads as the writer's, for every fixed failure and any elapsedMs.
TEST(Command, FailureLineAsWritten) {
  // Each message stands under the code it is answered with. The list is kept by hand, so a new
  // fixed message has to be added here to be compared.
  const std::pair<std::string_view, std::vector<std::string_view>> byCode[] = {
      {"INPUT",
       {msg::InputTooLarge, msg::InvalidJSON, msg::OnlyOne, msg::Method, msg::URL, msg::Account, msg::HTTPS,
        msg::Subscription, msg::Size, msg::Timeout, msg::Limit, msg::Headers, msg::SubscriptionHeaders,
        msg::Listener, msg::UnsafeProxy, msg::ProxyConfig, msg::ResponseSize, msg::UTF8, msg::Fault}},
      {"TLS", {msg::TLS}},
      {"NETWORK", {msg::Request, msg::ResponseRead}},
  };
  for (const auto& [code, messages] : byCode) {
    for (std::string_view message : messages) {
      // The largest value has 19 digits, the longest a non-negative count can be, and so tests the
      // room the line needs as well as its form.
      for (int64_t elapsed : {int64_t{0}, int64_t{1234}, std::numeric_limits<int64_t>::max()}) {
        Response r = Fail(code, message);
        r.ElapsedMS = elapsed;
        // FailureLine ends its text with the newline and WriteAnswer does not, so one is added.
        // The view is used within the same expression as the call, while the object it came from
        // still exists.
        EXPECT_EQ(FailureLine(code, message, elapsed).view(), WriteAnswer(r) + "\n");
      }
    }
  }
}

TEST(Command, AnswerForm) {
  Response ok;
  ok.OK = true;
  ok.Status = 200;
  ok.Body = "<b>&";
  ok.Headers["content-type"] = "text/plain";
  ok.ElapsedMS = 12;
  EXPECT_EQ(
      WriteAnswer(ok),
      R"({"body":"\u003cb\u003e\u0026","elapsedMs":12,"headers":{"content-type":"text/plain"},"ok":true,"status":200})");
  EXPECT_EQ(
      WriteAnswer(Fail("INPUT", msg::HTTPS)),
      R"({"elapsedMs":0,"error":{"code":"INPUT","message":"HTTPS is required for this request"},"ok":false})");
}

}  // namespace
}  // namespace quaylet

namespace quaylet {
namespace {

// A body quoted in pieces must read back as the same text: multi-byte
// characters and escapes straddle the piece boundaries here.
TEST(Command, LargeAnswerQuotedInPieces) {
  // The repeated unit is 19 bytes long, so the loop stops at 52632 units, 1000008 bytes. It mixes
  // three-byte and four-byte characters with characters that need escaping, so that cuts fall at
  // different places within the unit.
  std::string body;
  while (body.size() < 1000000) body += "ab\xe2\x82\xac<&>\n\xf0\x9f\x98\x80\"\\\xe2\x80\xa8x";
  Response r;
  r.OK = true;
  r.Status = 200;
  r.Body = body;
  r.Headers = {{"content-type", "text/plain"}};
  std::string text = WriteAnswer(r);
  std::string pieces;
  size_t calls = 0;
  StreamAnswer(r, [&](std::string_view s) {
    pieces.append(s);
    ++calls;
  });
  EXPECT_EQ(pieces, text);
  // Guards the test itself: if the answer went out in one or two pieces, the equality above would
  // say little about the joins.
  EXPECT_GT(calls, 3u);
  // No raw angle bracket, ampersand or newline may remain, although the body is full of them; a
  // raw newline would break the answer into several lines.
  EXPECT_EQ(text.find_first_of("<>&\n"), std::string::npos);
  auto doc = json::Read(text);
  ASSERT_TRUE(doc.ok());
  auto got = doc->Root().Find("body");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got->AsText(), body);
  // 79 is the length of the expected tail, counted from the quote that closes the body to the last
  // brace. A change to the headers or the status here changes that number too.
  EXPECT_EQ(text.substr(text.size() - 79),
            R"(","elapsedMs":0,"headers":{"content-type":"text/plain"},"ok":true,"status":200})");
}

}  // namespace
}  // namespace quaylet
