/*
 * Tests the Trojan adapter from the config text to the bytes on the wire. Most cases go through
 * buildTrojan, which decodes JSON as a real config would be, and then read the adapter's settings
 * or the construction error. The request test layers the adapter over one end of a socket pair
 * while a TLS server on the other end records what arrives. The last test looks at failures, of
 * the TCP dial and of the TLS handshake.
 */
#include "adapter/outbound/trojan.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "adapter/outbound/parse.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/utls/test_support.h"

namespace zantor::adapter::outbound {
namespace {

namespace net = platform::net;
namespace testing = platform::utls::testing;

// extra is spliced into the object right after the password, so it must be empty or start with a
// comma. A key given again there replaces the fixed one, which is how tests change the server or
// port.
Result<std::shared_ptr<Trojan>> buildTrojan(const std::string& extra) {
  auto v = platform::json::ReadValue(
      R"({"type":"trojan","name":"t","server":"proxy.example.test","port":443,"password":"pw")" + extra +
      "}");
  if (!v) return v.error();
  TrojanOption o;
  if (Error e = DecodeOption(*v->AsMap(), BasicOption{}, &o)) return e;
  return NewTrojan(o);
}

// Shows which transport, server name, ALPN list and Reality setting follow from the options.
TEST(Trojan, OptionsSelectTransportAndTLS) {
  log::SetOutput(nullptr);
  // host is the expected TLS server name: the `sni` value, or the server when none is given. The
  // "WS" case expects plain TLS because the network name is compared with its case. The two empty
  // ALPN cases expect an empty list, not the default of their network.
  struct Case {
    const char* name;
    std::string extra;
    bool ws;
    std::string host;
    std::vector<std::string> alpn;
    bool reality = false;
    std::string addr = "proxy.example.test:443";
  } cases[] = {
      {"plain TLS", "", false, "proxy.example.test", {"h2", "http/1.1"}},
      {"network compared exactly", R"(,"network":"WS")", false, "proxy.example.test", {"h2", "http/1.1"}},
      {"tcp is TLS", R"(,"network":"tcp")", false, "proxy.example.test", {"h2", "http/1.1"}},
      {"sni", R"(,"sni":"front.example.test")", false, "front.example.test", {"h2", "http/1.1"}},
      {"alpn given", R"(,"alpn":["http/1.1"])", false, "proxy.example.test", {"http/1.1"}},
      {"alpn empty", R"(,"alpn":[])", false, "proxy.example.test", {}},
      {"websocket",
       R"(,"network":"ws","sni":"front.example.test")",
       true,
       "front.example.test",
       {"http/1.1"}},
      {"websocket, alpn empty", R"(,"network":"ws","alpn":[])", true, "proxy.example.test", {}},
      {"reality",
       R"(,"client-fingerprint":"chrome","reality-opts":{"public-key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"})",
       false,
       "proxy.example.test",
       {"h2", "http/1.1"},
       true},
      {"no reality on websocket",
       R"(,"network":"ws","client-fingerprint":"chrome","reality-opts":{"public-key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"})",
       true,
       "proxy.example.test",
       {"http/1.1"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = buildTrojan(c.extra);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ((*t)->Addr(), c.addr);
    EXPECT_EQ((*t)->Type(), constant::AdapterType::Trojan);
    EXPECT_TRUE((*t)->SupportUOT());
    EXPECT_EQ((*t)->TLSSettings().Host, c.host);
    EXPECT_EQ((*t)->TLSSettings().NextProtos, c.alpn);
    // The setting is only tested for presence. The websocket case gives the same valid key as the
    // plain one and still expects none.
    EXPECT_EQ(bool((*t)->TLSSettings().Reality), c.reality);
    if (c.ws) {
      auto ws = (*t)->WebsocketSettings();
      EXPECT_EQ(ws.Host, c.host);
      EXPECT_EQ(ws.Port, "443");
      EXPECT_TRUE(ws.TLS);
      // Reads the built TLS config, not the settings it came from, to show that the list survived
      // the conversion.
      EXPECT_EQ(ws.TLSConfig->nextProtos, c.alpn);
    }
  }

  {
    // IPv6 is off in the program, and such a server refused; on here to show
    // what the type does with the address.
    component::resolver::IPv6OnForTesting v6on;
    auto v6 = buildTrojan(R"(,"server":"::1")");
    ASSERT_TRUE(v6);
    EXPECT_EQ((*v6)->Addr(), "[::1]:443");
  }
  // The header name is given in lower case to show that it is made canonical, and the path has a
  // query that must come through unchanged.
  auto headers = buildTrojan(R"(,"network":"ws","ws-opts":{"path":"/p?ed=2048","headers":{"x-custom":"1"}})");
  ASSERT_TRUE(headers);
  EXPECT_EQ((*headers)->WebsocketSettings().Headers.Get("X-Custom"), "1");
  // Looks at the stored name itself, in addition to the lookup by name above.
  EXPECT_EQ((*headers)->WebsocketSettings().Headers.Fields()[0].first, "X-Custom");
  EXPECT_EQ((*headers)->WebsocketSettings().Path, "/p?ed=2048");
}

// Errors that come from the TLS and Reality settings; the adapter is never dialled.
TEST(Trojan, ConstructionErrors) {
  log::SetOutput(nullptr);
  struct Case {
    const char* name;
    std::string extra;
    std::string want;
  } cases[] = {
      {"preset name as a pin", R"(,"fingerprint":"chrome")",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
       "use "
       "`client-fingerprint`"},
      {"bad reality key", R"(,"reality-opts":{"public-key":"abc"})", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = buildTrojan(c.extra);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

// `ss-opts`: the password is required, the method defaults to AES-128-GCM
// and is matched in any letter case; the key comes from the password.
TEST(Trojan, ShadowsocksLayerOptions) {
  log::SetOutput(nullptr);
  namespace core = transport::shadowsocks::core;
  // The outcome each case expects: no layer, an AEAD cipher, a stream cipher, or a refused config.
  enum Kind { None, Aead, Stream, Fails };
  // keyLen is in bytes and follows the method: 16 for the AES-128 methods, 32 for AES-256 and
  // ChaCha20. It is left at 0 where no cipher is made. The "disabled" case has an unknown method
  // and no password, yet builds, since a disabled layer is not checked.
  struct Case {
    const char* name;
    std::string ssOpts;
    Kind kind;
    size_t keyLen = 0;
    std::string err = "";
  } cases[] = {
      {"absent", "", None},
      {"disabled", R"({"enabled":false,"method":"bogus"})", None},
      {"no password", R"({"enabled":true,"method":"aes-256-gcm"})", Fails, 0, "empty password"},
      {"empty password, no method", R"({"enabled":true,"password":""})", Fails, 0, "empty password"},
      {"default method", R"({"enabled":true,"password":"sspw"})", Aead, 16},
      {"empty method", R"({"enabled":true,"method":"","password":"sspw"})", Aead, 16},
      {"chacha20", R"({"enabled":true,"method":"chacha20-ietf-poly1305","password":"sspw"})", Aead, 32},
      {"any case", R"({"enabled":true,"method":"Aes-256-Gcm","password":"sspw"})", Aead, 32},
      {"stream method", R"({"enabled":true,"method":"aes-128-ctr","password":"sspw"})", Stream, 16},
      {"unknown method", R"({"enabled":true,"method":"aes-128-gcm-x","password":"sspw"})", Fails, 0,
       "cipher not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty ssOpts leaves the whole key out, which is not the same input as an empty map.
    auto t = buildTrojan(c.ssOpts.empty() ? "" : R"(,"ss-opts":)" + c.ssOpts);
    if (c.kind == Fails) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    const core::Cipher* cipher = (*t)->SSCipher().get();
    if (c.kind == None) {
      EXPECT_EQ(cipher, nullptr);
    } else if (c.kind == Aead) {
      // The cast yields null for a cipher of the other kind, so this checks the kind as well as
      // giving access to the key.
      auto a = dynamic_cast<const core::AeadCipher*>(cipher);
      ASSERT_TRUE(a);
      // Deriving the key again from the password shows that the password reached the cipher and
      // that the key has the right length.
      EXPECT_EQ(a->Key, core::Kdf("sspw", c.keyLen));
    } else {
      auto s = dynamic_cast<const core::StreamCipher*>(cipher);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Key, core::Kdf("sspw", c.keyLen));
    }
  }
}

// The request a TLS server receives: the key, the command of the
// metadata's network, the destination; nothing is read back.
TEST(Trojan, StreamCarriesTheRequestHeader) {
  log::SetOutput(nullptr);
  auto leaf = testing::MakeCert({});
  // wantTail is what follows the key line: command, address type, address, port, CRLF. For the
  // name that is 1 + 1 + 1 + 12 + 2 + 2 = 19 bytes, with \x0c the name's length and \x01\xbb port
  // 443. For the IPv4 address it is 1 + 1 + 4 + 2 + 2 = 10; the length is passed explicitly
  // because the address has a zero byte, which would end the string early. The first literal is
  // split after \x0c since the "e" of "example" would be read as another hex digit.
  struct Case {
    const char* name;
    constant::NetWork network;
    std::string host;
    std::string wantTail;
  } cases[] = {
      {"tcp to a name", constant::NetWork::TCP, "example.test",
       std::string("\x01\x03\x0c"
                   "example.test\x01\xbb\r\n",
                   19)},
      {"udp to an address", constant::NetWork::UDP, "",
       std::string("\x03\x01\xc0\x00\x02\x01\x01\xbb\r\n", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test certificate is not one the client would accept, so verification is switched off for
    // this exchange.
    auto t = buildTrojan(R"(,"sni":"localhost","skip-cert-verify":true)");
    ASSERT_TRUE(t);
    auto [conn, fd] = testing::SocketPair();
    // Declared before the server, whose thread appends to it through a reference.
    std::string got;
    testing::SslServer srv(fd, leaf, nullptr, nullptr, [&](SSL* ssl) {
      char buf[512];
      // The key is 56 hex characters and its CRLF makes 58. Reading goes on until the full length
      // is there, since the request may arrive in more than one piece.
      while (got.size() < 58 + c.wantTail.size()) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // A closed or failed connection ends the loop, so a short request shows up as a mismatch
        // below and not as a hang.
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    });
    Metadata m;
    m.NetWork = c.network;
    m.Host = c.host;
    // Set in both cases. With a host present the request carries the name, and without one it
    // carries this address.
    m.DstIP = net::IP::V4(192, 0, 2, 1);
    m.DstPort = 443;
    auto s = (*t)->StreamConnContext(runtime::Background(), conn, m);
    ASSERT_TRUE(s) << s.error().Text();
    // The server thread must have finished before got is read here.
    srv.Join();
    auto key = transport::trojan::Key("pw");
    EXPECT_EQ(got, std::string(key.begin(), key.end()) + "\r\n" + c.wantTail);
    (*s)->Close();
  }
}

// Both the raw dial and the layering report the server address.
TEST(Trojan, DialErrorsNameTheServer) {
  log::SetOutput(nullptr);
  // A port with nothing listening, so the dial itself fails.
  int port = testing::FreePort();
  auto t = buildTrojan(R"(,"server":"127.0.0.1","port":)" + std::to_string(port) + R"(,"udp":true)");
  ASSERT_TRUE(t);
  Metadata m;
  m.Host = "example.test";
  m.DstPort = 80;
  auto c = (*t)->DialContext(runtime::Background(), m);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("127.0.0.1:" + std::to_string(port) + " connect error: "))
      << c.error().Text();
  // The same adapter through the UDP path, which must give the same prefix. The destination
  // address is filled in beforehand for the resolve step that runs ahead of the dial.
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = net::IP::V4(192, 0, 2, 1);
  auto pc = (*t)->ListenPacketContext(runtime::Background(), m);
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().Text().starts_with("127.0.0.1:" + std::to_string(port) + " connect error: "))
      << pc.error().Text();

  // A TLS failure after the TCP dial is reported the same way.
  auto leaf = testing::MakeCert({});
  auto [conn, fd] = testing::SocketPair();
  testing::SslServer srv(fd, leaf, nullptr, nullptr);
  // Verification stays on and the name does not match the server's certificate, so the handshake
  // has to fail.
  auto strict = buildTrojan(R"(,"sni":"other.example")");
  ASSERT_TRUE(strict);
  // Undoes the UDP setting left from the case above.
  m.NetWork = constant::NetWork::TCP;
  auto s = (*strict)->StreamConnContext(runtime::Background(), conn, m);
  ASSERT_FALSE(s);
  // Checks the kind of error and not its text, so the certificate failure must still be
  // recognisable after passing through the adapter.
  EXPECT_TRUE(s.error().HasKind(runtime::ErrorKind::Certificate)) << s.error().Text();
  // After an error the connection still belongs to the caller. It is closed before the join, so
  // that the server thread is not left waiting for its peer.
  conn->Close();
  srv.Join();
}

}  // namespace
}  // namespace zantor::adapter::outbound
