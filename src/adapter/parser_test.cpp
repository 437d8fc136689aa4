#include "adapter/parser.h"
#include "adapter/outbound/singmux.h"

#include <gtest/gtest.h>

#include "component/loopback/detector.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "platform/net/nettest/scripted_peer.h"
#include "transport/kestrav/kestrav.h"

namespace zantor::adapter {
namespace {

namespace json = platform::json;

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(nullptr); }
};

constexpr const char* kPinIsAPreset =
    "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
    "`client-fingerprint`";

TEST_F(ParserTest, Errors) {
  struct Case {
    json::Value map;
    const char* err;
  } cases[] = {
      {json::MakeMap({{"type", "Direct"}, {"name", "a"}}), "unsupport proxy type: Direct"},
      {json::MakeMap({{"type", 5}}), "missing type"},
      {json::MakeMap({}), "missing type"},
      {json::MakeMap({{"type", "direct"}}), "'' has unset fields: name"},
      {json::MakeMap({{"type", "tailscale"}, {"name", "a"}}), "proxy type tailscale is not available in this build"},
      {json::MakeMap({{"type", "direct"},
                      {"name", "a"},
                      {"smux", json::MakeMap({{"enabled", true}, {"protocol", "quic"}})}}),
       "unknown protocol: quic"},
      {json::MakeMap({{"type", "direct"}, {"name", "a"}, {"smux", json::MakeMap({{"max-streams", "x"}})}}),
       nullptr},
      // The TLS keys reach each type's TLS set-up through its squashed record.
      {json::MakeMap({{"type", "http"},
                      {"name", "h"},
                      {"server", "a"},
                      {"port", 1},
                      {"tls", true},
                      {"fingerprint", "chrome"}}),
       kPinIsAPreset},
      {json::MakeMap({{"type", "socks5"},
                      {"name", "s"},
                      {"server", "a"},
                      {"port", 1},
                      {"tls", true},
                      {"fingerprint", "chrome"}}),
       kPinIsAPreset},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(*c.map.AsMap());
    ASSERT_FALSE(p.ok());
    if (c.err) {
      EXPECT_EQ(p.error().Text(), c.err);  // nullptr: the decoder's own text
    }
  }
}

// An enabled multiplexer takes the adapter's place and reports itself;
// only-tcp leaves UDP (and its answer) to the inner adapter.
TEST_F(ParserTest, SmuxWrapsTheAdapter) {
  for (bool onlyTcp : {false, true}) {
    auto p = ParseProxy(
        *json::MakeMap({{"type", "http"},
                        {"name", "m"},
                        {"server", "127.0.0.1"},
                        {"port", 1},
                        {"smux", json::MakeMap({{"Enabled", true},
                                                {"protocol", "smux"},
                                                {"only-tcp", onlyTcp},
                                                {"brutal-opts", json::MakeMap({{"down", "100"}})}})}})
             .AsMap());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto wrapper = std::dynamic_pointer_cast<outbound::AutoCloseProxyAdapter>((*p)->Adapter());
    ASSERT_TRUE(wrapper);
    auto mux = std::dynamic_pointer_cast<outbound::SingMux>(wrapper->Inner());
    ASSERT_TRUE(mux);
    EXPECT_TRUE((*p)->ProxyInfo().SMUX);
    EXPECT_EQ((*p)->Name(), "m");
    EXPECT_EQ((*p)->Type(), constant::AdapterType::Http);
    EXPECT_EQ((*p)->SupportUDP(), !onlyTcp);  // an HTTP proxy has no UDP of its own
    EXPECT_FALSE((*p)->Close());
  }
}

// Adapters with a server of their own come out of construction with their
// dialer and report the dialer proxy; the others have neither.
TEST_F(ParserTest, AdaptersAreBuiltWithTheirDialer) {
  struct Case {
    const char* type;
    bool server;
  } cases[] = {{"http", true}, {"socks5", true}, {"direct", false}, {"dns", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto p = ParseProxy(
        *json::MakeMap(
             {{"type", c.type}, {"name", "a"}, {"server", "127.0.0.1"}, {"port", 1}, {"dialer-proxy", "up"}})
             .AsMap());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto wrapper = std::dynamic_pointer_cast<outbound::AutoCloseProxyAdapter>((*p)->Adapter());
    ASSERT_TRUE(wrapper);
    auto base = std::dynamic_pointer_cast<outbound::Base>(wrapper->Inner());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->dialer() != nullptr, c.server);
    EXPECT_EQ((*p)->ProxyInfo().DialerProxy, c.server ? "up" : "");
  }
}

// One map per type of the parser's table: with "port":443 added it
// builds (where the type is built here). The tables below spoil one key of
// it at a time.
struct TypeCase {
  const char* type;
  // The map's other keys (a JSON object's inside, without "port"); empty
  // for a type that reads no port.
  std::string keys;
  // Whether the map with a good port builds in this build.
  bool builds;
  // Whether 0 means "not given": the type has another source of ports,
  // and a map that gives none of them is refused.
  bool zeroUnset = false;
  // Keys that, added to the map, must make it refused / built: the
  // type's own port lists, ranges, peers and nested ports.
  std::vector<std::string> refused = {};
  std::vector<std::string> built = {};
};

