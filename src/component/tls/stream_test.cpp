#include "component/tls/stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>

#include <optional>

#include "component/tls/tls.h"
#include "log/log.h"
#include "platform/utls/test_support.h"

namespace zantor::component::tls {
namespace {

namespace testing = platform::utls::testing;

constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtServerName = 0;

// What the server saw of the ClientHello.
struct helloSeen {
  bool seen = false;
  bool grease = false;                           // a GREASE group: a browser preset, not libssl
  bool hybrid = false;                           // X25519MLKEM768 offered
  std::string serverName;                        // the outer one under ECH
  bool abort = false;                            // refuse the hello once recorded
  std::optional<std::vector<std::string>> alpn;  // none: no ALPN extension
};

int recordHello(SSL* ssl, int* alert, void* arg) {
  auto* h = static_cast<helloSeen*>(arg);
  h->seen = true;
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, kExtSupportedGroups, &p, &n) == 1 && n >= 2) {
    for (size_t i = 2; i + 1 < n; i += 2) {
      uint16_t g = uint16_t(p[i] << 8 | p[i + 1]);
      h->grease |= (g & 0x0f0f) == 0x0a0a;
      h->hybrid |= g == kGroupX25519MLKEM768;
    }
  }
  // server_name_list: length, name type, name length, name.
  if (SSL_client_hello_get0_ext(ssl, kExtServerName, &p, &n) == 1 && n >= 5) {
    h->serverName.assign(reinterpret_cast<const char*>(p) + 5,
                         std::min<size_t>(n - 5, size_t(p[3] << 8 | p[4])));
  }
  if (SSL_client_hello_get0_ext(ssl, 16, &p, &n) == 1 && n >= 2) {
    h->alpn.emplace();
    for (size_t i = 2; i < n && i + 1 + p[i] <= n; i += 1 + p[i]) {
      h->alpn->emplace_back(reinterpret_cast<const char*>(p) + i + 1, p[i]);
    }
  }
  *alert = SSL_AD_HANDSHAKE_FAILURE;
  return h->abort ? SSL_CLIENT_HELLO_ERROR : SSL_CLIENT_HELLO_SUCCESS;
}

// The first protocol the client offers.
int selectFirst(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                unsigned inLen, void*) {
  if (inLen < 2) return SSL_TLSEXT_ERR_NOACK;
  *outLen = in[0];
  *out = in + 1;
  return SSL_TLSEXT_ERR_OK;
}

// An ECHConfigList with one X25519 configuration for "public.example".
std::vector<uint8_t> echConfigList() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  uint8_t pk[32];
  size_t pkLen = sizeof pk;
  EVP_PKEY_get_raw_public_key(key, pk, &pkLen);
  EVP_PKEY_free(key);
  std::string_view name = "public.example";
  std::vector<uint8_t> body = {7, 0x00, 0x20, 0x00, 32};  // config id, KEM, key length
  body.insert(body.end(), pk, pk + 32);
  body.insert(body.end(), {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 32, uint8_t(name.size())});
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), {0x00, 0x00});
  std::vector<uint8_t> config = {0xfe, 0x0d, uint8_t(body.size() >> 8), uint8_t(body.size())};
  config.insert(config.end(), body.begin(), body.end());
  std::vector<uint8_t> list = {uint8_t(config.size() >> 8), uint8_t(config.size())};
  list.insert(list.end(), config.begin(), config.end());
  return list;
}

enum class Want { Standard, Preset, Error };

