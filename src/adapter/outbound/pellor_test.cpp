/*
 * Checks which proxy maps the Pellor adapter accepts, the exact message for each refused one, and
 * the stream settings that accepted ones produce. Small helpers assemble JSON texts for the two
 * admitted combinations, and buildPellor parses such a text and constructs the adapter with
 * stand-by images. A table then runs through defaults, key aliases, precedence and limits. The
 * last test covers UDP and dialling after Close. No test reaches the point where the runtime is
 * started.
 */
#include "adapter/outbound/pellor.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace zantor::adapter::outbound {
namespace {

namespace json = platform::json;

// Construction only asks that the executable and library images are not empty, so three arbitrary
// bytes are enough to get past it. They could not be run, so a test that dials must close the
// adapter first.
const uint8_t kPellorFakeImage[] = {1, 2, 3};
const transport::pellor::Images kPellorImages{kPellorFakeImage, kPellorFakeImage, {}, {}};

// 64 digits in mixed case: the table expects them in lower case in the stream, which shows that
// the adapter normalises them.
const std::string kPellorFp = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";
const std::string kPellorPbk = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO-_";  // 43 characters

// extra is pasted before the closing brace, so it must begin with a comma or be empty. The blanks
// around the server name are there to show trimming. No security is named, so the caller's tls key
// decides it.
std::string pellorRdp(const std::string& extra) {
  return R"({"name":"p","server":" srv.example ","port":443,"password":"tok","network":"pellorrdp")" + extra + "}";
}
// The counterpart for Reality: it names the security but no network, which extra must supply. The
// port is text here and a number in pellorRdp, so both forms are exercised.
std::string pellorXhttp(const std::string& extra) {
  return R"({"name":"p","server":"srv","port":"443","uuid":"u","security":"reality")" + extra + "}";
}
// Begins with a comma so that it can be appended to other fields. The default short ID is two
// bytes, within the accepted 1 to 8.
std::string pellorReality(const std::string& sid = "abcd") {
  return R"(,"reality-opts":{"public-key":")" + kPellorPbk + R"(","short-id":")" + sid + R"("})";
}

Result<std::shared_ptr<Pellor>> buildPellor(const std::string& text,
                                            const transport::pellor::Images& images = kPellorImages) {
  // The text must be a JSON object, because the value is used as a map without a further check. A
  // syntax error comes back as an ordinary error and fails the case.
  auto v = json::ReadValue(text);
  if (!v) return v.error();
  return NewPellorWithImages(*v->AsMap(), BasicOption{}, images);
}

TEST(Pellor, TakesOnlyIdentityVerifiedSetupsAndMapsThemToStreamSettings) {
  const std::string missing = "Pellor: missing name, server, port or authentication";
  const std::string combos =
      "Pellor: supported identity-verified combinations are PellorRDP/TLS and XHTTP/Reality; other combinations "
      "are unavailable";
  const std::string rdpErr =
      "PellorRDP/TLS: a SHA256 certificate fingerprint and TLS certificate verification are required";
  const std::string keyErr = "Pellor XHTTP/Reality: invalid public key or short ID";
  const std::string tlsFp = R"(,"tls":true,"certificateFingerprint":")" + kPellorFp + "\"";
  const std::string path = R"(,"network":"xhttp","xhttp-opts":{"path":"/x"})";
  // An empty err means that the map must build. Some cases pass one check to reach another: "port
  // as number" gets the combination error, which proves that 443 was accepted, and "no identity"
  // has a numeric password, which does not count as text. "fingerprint of 63" drops one digit from
  // a good fingerprint, and "short id of 17" is one digit over the limit.
  struct Case {
    std::string name, map, err;
    // Cases that leave it out check only that the adapter builds, since an empty text is found in
    // every string.
    std::string streamHas;  // text the stream's JSON holds when built
  } cases[] = {
      {"rdp by tls", pellorRdp(tlsFp), "",
       R"("pellorrdpSettings":{"acceptProxyProtocol":false,"certificateFingerprint":")" +
           std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef") +
           R"(","fakeMessage":"","fakeTitle":"","useTLSCertificate":true,"username":"PellorUser"},"security":"tls")"},
      {"rdp tls settings", pellorRdp(tlsFp + R"(,"sni":"front.example","fp":"firefox")"), "",
       R"("tlsSettings":{"allowInsecure":false,"alpn":["h2"],"fingerprint":"firefox","serverName":"front.example"})"},
      {"rdp server name defaults to the trimmed server", pellorRdp(tlsFp), "", R"("serverName":"srv.example")"},
      {"rdp without tls", pellorRdp(R"(,"tls":false,"certificateFingerprint":")" + kPellorFp + "\""), combos},
      {"fingerprint of 63", pellorRdp(R"(,"tls":true,"certificateFingerprint":")" + kPellorFp.substr(1) + "\""), rdpErr},
      {"useTLSCertificate false in the opts", pellorRdp(tlsFp + R"(,"useTLSCertificate":true,"pellorrdp-opts":{"useTLSCertificate":false})"),
       rdpErr},
      {"useTLSCertificate text true", pellorRdp(tlsFp + R"(,"useTLSCertificate":"True")"), ""},
      {"rdp opts fields", pellorRdp(tlsFp + R"(,"username":"top","fakeTitle":"t","pellorrdpSettings":{"username":"inner","acceptProxyProtocol":1})"),
       "", R"("acceptProxyProtocol":true,"certificateFingerprint")"},
      {"xhttp reality", pellorXhttp(R"(,"network":"SplitHTTP")" + pellorReality() + R"(,"xhttp-opts":{"path":"/x"})"), "",
       R"("network":"xhttp")"},
      {"xhttp settings", pellorXhttp(path + pellorReality() + R"(,"split":{"a":1},"mode":"packet-up")"), "",
       R"("xhttpSettings":{"host":"srv","mode":"packet-up","path":"/x","split":{"a":1}})"},
      {"reality settings", pellorXhttp(path + pellorReality()), "",
       R"("realitySettings":{"fingerprint":"chrome","publicKey":")" + kPellorPbk +
           R"(","serverName":"srv","shortId":"abcd","spiderX":"/"})"},
      {"jatp by transport", pellorXhttp(R"(,"transport":"JATP")" + pellorReality() + R"(,"path":"/top")"), "",
       R"("path":"/top")"},
      {"reality without security key", R"({"name":"p","server":"s","port":1,"id":"i","network":"xhttp","path":"/p")" +
                                           pellorReality() + "}",
       "", R"("security":"reality")"},
      {"short id of 17", pellorXhttp(path + pellorReality("0123456789abcdef0")), keyErr},
      {"empty short id", pellorXhttp(path + pellorReality("")), keyErr},
      {"bad public key", pellorXhttp(path + R"(,"pbk":"short","sid":"ab")"), keyErr},
      {"path without slash", pellorXhttp(R"(,"network":"xhttp","path":"api")" + pellorReality()),
       "Pellor XHTTP/Reality: invalid path"},
      {"no path", pellorXhttp(R"(,"network":"xhttp")" + pellorReality()), "Pellor XHTTP/Reality: invalid path"},
      {"non-empty reality-opts wins",
       pellorXhttp(path + pellorReality() + R"(,"realitySettings":{"publicKey":"bad","shortId":"zz"})"), ""},
      {"empty reality-opts lets realitySettings count",
       pellorXhttp(path + R"(,"reality-opts":{},"realitySettings":{"publicKey":")" + kPellorPbk + R"(","shortId":"00"})"), "",
       R"("shortId":"00")"},
      {"uuid behind a blank password", pellorXhttp(path + pellorReality() + R"(,"password":"  ")"), ""},
      {"port as number", R"({"name":"p","server":"s","port":443,"id":"i"})", combos},
      {"port 0", R"({"name":"p","server":"s","port":0,"id":"i"})", missing},
      {"port not a number", R"({"name":"p","server":"s","port":"x443","id":"i"})", missing},
      {"port with a fraction", R"({"name":"p","server":"s","port":443.5,"id":"i"})", missing},
      {"port 65536", R"({"name":"p","server":"s","port":65536,"id":"i"})", missing},
      {"no identity", R"({"name":"p","server":"s","port":443,"password":7})", missing},
      {"skip-cert-verify TRUE", pellorRdp(tlsFp + R"(,"skip-cert-verify":"TRUE")"),
       "Pellor: skipping certificate verification is forbidden"},
      {"skip-cert-verify 1", pellorRdp(tlsFp + R"(,"skip-cert-verify":1)"),
       "Pellor: skipping certificate verification is forbidden"},
      {"allowInsecure", pellorRdp(tlsFp + R"(,"allowInsecure":true)"), "Pellor: skipping certificate verification is forbidden"},
      {"udp", pellorRdp(tlsFp + R"(,"udp":"1")"), "Pellor: UDP is not supported by this adapter"},
      {"dialer-proxy", pellorRdp(tlsFp + R"(,"dialer-proxy":"other")"),
       "Pellor: explicit upstream dialer/interface/routing mark is not supported"},
      {"routing-mark", pellorRdp(tlsFp + R"(,"routing-mark":"5")"),
       "Pellor: explicit upstream dialer/interface/routing mark is not supported"},
  };
  for (const auto& c : cases) {
    auto a = buildPellor(c.map);
    // Catches both kinds of mismatch: a map that built although an error was expected compares ""
    // with the message, and one that failed unexpectedly compares its message with "".
    if (!c.err.empty() || !a) {
      EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.name;
      continue;
    }
    auto text = json::Write(json::Value((*a)->stream()));
    ASSERT_TRUE(text.ok());
    // A plain substring search, so the expected pieces depend on the writer's key order and on its
    // putting no spaces between tokens.
    EXPECT_NE(text->find(c.streamHas), std::string::npos) << c.name << ": " << *text;
    EXPECT_EQ((*a)->Type(), constant::AdapterType::Pellor) << c.name;
    EXPECT_FALSE((*a)->SupportUDP());
  }

  // A build without images refuses the type once the options pass.
  EXPECT_EQ(buildPellor(pellorRdp(tlsFp), transport::pellor::Images{}).error().Text(),
            "Pellor: native runtime is unavailable on this platform");
  // Holds only in a build that carries no images; with them this map would construct an adapter.
  EXPECT_EQ(buildPellor(pellorRdp(tlsFp), transport::pellor::CarriedImages()).error().Text(),
            "Pellor: native runtime is unavailable on this platform");
}

TEST(Pellor, UdpAndAClosedAdapter) {
  auto a = buildPellor(pellorXhttp(R"(,"network":"xhttp","xhttp-opts":{"path":"/a"})" + pellorReality()));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->Addr(), "srv:443");
  Metadata m;
  m.Host = "example.test";
  m.DstPort = 80;
  // Pellor does not override the packet call, so this is the answer inherited from Base.
  EXPECT_TRUE(runtime::Is((*a)->ListenPacketContext(runtime::Background(), m).error(), ErrNoSupport));
  (*a)->Close();
  // start looks at the closed flag before it touches the runtime, so the fake images are not
  // launched. The Close before it also shows that closing an adapter that was not started works.
  EXPECT_EQ((*a)->DialContext(runtime::Background(), m).error().Text(), "Pellor: adapter is closed");
}

}  // namespace
}  // namespace zantor::adapter::outbound