std::vector<TypeCase> TypeCases() {
  const std::string wgKeys =
      R"("ip":"10.0.0.2","private-key":"waBJdHz7xH4x4aXoNCmMU3eYs+CLloTF22mWho2SN6E=")";
  const std::string wgPeer =
      R"("public-key":"mlEcyeQUnKu8PgCyFBjUWM3DC448nirwJhUGfEfxL1E=","allowed-ips":["0.0.0.0/0"])";
  const bool kestravBuilt = transport::kestrav::BuiltinKestravConstants() != nullptr;
  return {
      {"direct", "", true},
      {"reject", "", true},
      {"dns", "", true},
      {"http", R"("server":"203.0.113.7")", true},
      {"socks5", R"("server":"203.0.113.7")", true},
      {"ss", R"("server":"203.0.113.7","cipher":"aes-256-gcm","password":"secret")", true},
      {"ssr",
       R"("server":"203.0.113.7","cipher":"aes-256-cfb","password":"secret","obfs":"plain","protocol":"origin")",
       true},
      {"vmess", R"("server":"203.0.113.7","uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","cipher":"auto")", true},
      {"vless",
       R"("server":"203.0.113.7","uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":true)",
       true,
       false,
       {R"("network":"xhttp","xhttp-opts":{"download-settings":{"port":70000}})",
        R"("network":"xhttp","xhttp-opts":{"download-settings":{"port":0}})"},
       // null keeps the main port, as leaving the key out does.
       {R"("network":"xhttp","xhttp-opts":{"download-settings":{"port":8443}})",
        R"("network":"xhttp","xhttp-opts":{"download-settings":{"port":null}})"}},
      {"trojan", R"("server":"203.0.113.7","password":"secret")", true},
      {"gost-relay", R"("server":"203.0.113.7")", true},
      {"hysteria",
       R"("server":"203.0.113.7","auth-str":"secret","up":"30","down":"100")",
       true,
       true,
       {R"("ports":"0-10")", R"("ports":"443,70000")", R"("ports":"x")"},
       {R"("ports":"1000-1002,443")"}},
      {"hysteria2",
       R"("server":"203.0.113.7","password":"secret")",
       true,
       true,
       {R"("ports":"0-10")", R"("ports":"443,70000")", R"("ports":"*")"},
       {R"("ports":"1000-1002,443")"}},
      {"tuic", R"("server":"203.0.113.7","uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","password":"secret")", true},
      {"trusttunnel", R"("server":"203.0.113.7","username":"user","password":"secret")", true},
      {"masque",
       R"("server":"203.0.113.7","ip":"172.16.0.2",)"
       R"("private-key":"MHcCAQEEIPpnMmhNkIrX0HAqJzg9OVgEyxY4LMVVWao3cKZmn0j1oAoGCCqGSM49AwEHoUQDQgAEeQYitLEEVQxmWArrVmxKIUDOI+0zYm9hg1oOToBtb/XuLifujgDZt8rGuj2fjF40v6lCwxXid4VLEgsWUqGdmQ==",)"
       R"("public-key":"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEeQYitLEEVQxmWArrVmxKIUDOI+0zYm9hg1oOToBtb/XuLifujgDZt8rGuj2fjF40v6lCwxXid4VLEgsWUqGdmQ==")",
       true},
      {"wireguard",
       // The top-level port is the single-server form's; each peer has its
       // own.
       R"("server":"203.0.113.7","public-key":"mlEcyeQUnKu8PgCyFBjUWM3DC448nirwJhUGfEfxL1E=",)" + wgKeys,
       true,
       true,
       {R"("peers":[{"server":"203.0.113.8","port":70000,)" + wgPeer + "}]",
        R"("peers":[{"server":"203.0.113.8",)" + wgPeer + "}]",
        R"("peers":[{"server":"203.0.113.8","port":51820,)" + wgPeer + R"(},{"server":"203.0.113.9","port":0,)" +
            wgPeer + "}]"},
       {R"("peers":[{"server":"203.0.113.8","port":51820,)" + wgPeer + "}]"}},
      {"openvpn",
       R"("server":"203.0.113.7","username":"user","password":"secret","ca":"-----BEGIN CERTIFICATE-----\nMIIBcTCCARegAwIBAgIUcUhF71a6LB1uAZZUofaTGRrxheQwCgYIKoZIzj0EAwIw\nDTELMAkGA1UEAwwCY2EwIBcNMjYxMjE2MTI0MDQ3WhgPMjEyNjExMjIxMjQwNDda\nMA0xCzAJBgNVBAMMAmNhMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEfS26JHr0\nttKkXvW0Qgds8zv095xFlyZGq9RT1v/mSkOb7SdpfQnjV3WvG8EM0HGJKujV7DGK\nSH8oEF6sGXIx/aNTMFEwHQYDVR0OBBYEFHYkuQc/kKEGzeOxkwOSzDVem2DtMB8G\nA1UdIwQYMBaAFHYkuQc/kKEGzeOxkwOSzDVem2DtMA8GA1UdEwEB/wQFMAMBAf8w\nCgYIKoZIzj0EAwIDSAAwRQIhANL5k4YhlU2mOYGbPMg/bT1zGAe6otuF60vkSYHf\nZ4O8AiABmvOvJYaw5SGhJp7AJabgZ0J1YB03j0ANPzVWGrEBDw==\n-----END CERTIFICATE-----\n")",
       true},
      {"tailscale", "", false},
      {"ssh",
       R"("server":"203.0.113.7","username":"user","password":"secret",)"
       R"("host-key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINyj9o0sTIhv8cLUCPRwEhW/6QrWIOPxAfBQsc2tJ7wg"])",
       true},
      {"snell", R"("server":"203.0.113.7","psk":"secret")", true},
      {"mieru",
       R"("server":"203.0.113.7","transport":"TCP","username":"user","password":"secret")",
       true,
       true,
       {R"("port-range":"0-10")", R"("port-range":"443-70000")"},
       {R"("port-range":"1000-1002")"}},
      {"anytls", R"("server":"203.0.113.7","password":"secret")", true},
      {"sudoku", R"("server":"203.0.113.7","key":"secret")", true},
      {"lua", R"("server":"203.0.113.7","password":"secret","tls":true)", true},
      // The fetch refuses the type before it is parsed; its own reading of
      // the map still checks the port.
      {"qz", R"("server":"203.0.113.7","password":"secret")", false},
      {"kestrav", R"("server":"203.0.113.7","password":"secret","tls":true)", kestravBuilt},
  };
}