// Each road of the layer against a libssl server that records the
// ClientHello: the standard client, a browser preset, Reality (a preset
// without the hybrid group, as its settings ask), and ECH on a preset.
TEST(StreamTLSConn, ChoosesTheHandshakeFromTheSettings) {
  log::SetOutput(nullptr);
  auto ech = std::make_shared<component::ech::Config>();
  ech->GetEncryptedClientHelloConfigList = [list = echConfigList()](const Context&, const std::string&) {
    return Result<std::vector<uint8_t>>(list);
  };
  auto reality = std::make_shared<component::tls::RealityConfig>();
  reality->PublicKey.fill(9);

  struct Case {
    const char* name;
    std::string clientFingerprint;
    bool reality = false;
    bool ech = false;
    Want want;
    bool grease = false, hybrid = false;
    std::string serverName = "localhost";
  } cases[] = {
      {"no preset", "", false, false, Want::Standard},
      {"preset none", "none", false, false, Want::Standard},
      {"preset", "chrome", false, false, Want::Preset, true, true},
      {"reality", "chrome", true, false, Want::Error, true, false},
      {"ECH on a preset", "chrome", false, true, Want::Error, true, true, "public.example"},
  };
  auto leaf = testing::MakeCert({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.SkipCertVerify = true;
    cfg.NextProtos = {"h2", "http/1.1"};
    cfg.ClientFingerprint = c.clientFingerprint;
    if (c.reality) cfg.Reality = reality;
    if (c.ech) cfg.ECH = ech;

    helloSeen hello;
    // Reality would start its fallback over a session that fails its check,
    // and a libssl server cannot answer ECH: both hellos are refused once
    // recorded.
    hello.abort = c.want == Want::Error;
    auto [conn, fd] = testing::SocketPair();
    testing::SslServer srv(fd, leaf, nullptr, [&](SSL_CTX* ctx) {
      SSL_CTX_set_client_hello_cb(ctx, recordHello, &hello);

      SSL_CTX_set_alpn_select_cb(ctx, selectFirst, nullptr);
      SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    });
    auto r = StreamTLSConn(runtime::Background(), conn, cfg);
    if (c.want == Want::Error) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      if (c.want == Want::Standard) {
        EXPECT_TRUE(std::dynamic_pointer_cast<platform::tls::Conn>(*r));
      } else {
        EXPECT_TRUE(std::dynamic_pointer_cast<platform::utls::UConn>(*r));
      }
      EXPECT_EQ(component::tls::GetTLSConnectionState(*r).negotiatedProtocol, "h2");
    }
    conn->Close();
    srv.Join();
    ASSERT_TRUE(hello.seen);
    EXPECT_EQ(hello.grease, c.grease);
    EXPECT_EQ(hello.hybrid, c.hybrid);
    EXPECT_EQ(hello.serverName, c.serverName);
  }
}