constant::Result<constant::ProxyPtr> Build(const std::string& type, const std::string& keys) {
  auto v = json::ReadValue(R"({"type":")" + type + R"(","name":"p",)" + keys + "}");
  EXPECT_TRUE(v.ok() && v->IsMap()) << keys;
  auto p = ParseProxy(v.ok() && v->IsMap() ? *v->AsMap() : json::Map{});
  if (p.ok()) (*p)->Close();
  return p;
}

// Every type of the parser's table against the one port rule: a port
// outside 1 to 65535 refuses the map while it is built, before anything is
// sent. Numbers past 16 bits used to be cut by some types (70000 and
// -61072 reached port 4464) and past 32 bits by the decoder (2^32 + 443
// reached 443); null, where 0 is refused, dialled port 0 (a QUIC type
// waited its whole timeout). Each type is listed, so a type added to the
// table without an entry here fails.
TEST_F(ParserTest, EveryTypeRefusesAPortOutsideTheRange) {
  const std::vector<TypeCase> cases = TypeCases();
  for (std::string_view type : ProxyTypes()) {
    SCOPED_TRACE(type);
    auto c = std::find_if(cases.begin(), cases.end(), [&](const TypeCase& c) { return c.type == type; });
    ASSERT_NE(c, cases.end()) << "every type of the parser's table is listed here";
    if (c->keys.empty()) continue;
    const std::string& keys = c->keys;
    auto good = Build(c->type, keys + R"(,"port":443)");
    if (c->builds) {
      ASSERT_TRUE(good.ok()) << good.error().Text();
    } else {
      ASSERT_FALSE(good.ok());
    }
    // A type that is not built here shows the port's refusal by failing
    // otherwise than its good map does.
    auto refusedForThePort = [&](const constant::Result<constant::ProxyPtr>& p) {
      return !p.ok() && (c->builds || p.error().Text() != good.error().Text());
    };
    std::vector<std::string> bad = {"70000", "-61072", "4294967739", "65536", "-1", "\"70000\"", "1e300"};
    if (!c->zeroUnset) {
      bad.push_back("0");
      bad.push_back("null");
    }
    for (const auto& port : bad) {
      EXPECT_TRUE(refusedForThePort(Build(c->type, keys + R"(,"port":)" + port))) << "port " << port;
    }
    for (const auto& port : {"1", "65535", "\"8443\""}) {
      auto p = Build(c->type, keys + R"(,"port":)" + port);
      EXPECT_EQ(p.ok(), c->builds) << "port " << port << ": " << (p.ok() ? "" : p.error().Text());
    }
    if (c->zeroUnset) {
      // Neither the port nor its other source: nowhere to connect.
      EXPECT_TRUE(refusedForThePort(Build(c->type, keys))) << "no port at all";
      EXPECT_TRUE(refusedForThePort(Build(c->type, keys + R"(,"port":0)"))) << "port 0 alone";
      EXPECT_TRUE(refusedForThePort(Build(c->type, keys + R"(,"port":null)"))) << "port null alone";
    }
    // The other sources stand alone where 0 means "not given"; elsewhere
    // they come with a good port.
    const std::string base = c->zeroUnset ? keys : keys + R"(,"port":443)";
    for (const auto& more : c->refused) {
      EXPECT_TRUE(refusedForThePort(Build(c->type, base + "," + more))) << more;
    }
    for (const auto& more : c->built) {
      auto p = Build(c->type, base + "," + more);
      EXPECT_TRUE(p.ok()) << more << ": " << p.error().Text();
    }
  }
}