// Settings that cannot work fail before a byte reaches the server, and
// (but a pin, which the adapters' ToStdConfig refuses) SettingsError names
// them before any dial, so that adapters refuse them when they are built.
TEST(StreamTLSConn, RefusesBeforeSending) {
  log::SetOutput(nullptr);
  auto reality = std::make_shared<component::tls::RealityConfig>();
  auto ech = std::make_shared<component::ech::Config>();
  ech->GetEncryptedClientHelloConfigList = [list = echConfigList()](const Context&, const std::string&) {
    return Result<std::vector<uint8_t>>(list);
  };
  struct Case {
    const char* name;
    std::function<void(TLSConfig&)> edit;
    std::function<bool(const Error&)> want;
    bool known = true;  // SettingsError finds it
  } cases[] = {
      {"reality without a preset", [&](TLSConfig& c) { c.Reality = reality; },
       [](const Error& e) { return runtime::Is(e, ErrRealityNeedsPreset); }},
      {"reality with preset none",
       [&](TLSConfig& c) {
         c.Reality = reality;
         c.ClientFingerprint = "none";
       },
       [](const Error& e) { return runtime::Is(e, ErrRealityNeedsPreset); }},
      {"reality with an unknown preset",
       [&](TLSConfig& c) {
         c.Reality = reality;
         c.ClientFingerprint = "netscape";
       },
       [](const Error& e) { return runtime::Is(e, ErrRealityNeedsPreset); }},
      // The standard client cannot send ECH and would otherwise show the
      // real name in the clear.
      {"ECH without a preset", [&](TLSConfig& c) { c.ECH = ech; },
       [](const Error& e) { return runtime::Is(e, platform::tls::ErrECHNotSupported()); }},
      // The hellos of TLS 1.2 browsers have no key share for Reality and no
      // TLS 1.3 for the inner hello.
      {"reality on a TLS 1.2 preset",
       [&](TLSConfig& c) {
         c.Reality = reality;
         c.ClientFingerprint = "android";
       },
       [](const Error& e) { return e.Text() == "nil keyShareKeys"; }},
      {"ECH on a TLS 1.2 preset",
       [&](TLSConfig& c) {
         c.ECH = ech;
         c.ClientFingerprint = "360";
       },
       [](const Error& e) { return e.Text() == "tls: ECH requires TLS 1.3"; }},
      {"preset name as a pin", [](TLSConfig& c) { c.FingerPrint = "chrome"; },
       [](const Error& e) {
         return e.Text() ==
                "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
                "fingerprint, use `client-fingerprint`";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig cfg;
    cfg.Host = "example.com";
    c.edit(cfg);
    EXPECT_EQ(bool(SettingsError(cfg)), c.known);
    auto [conn, peer] = testing::SocketPair();
    auto r = StreamTLSConn(runtime::Background(), conn, cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(c.want(r.error())) << r.error().Text();
    pollfd p{peer, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "bytes reached the peer, or the connection was closed";
    ::close(peer);
  }
}

// Reality and ECH on a preset that offers TLS 1.3 can work: SettingsError
// leaves them alone, and a handshake without either is none of its
// business.
TEST(StreamTLSConn, SettingsErrorLeavesWorkingSettings) {
  log::SetOutput(nullptr);
  auto reality = std::make_shared<component::tls::RealityConfig>();
  auto ech = std::make_shared<component::ech::Config>();
  for (const char* preset : {"chrome", "firefox", "safari", "ios", "chrome_pq", "random", "randomized"}) {
    SCOPED_TRACE(preset);
    TLSConfig cfg;
    cfg.Host = "example.com";
    cfg.ClientFingerprint = preset;
    cfg.Reality = reality;
    EXPECT_FALSE(SettingsError(cfg)) << SettingsError(cfg).Text();
    cfg.Reality = nullptr;
    cfg.ECH = ech;
    EXPECT_FALSE(SettingsError(cfg)) << SettingsError(cfg).Text();
  }
  for (const char* preset : {"", "android", "netscape"}) {
    TLSConfig cfg;
    cfg.Host = "example.com";
    cfg.ClientFingerprint = preset;
    EXPECT_FALSE(SettingsError(cfg)) << preset;
  }
}

// ALPN is offered as listed (an empty list offers none).
TEST(StreamTLSConn, OffersTheListedProtocols) {
  log::SetOutput(nullptr);
  using Protos = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string preset;
    Protos offer;
    std::optional<Protos> want;
  } cases[] = {
      {"standard", "", {"h2", "http/1.1"}, Protos{"h2", "http/1.1"}},
      {"standard, none", "", {}, std::nullopt},
  };
  auto leaf = testing::MakeCert({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.SkipCertVerify = true;
    cfg.NextProtos = c.offer;
    cfg.ClientFingerprint = c.preset;
    helloSeen hello;
    hello.abort = true;
    auto [conn, fd] = testing::SocketPair();
    testing::SslServer srv(fd, leaf, nullptr,
                           [&](SSL_CTX* ctx) { SSL_CTX_set_client_hello_cb(ctx, recordHello, &hello); });
    EXPECT_FALSE(StreamTLSConn(runtime::Background(), conn, cfg));
    conn->Close();
    srv.Join();
    ASSERT_TRUE(hello.seen);
    EXPECT_EQ(hello.alpn, c.want);
  }
}

// A handshake the server never answers ends with the context.
TEST(StreamTLSConn, EndsWithTheContext) {
  log::SetOutput(nullptr);
  for (std::string preset : {"", "chrome"}) {
    SCOPED_TRACE(preset);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.ClientFingerprint = preset;
    auto [conn, peer] = testing::SocketPair();
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(50));
    auto r = StreamTLSConn(ctx, conn, cfg);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout() || runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded))
        << r.error().Text();
    conn->Close();
    ::close(peer);
  }
}

}  // namespace
}  // namespace zantor::component::tls