// Every type that dials a server against the one server rule: an IP
// literal or a host name, else the map is refused while it is built. Such
// texts used to go to the DNS servers as names. What subscriptions hold
// stays valid: names with digits, '-' and '_', a final dot, capitals, an
// international name (judged by its IDNA form), and IPv6 literals (which
// fail at the dial, as the documents say).
TEST_F(ParserTest, EveryTypeRefusesAServerThatIsNoHost) {
  const std::string good = R"("server":"203.0.113.7")";
  const char* refused[] = {
      R"("127.0.0.1:17100")",
      R"("ss://127.0.0.1")",
      R"(" 127.0.0.1")",
      R"("203.0.113.7 ")",
      R"("a b.example")",
      R"("")",
      "null",
      R"("example.com/path")",
      R"("[::1]")",
      R"("a..example")",
      R"("-a.example")",
      R"("1.2.3")",
      R"("300.1.1.1")",
      R"("exa\tmple.com")",
      R"("a\u0000.example")",
      "1234",
      R"("b\u00fccher .example")",
      R"("fe80::1%eth0")",
      R"(".")",
      // IPv6 is off: no look-up of an IPv6 address succeeds.
      R"("2001:db8::1")",
      R"("::1")",
  };
  const char* built[] = {
      R"("example.com")", R"("example.com.")",        R"("node-1_a.example")",      R"("EXAMPLE.com")",
      R"("localhost")",   R"("b\u00fccher.example")", R"("xn--bcher-kva.example")", R"("::ffff:203.0.113.7")",
  };
  for (const TypeCase& c : TypeCases()) {
    // qz reads its map without the records (and the fetch refuses it).
    if (c.keys.find(good) == std::string::npos || std::string_view(c.type) == "qz") continue;
    SCOPED_TRACE(c.type);
    auto with = [&](const std::string& server) {
      std::string keys = c.keys;
      keys.replace(keys.find(good), good.size(), R"("server":)" + server);
      return Build(c.type, keys + R"(,"port":443)");
    };
    auto goodMap = with(R"("203.0.113.7")");
    ASSERT_EQ(goodMap.ok(), c.builds);
    for (const char* server : refused) {
      auto p = with(server);
      EXPECT_TRUE(!p.ok() && (c.builds || p.error().Text() != goodMap.error().Text())) << "server " << server;
    }
    for (const char* server : built) {
      auto p = with(server);
      EXPECT_EQ(p.ok(), c.builds) << "server " << server << ": " << (p.ok() ? "" : p.error().Text());
    }
    // A name in another script is kept in the form its look-up needs.
    if (auto p = with(R"("b\u00fccher.example")"); p.ok()) {
      EXPECT_EQ((*p)->Adapter()->Addr(), "xn--bcher-kva.example:443");
    }
  }
  // The servers a map names besides its own: a WireGuard peer's, the
  // download side of XHTTP, the address TUIC dials in place of its server.
  const std::string wgPeer = R"("port":51820,"public-key":"mlEcyeQUnKu8PgCyFBjUWM3DC448nirwJhUGfEfxL1E=",)"
                             R"("allowed-ips":["0.0.0.0/0"])";
  const std::string wg = R"("ip":"10.0.0.2","private-key":"waBJdHz7xH4x4aXoNCmMU3eYs+CLloTF22mWho2SN6E=",)";
  const std::string vless =
      R"("server":"203.0.113.7","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
      R"("tls":true,"network":"xhttp",)";
  const std::string tuic =
      R"("server":"example.com","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
      R"("password":"secret",)";
  struct Nested {
    const char* type;
    std::string keys;
    bool builds;
  } nested[] = {
      {"wireguard", wg + R"("peers":[{"server":"203.0.113.8",)" + wgPeer + "}]", true},
      {"wireguard", wg + R"("peers":[{"server":"203.0.113.8:51820",)" + wgPeer + "}]", false},
      {"wireguard", wg + R"("peers":[{)" + wgPeer + "}]", false},
      {"wireguard", wg + R"("port":51820,"public-key":"mlEcyeQUnKu8PgCyFBjUWM3DC448nirwJhUGfEfxL1E=")",
       false},
      {"vless", vless + R"("xhttp-opts":{"download-settings":{"server":"dl.example"}})", true},
      {"vless", vless + R"("xhttp-opts":{"download-settings":{"server":"https://dl.example"}})", false},
      {"tuic", tuic + R"("ip":"192.0.2.1")", true},
      {"tuic", tuic + R"("ip":"192.0.2.1:443")", false},
      {"wireguard", wg + R"("peers":[{"server":"2001:db8::8",)" + wgPeer + "}]", false},
      {"vless", vless + R"("xhttp-opts":{"download-settings":{"server":"2001:db8::9"}})", false},
      {"tuic", tuic + R"("ip":"2001:db8::1")", false},
  };
  for (const auto& n : nested) {
    auto p = Build(n.type, n.keys);
    EXPECT_EQ(p.ok(), n.builds) << n.keys << ": " << (p.ok() ? "" : p.error().Text());
  }
}

// Maps that could never work are refused while they are built, each beside
// its neighbour that works: an empty required secret, a negative window,
// rate or interval (BBR started with a negative window, a negative
// WireGuard keep-alive failed the tunnel's first dial), a worker count the
// process could not start beside the fetch's own tasks, settings every
// kcptun session refuses, a key that is not built; and settings that every
// dial failed on: an IPv6-only look-up, ECH or Reality on a TLS client
// that cannot do them, XHTTP settings every request failed on, and request
// texts (headers, hosts, paths, methods) the HTTP layers refused to send,
// or sent as written where a line break added a header of the map's own
// (simple-obfs's Host) or a byte past ASCII went out raw; a hop interval
// that is no interval, or one of more seconds than the clock counts.
TEST_F(ParserTest, MapsThatCanNeverWorkAreRefused) {
  const std::string restls =
      R"("plugin":"restls","plugin-opts":{"host":"www.example.com","version-hint":"tls13","password":)";
  const std::string v2ray = R"("plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket",)";
  const std::string gost = R"("plugin":"gost-plugin","plugin-opts":{"mode":"websocket",)";
  const std::string reality = R"("reality-opts":{"public-key":")" + std::string(43, 'A') + R"("})";
  const std::string xhttp = R"("network":"xhttp","xhttp-opts":{)";
  struct Case {
    const char* type;
    std::string more;
    bool builds;
  } cases[] = {
      {"trojan", R"("password":"")", false},
      {"trojan", R"("password":"x")", true},
      {"anytls", R"("password":"")", false},
      {"ss", R"("password":"")", false},
      {"ssr", R"("password":"")", false},
      {"ssr", R"("password":"","cipher":"none")", true},
      {"ssr", R"("password":"","cipher":"NONE")", true},
      {"ssr", R"("password":"","cipher":"None")", true},
      {"ssr", R"("cipher":"AES-256-CFB")", true},
      {"ssr", R"("password":"","cipher":"nones")", false},
      {"ss", restls + R"(""})", false},
      {"ss", restls + R"("x"})", true},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"framesize":-1})", false},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"streambuf":8388608})", false},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"framesize":65535})", true},
      {"hysteria2", R"("cwnd":-1)", false},
      {"hysteria2", R"("cwnd":10)", true},
      {"tuic", R"("cwnd":-1)", false},
      {"tuic", R"("recv-window":-1)", false},
      {"tuic", R"("recv-window-conn":-1)", false},
      {"tuic", R"("cwnd":4294967306)", false},
      {"trusttunnel", R"("cwnd":-1)", false},
      {"trusttunnel", R"("quic":true,"congestion-controller":"bbr","cwnd":10)", true},
      {"masque", R"("cwnd":-1)", false},
      {"hysteria", R"("up-speed":-1)", false},
      {"hysteria", R"("down-speed":-1)", false},
      {"hysteria", R"("up-speed":50,"down-speed":null)", true},
      {"wireguard", R"("persistent-keepalive":-1)", false},
      {"wireguard", R"("persistent-keepalive":65536)", false},
      {"wireguard", R"("persistent-keepalive":65535)", true},
      {"wireguard", R"("workers":65)", false},
      {"wireguard", R"("workers":-2)", false},
      {"wireguard", R"("workers":-4294967233)", false},
      {"wireguard", R"("workers":64)", true},
      {"wireguard", R"("workers":0)", true},
      {"wireguard", R"("workers":-1)", true},
      {"openvpn",
       R"("tls-auth":"-----BEGIN OpenVPN Static key V1-----\n00\n-----END OpenVPN Static key V1-----\n")",
       false},
      {"openvpn", R"("tls-auth":"")", true},
      // "ipv6" looks every server up as IPv6 only, and IPv6 is off.
      {"socks5", R"("ip-version":"ipv6")", false},
      {"hysteria2", R"("ip-version":"ipv6")", false},
      {"socks5", R"("ip-version":"ipv6-prefer")", true},
      // ECH and Reality on a TLS layer that cannot do them: the standard
      // client (no preset), or a preset of a TLS 1.2 browser.
      {"vmess", R"("tls":true,"ech-opts":{"enable":true})", false},
      {"vmess", R"("tls":true,"client-fingerprint":"android","ech-opts":{"enable":true})", false},
      {"vmess", R"("tls":true,"client-fingerprint":"chrome","ech-opts":{"enable":true})", true},
      {"vmess", R"("ech-opts":{"enable":true})", true},  // no TLS, no ECH
      {"vmess", R"("tls":true,"network":"ws","ech-opts":{"enable":true})", false},
      {"vless", R"("network":"grpc","ech-opts":{"enable":true})", false},
      {"vless", R"("flow":"xtls-rprx-vision","ech-opts":{"enable":true})", true},  // the engine's own client
      {"vless", reality, false},
      {"vless", R"("client-fingerprint":"360",)" + reality, false},
      {"vless", R"("client-fingerprint":"random",)" + reality, true},
      {"vless", R"("network":"ws",)" + reality, true},  // the websocket takes no Reality
      {"trojan", R"("ech-opts":{"enable":true})", false},
      {"trojan", R"("network":"ws","client-fingerprint":"firefox","ech-opts":{"enable":true})", true},
      {"anytls", R"("ech-opts":{"enable":true})", false},
      {"anytls", R"("network":"xhttp","ech-opts":{"enable":true})", false},
      {"anytls", R"("network":"xhttp","alpn":["h3"],"ech-opts":{"enable":true})", true},  // QUIC
      {"trusttunnel", R"("ech-opts":{"enable":true})", false},
      {"trusttunnel", R"("quic":true,"ech-opts":{"enable":true})", true},
      {"tuic", R"("ech-opts":{"enable":true})", true},
      {"ss", v2ray + R"("tls":true,"host":"h.example","ech-opts":{"enable":true}})", false},
      {"ss", v2ray + R"("tls":true,"host":"h.example"})", true},
      {"ss", v2ray + R"("ech-opts":{"enable":true}})", true},  // no TLS, no ECH
      {"ss", gost + R"("tls":true,"host":"h.example","ech-opts":{"enable":true}})", false},
      // The plug-ins' TLS without a name to check the certificate against.
      {"ss", v2ray + R"("tls":true})", false},
      {"ss", v2ray + R"("tls":true,"headers":{"host":"h.example"}})", true},
      {"ss", gost + R"("tls":true})", false},
      {"ss", gost + R"("tls":true,"host":"h.example","headers":{"Host":""}})", true},
      // XHTTP over HTTP/3: VLESS without `tls`, Reality.
      {"vless", R"("network":"xhttp","alpn":["h3"],"tls":false)", false},
      {"vmess", R"("network":"xhttp","alpn":["h3"])", true},
      {"vless", R"("network":"xhttp","alpn":["h3"],"client-fingerprint":"chrome",)" + reality, false},
      {"vless", R"("network":"xhttp","client-fingerprint":"chrome",)" + reality, true},
      // XHTTP settings every request fails on.
      {"vless", xhttp + R"("x-padding-bytes":"100-x"})", false},
      {"vless", xhttp + R"("x-padding-bytes":"200-100"})", false},
      {"vless", xhttp + R"("x-padding-bytes":"10-20"})", true},
      {"vless", xhttp + R"("uplink-http-method":"PO ST"})", false},
      {"vless", xhttp + R"("uplink-http-method":"PUT"})", true},
      {"vless", xhttp + R"("uplink-data-placement":"header","uplink-chunk-size":"x"})", false},
      {"vless", xhttp + R"("uplink-chunk-size":"x"})", true},  // the data goes in the body
      {"vless", xhttp + R"("headers":{"X-A":"a\nb"}})", false},
      {"vless", xhttp + R"("headers":{"X A":"b"}})", false},
      {"vless", xhttp + R"("headers":{"X-A":"b\tc"}})", true},
      {"vless", xhttp + R"("download-settings":{"headers":{"X-A":"a\rb"}}})", false},
      {"vless", xhttp + R"("path":"/a b"})", false},
      {"vmess", xhttp + R"("path":"/\u043f"})", false},
      {"vless", xhttp + R"("host":"a\r\nX-Injected: y"})", false},
      {"vless", xhttp + R"("download-settings":{"path":"/a\tb"}})", false},
      {"vless", xhttp + R"("path":"/up?x=1","host":"cdn.example"})", true},
      // Request texts no HTTP header or request line may carry.
      {"vmess", R"("network":"ws","ws-opts":{"headers":{"Host":"a\r\nX: y"}})", false},
      {"vmess", R"("network":"ws","ws-opts":{"headers":{"X-A":"a\u0000"}})", false},
      {"vmess", R"("network":"ws","ws-opts":{"headers":{"X-A":"b\tc"}})", true},
      {"vmess", R"("network":"grpc","ws-opts":{"headers":{"X-A":"a\nb"}})", true},  // not sent
      {"vmess", R"("network":"ws","ws-opts":{"path":"/a b"})", false},
      {"vless", R"("network":"ws","ws-opts":{"headers":{"X A":"b"}})", false},
      {"vless", R"("network":"ws","ws-opts":{"max-early-data":10,"early-data-header-name":"X A"})", false},
      {"vless", R"("network":"ws","ws-opts":{"early-data-header-name":"X A"})", true},  // no early data
      {"trojan", R"("network":"ws","ws-opts":{"headers":{"X-A":"a\nb"}})", false},
      {"vless", R"("network":"http","http-opts":{"headers":{"X-A":["ok","a\nb"]}})", false},
      {"vless", R"("network":"http","http-opts":{"path":["/ok","/a b"]})", false},
      {"vmess", R"("network":"http","http-opts":{"method":"G T"})", false},
      {"vmess", R"("network":"http","http-opts":{"method":"PUT","path":["/a"],"headers":{"X-A":["b"]}})",
       true},
      {"ss", v2ray + R"("headers":{"X-A":"a\nb"}})", false},
      {"ss", gost + R"("headers":{"X A":"b"}})", false},
      {"ss", gost + R"("path":"/a#b"})", false},
      {"ss", v2ray + R"("path":"/\u043f"})", false},
      // A byte past ASCII goes out raw in a request line: refused as a
      // path, written percent-encoded it passes.
      {"vmess", R"("network":"ws","ws-opts":{"path":"/\u043f\u0443\u0442\u044c"})", false},
      {"trojan", R"("network":"ws","ws-opts":{"path":"/a?x=\u00e9"})", false},
      {"vless", R"("network":"ws","ws-opts":{"path":"/%D0%BF?ed=2048"})", true},
      {"vless", R"("network":"http","http-opts":{"path":["/\u043f"]})", false},
      // HTTP/2's :authority and :path.
      {"vmess", R"("network":"h2","h2-opts":{"host":["ok.example","a\r\nX-Injected: y"]})", false},
      {"vless", R"("network":"h2","h2-opts":{"path":"/a b"})", false},
      {"vless", R"("network":"h2","h2-opts":{"path":"/\u043f"})", false},
      {"vmess", R"("network":"h2","h2-opts":{"host":["h.example"],"path":"/a?b=c"})", true},
      {"vmess", R"("network":"ws","h2-opts":{"path":"/a b"})", true},  // not sent
      // The gRPC tunnel's :path and user-agent.
      {"vmess", R"("network":"grpc","grpc-opts":{"grpc-service-name":"tun Service"})", false},
      {"trojan", R"("network":"grpc","grpc-opts":{"grpc-service-name":"/\u043f"})", false},
      {"vless", R"("network":"grpc","grpc-opts":{"grpc-user-agent":"a\r\nX-Injected: y"})", false},
      {"trojan",
       R"("network":"grpc","grpc-opts":{"grpc-service-name":"tun.Service","grpc-user-agent":"a/1"})", true},
      {"vless", R"("network":"ws","grpc-opts":{"grpc-service-name":"a b"})", true},  // not sent
      // The HTTP disguise of simple-obfs names its host in a Host header.
      {"ss", R"("plugin":"obfs","plugin-opts":{"mode":"http","host":"a\r\nX-Injected: y"})", false},
      {"ss", R"("plugin":"obfs","plugin-opts":{"mode":"http","host":"cdn.example"})", true},
      {"snell", R"("obfs-opts":{"mode":"http","host":"a\r\nX-Injected: y"})", false},
      {"snell", R"("version":4,"obfs-opts":{"mode":"http","host":"a\nb"})", false},
      {"snell", R"("version":3,"obfs-opts":{"mode":"http","host":"cdn.example"})", true},
      {"snell", R"("obfs-opts":{"host":"a\nb"})", true},  // no disguise, not sent
      // Numbers with no meaning of their own.
      {"hysteria2", R"("hop-interval":"abc")", false},
      {"hysteria2", R"("ports":"1000-1002","hop-interval":"abc")", false},
      {"hysteria2", R"("ports":"1000-1002","hop-interval":"10000000000")", false},
      {"hysteria2", R"("ports":"1000-1002","hop-interval":"10-60")", true},
      {"hysteria2", R"("hop-interval":15)", true},
      {"hysteria", R"("recv-window-conn":-1)", false},
      {"hysteria", R"("recv-window":-1)", false},
      {"hysteria", R"("hop-interval":-1)", false},
      {"hysteria", R"("recv-window-conn":4194304,"recv-window":8388608,"hop-interval":30)", true},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"sndwnd":-1})", false},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"rcvwnd":-1})", false},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"mtu":-1})", false},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"sockbuf":-1})", false},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"ratelimit":-1})", false},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"interval":-1})", false},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"scavengettl":-1})", false},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"sndwnd":1024,"rcvwnd":1024,"mtu":1400,"ratelimit":0})",
       true},
      {"ss", R"("plugin":"kcptun","plugin-opts":{"datashard":-1,"parityshard":-1})", true},  // no FEC
  };
  const std::vector<TypeCase> types = TypeCases();
  for (const auto& c : cases) {
    auto t = std::find_if(types.begin(), types.end(),
                          [&](const TypeCase& t) { return t.type == std::string(c.type); });
    ASSERT_NE(t, types.end()) << c.type;
    ASSERT_TRUE(t->builds) << c.type;
    auto p = Build(c.type, t->keys + R"(,"port":443,)" + c.more);
    EXPECT_EQ(p.ok(), c.builds) << c.type << " " << c.more << ": " << (p.ok() ? "" : p.error().Text());
  }
}

TEST_F(ParserTest, DirectAndItsJSON) {
  for (const json::Value& smux : {json::Value(true), json::MakeMap({{"enabled", false}})}) {
    auto p = ParseProxy(*json::MakeMap({{"type", "direct"}, {"name", "d"}, {"smux", smux}}).AsMap());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ((*p)->Name(), "d");
    EXPECT_EQ((*p)->Type(), constant::AdapterType::Direct);
    auto j = json::ReadValue(*(*p)->MarshalJSON());
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j->Find("type"), json::Value("Direct"));
    EXPECT_TRUE(j->Find("id")->IsText());
    EXPECT_EQ(*j->Find("alive"), json::Value(true));
    EXPECT_EQ(*j->Find("history"), json::Value(json::List{}));
    EXPECT_EQ(*j->Find("extra"), json::Value(json::Map{}));
    EXPECT_FALSE((*p)->Close());
  }
}

TEST_F(ParserTest, RejectCarriesNothing) {
  auto p = ParseProxy(*json::MakeMap({{"type", "reject"}, {"name", "r"}}).AsMap());
  ASSERT_TRUE(p.ok());
  constant::Metadata m;
  m.SetRemoteAddress("example.com:80");
  auto c = (*p)->DialContext(runtime::Background(), m);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Chains().String(), "r");
  uint8_t b[4];
  EXPECT_TRUE(Is((*c)->Read(b).err, runtime::ErrEOF));
  EXPECT_TRUE(Is((*c)->Write(runtime::AsBytes("x")).err, runtime::ErrEOF));

  constant::Metadata u;
  u.NetWork = constant::NetWork::UDP;
  u.Host = "example.com";
  auto pc = (*p)->ListenPacketContext(runtime::Background(), u);
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(u.DstIP, platform::net::IP::V4(0, 0, 0, 0));
  EXPECT_EQ((*pc)->WriteTo(runtime::AsBytes("abc"), platform::net::Addr{}).n, 3u);
  auto second = (*p)->ListenPacketContext(runtime::Background(), u);
  EXPECT_NE((*pc)->LocalAddr().String(), (*second)->LocalAddr().String());
}

// The direct adapter asks its loopback detector before it dials: a request
// whose source is the local endpoint of one of the adapter's own open
// connections (the engine's own connection coming back in as a new request)
// is refused, and passes again once that connection is closed. UDP the
// same, by the local port of an open packet socket.
TEST_F(ParserTest, DirectRefusesItsOwnConnectionsComingBack) {
  namespace net = platform::net;
  auto p = ParseProxy(*json::MakeMap({{"type", "direct"}, {"name", "d"}}).AsMap());
  ASSERT_TRUE(p.ok());
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  const std::string dst = (*ln)->Addr().String();

  constant::Metadata out;
  ASSERT_FALSE(out.SetRemoteAddress(dst));
  auto c = (*p)->DialContext(runtime::Background(), out);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->Chains().String(), "d");
  auto inbound = (*ln)->Accept();
  ASSERT_TRUE(inbound.ok());

  constant::Metadata back = out;
  back.SrcIP = (*inbound)->RemoteAddr().addrPort.ip;
  back.SrcPort = (*inbound)->RemoteAddr().addrPort.port;
  auto refused = (*p)->DialContext(runtime::Background(), back);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), component::loopback::ErrReject));
  EXPECT_EQ(refused.error().Text(), "reject loopback connection to: " + dst);

  ASSERT_FALSE((*c)->Close());
  auto again = (*p)->DialContext(runtime::Background(), back);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  (*again)->Close();

  auto peer = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(peer.ok());
  constant::Metadata udp;
  udp.NetWork = constant::NetWork::UDP;
  ASSERT_FALSE(udp.SetRemoteAddress((*peer)->LocalAddr().String()));
  auto pc = (*p)->ListenPacketContext(runtime::Background(), udp);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  ASSERT_FALSE((*pc)->WriteTo(runtime::AsBytes("x"), (*peer)->LocalAddr()).err);
  uint8_t b[4];
  ASSERT_FALSE((*peer)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(30))));
  auto got = (*peer)->ReadFrom(b);  // the socket's own endpoint, as the peer sees it
  ASSERT_FALSE(got.err);
  constant::Metadata udpBack = udp;
  udpBack.SrcIP = got.addr.addrPort.ip;
  udpBack.SrcPort = got.addr.addrPort.port;
  auto udpRefused = (*p)->ListenPacketContext(runtime::Background(), udpBack);
  ASSERT_FALSE(udpRefused.ok());
  EXPECT_TRUE(Is(udpRefused.error(), component::loopback::ErrReject));
  ASSERT_FALSE((*pc)->Close());
  auto udpAgain = (*p)->ListenPacketContext(runtime::Background(), udpBack);
  ASSERT_TRUE(udpAgain.ok()) << udpAgain.error().Text();
  (*udpAgain)->Close();
}

// With DISABLE_LOOPBACK_DETECTOR set at start the direct adapter has no
// detector: its own connection coming back is dialled like any other. The
// switch is read at start, so this runs in a fresh process that inherits it.
TEST_F(ParserTest, DirectWithoutTheDetector) {
  namespace net = platform::net;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("DISABLE_LOOPBACK_DETECTOR", "true", 1);
  EXPECT_EXIT(
      {
        auto p = ParseProxy(*json::MakeMap({{"type", "direct"}, {"name", "d"}}).AsMap());
        auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
        constant::Metadata out;
        out.SetRemoteAddress((*ln)->Addr().String());
        auto c = (*p)->DialContext(runtime::Background(), out);
        auto inbound = (*ln)->Accept();
        constant::Metadata back = out;
        back.SrcIP = (*inbound)->RemoteAddr().addrPort.ip;
        back.SrcPort = (*inbound)->RemoteAddr().addrPort.port;
        std::_Exit(c.ok() && (*p)->DialContext(runtime::Background(), back).ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("DISABLE_LOOPBACK_DETECTOR");
}

// Stream and packet connections alike keep the adapter alive after the
// proxy record is gone; it goes with the last of them. Also through a
// wrapper on top of the adapter core's (the direct adapter's loopback
// registration).
TEST_F(ParserTest, ConnectionsKeepTheAdapterAlive) {
  auto ln = platform::net::ListenTcp(*platform::net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  for (const std::string& type : {"reject", "direct"}) {
    for (bool packet : {false, true}) {
      SCOPED_TRACE(type + (packet ? " packet" : " stream"));
      std::weak_ptr<constant::ProxyAdapter> weak;
      std::shared_ptr<void> conn;
      {
        auto p = ParseProxy(*json::MakeMap({{"type", type}, {"name", "r"}}).AsMap());
        ASSERT_TRUE(p.ok());
        weak = (*p)->Adapter();
        constant::Metadata m;
        m.SetRemoteAddress((*ln)->Addr().String());
        if (packet) {
          m.NetWork = constant::NetWork::UDP;
          auto c = (*p)->ListenPacketContext(runtime::Background(), m);
          ASSERT_TRUE(c.ok()) << c.error().Text();
          conn = *c;
        } else {
          auto c = (*p)->DialContext(runtime::Background(), m);
          ASSERT_TRUE(c.ok()) << c.error().Text();
          conn = *c;
        }
      }
      EXPECT_FALSE(weak.expired());
      conn.reset();
      EXPECT_TRUE(weak.expired());
    }
  }
}

// A packet connection's local address is its own (the adapter's name and
// the connection's id), with the socket's address carried beside it.
TEST_F(ParserTest, PacketLocalAddressKeepsTheSocketAddress) {
  auto p = ParseProxy(*json::MakeMap({{"type", "direct"}, {"name", "d"}}).AsMap());
  ASSERT_TRUE(p.ok());
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.SetRemoteAddress("127.0.0.1:53");
  auto pc = (*p)->ListenPacketContext(runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  platform::net::Addr local = (*pc)->LocalAddr();
  EXPECT_EQ(local.network, "d");
  EXPECT_FALSE(local.IsIP());
  EXPECT_EQ(local.String().size(), 36u) << local.String();  // a UUID
  EXPECT_NE(local.addrPort.port, 0);
  (*pc)->Close();
}

TEST_F(ParserTest, DirectDialsTheDestination) {
  namespace nettest = platform::net::nettest;
  nettest::ScriptedPeer destination(std::vector<nettest::PeerScript>{{nettest::Expect("hi")}});
  auto p = ParseProxy(*json::MakeMap({{"type", "direct"}, {"name", "d"}}).AsMap());
  ASSERT_TRUE(p.ok());
  constant::Metadata m;
  m.SetRemoteAddress(destination.Addr().String());
  auto c = (*p)->DialContext(runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(runtime::AsBytes("hi")).err);
  ASSERT_TRUE(destination.WaitFinished(1));
  EXPECT_EQ(destination.Received(0), "hi");
  EXPECT_EQ((*c)->Chains().String(), "d");
  EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
}

}  // namespace
}  // namespace zantor::adapter
