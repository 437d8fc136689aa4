#include "platform/utls/conn.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <map>
#include <mutex>

#include "platform/crypto/mlkem768.h"
#include "platform/net/nettest/wait.h"
#include "platform/utls/test_support.h"

namespace zantor::platform::utls {
namespace {

using testing::Cert;
using testing::CertOptions;
using testing::MakeCert;
using testing::SslServer;

struct Pki {
  Cert ca = MakeCert({.commonName = "Test Root", .dnsName = "", .isCa = true});
  Cert leaf = MakeCert({.commonName = "localhost"}, &ca);
  Cert rsaLeaf = MakeCert({.commonName = "localhost", .keyType = "rsa"}, &ca);
  std::shared_ptr<CertificateVerifier> verifier = CertPoolVerifier::FromPem(ca.certPem);
};
Pki& P() {
  static Pki p;
  return p;
}

Config BaseConfig() {
  Config c;
  c.serverName = "localhost";
  c.verifier = P().verifier;
  return c;
}

std::vector<std::pair<std::string, HelloID>> AllPresets() {
  return {{"Chrome133", HelloChrome133()},
          {"Chrome120", HelloChrome120()},
          {"Chrome100PSK", HelloChrome100PSK()},
          {"Chrome106", HelloChrome106()},
          {"Chrome114PSK", HelloChrome114PSK()},
          {"Chrome115PQ", HelloChrome115PQ()},
          {"Chrome115PQPSK", HelloChrome115PQPSK()},
          {"Firefox105", HelloFirefox105()},
          {"Firefox120", HelloFirefox120()},
          {"Safari16", HelloSafari16()},
          {"iOS14", HelloIOS14()},
          {"Android11", HelloAndroid11OkHttp()},
          {"Edge85", HelloEdge85()},
          {"QQBrowser111", HelloQQBrowser111()},
          {"360Browser75", Hello360Browser75()},
          {"Randomized13", HelloRandomized(Bytes(32, 7),
                                           [] {
                                             Weights w;
                                             w.tls13 = 1;
                                             w.p256OnlyShare = 0;
                                             return w;
                                           }())},
          {"Plain", HelloID{}}};
}

std::string Exchange(UConn& c) {
  std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto w = c.Write(runtime::AsBytes(req));
  EXPECT_FALSE(w.err) << w.err;
  return testing::ReadAll(c);
}

// Every preset against a libssl server: TLS 1.3 when the preset offers it,
// TLS 1.2 otherwise, an HTTP-like exchange in both directions.
TEST(UConn, PresetsHandshakeWithLibssl) {
  for (auto& [name, id] : AllPresets()) {
    for (bool limit12 : {false, true}) {
      SCOPED_TRACE(name + (limit12 ? " tls1.2" : ""));
      auto [conn, fd] = testing::SocketPair();
      SslServer srv(fd, P().leaf, nullptr, [&](SSL_CTX* ctx) {
        if (limit12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        // Presets also offer RSA key transport and 3DES/RC4 suites for their
        // look, which the client does not run; servers choose by their own
        // preference, as most do.
        SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
      });
      auto c = UConn::UClient(conn, BaseConfig(), id);
      Error err = c->Handshake(runtime::Background());
      ASSERT_FALSE(err) << err;
      auto st = c->State();
      bool only12 = name == "Android11" || name == "360Browser75";
      EXPECT_EQ(st.version, (limit12 || only12) ? 0x0303 : 0x0304);
      EXPECT_EQ(st.peerCertificates.size(), 1u);
      EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
      srv.Join();
      EXPECT_EQ(srv.request.rfind("GET / HTTP/1.1", 0), 0u);
    }
  }
}

// TLS 1.2 key exchange on each curve a preset offers, P-521 included.
TEST(UConn, Tls12Curves) {
  for (auto [name, group] : {std::pair{"X25519", code::kGroupX25519}, std::pair{"P-256", code::kGroupP256},
                             std::pair{"P-384", code::kGroupP384}, std::pair{"P-521", code::kGroupP521}}) {
    SCOPED_TRACE(name);
    auto [conn, fd] = testing::SocketPair();
    SslServer srv(fd, P().leaf, nullptr, [name = name](SSL_CTX* ctx) {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set1_groups_list(ctx, name);
    });
    auto c = UConn::UClient(conn, BaseConfig(), HelloSafari16());
    Error err = c->Handshake(runtime::Background());
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(c->State().serverSelectedGroup, group);
    EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
  }
}

// TLS 1.2 with each AEAD family, the CBC suites, and both key types.
TEST(UConn, Tls12Suites) {
  struct Case {
    const char* ciphers;
    bool rsa;
    uint16_t suite;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, 0xc02b}, {"ECDHE-ECDSA-AES256-GCM-SHA384", false, 0xc02c},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", false, 0xcca9}, {"ECDHE-RSA-AES128-GCM-SHA256", true, 0xc02f},
      {"ECDHE-RSA-AES256-GCM-SHA384", true, 0xc030},    {"ECDHE-RSA-CHACHA20-POLY1305", true, 0xcca8},
      {"ECDHE-ECDSA-AES128-SHA", false, 0xc009},        {"ECDHE-ECDSA-AES256-SHA", false, 0xc00a},
      {"ECDHE-RSA-AES128-SHA", true, 0xc013},           {"ECDHE-RSA-AES256-SHA", true, 0xc014},
      {"ECDHE-ECDSA-AES128-SHA256", false, 0xc023},     {"ECDHE-ECDSA-AES256-SHA384", false, 0xc024},
      {"ECDHE-RSA-AES128-SHA256", true, 0xc027},        {"ECDHE-RSA-AES256-SHA384", true, 0xc028},
  };
  for (const auto& tc : cases) {
    // iOS 14 offers every one of these suites; 360Browser offers the SHA-1
    // CBC ones with a session ticket and without extended master secret.
    for (const auto& id : {HelloIOS14(), Hello360Browser75()}) {
      SCOPED_TRACE(std::string(tc.ciphers) + " " + id.Client);
      bool offered = id.Client == "iOS" || tc.suite == 0xc009 || tc.suite == 0xc00a || tc.suite == 0xc013 ||
                     tc.suite == 0xc014 || tc.suite == 0xc023 || tc.suite == 0xc027;
      if (!offered) continue;
      auto [conn, fd] = testing::SocketPair();
      SslServer srv(fd, tc.rsa ? P().rsaLeaf : P().leaf, nullptr, [&](SSL_CTX* ctx) {
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, tc.ciphers);
      });
      auto c = UConn::UClient(conn, BaseConfig(), id);
      Error err = c->Handshake(runtime::Background());
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(c->State().cipherSuite, tc.suite);
      EXPECT_EQ(c->State().extendedMasterSecret, id.Client == "iOS");
      EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
    }
  }
}

TEST(UConn, Tls13SuitesAndGroups) {
  struct Case {
    const char* suites;
    const char* groups;
    uint16_t suite;
    uint16_t group;
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256", "X25519", 0x1301, 0x001d},
      {"TLS_AES_256_GCM_SHA384", "X25519", 0x1302, 0x001d},
      {"TLS_CHACHA20_POLY1305_SHA256", "X25519", 0x1303, 0x001d},
      // P-256 is not in Chrome's first flight: a HelloRetryRequest asks for it.
      {"TLS_AES_128_GCM_SHA256", "P-256", 0x1301, 0x0017},
      {"TLS_AES_256_GCM_SHA384", "P-384", 0x1302, 0x0018},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.suites) + " " + tc.groups);
    auto [conn, fd] = testing::SocketPair();
    SslServer srv(fd, P().rsaLeaf, nullptr, [&](SSL_CTX* ctx) {
      SSL_CTX_set_ciphersuites(ctx, tc.suites);
      SSL_CTX_set1_groups_list(ctx, tc.groups);
    });
    auto c = UConn::UClient(conn, BaseConfig(), HelloChrome120());
    Error err = c->Handshake(runtime::Background());
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(c->State().cipherSuite, tc.suite);
    EXPECT_EQ(c->ServerSelectedGroup(), tc.group);
    EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
  }
}

// A server that asks for a client certificate gets an empty one.
TEST(UConn, CertificateRequestAnsweredEmpty) {
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "tls1.2" : "tls1.3");
    auto [conn, fd] = testing::SocketPair();
    SslServer srv(fd, P().leaf, nullptr, [&](SSL_CTX* ctx) {
      if (tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    });
    auto c = UConn::UClient(conn, BaseConfig(), HelloChrome120());
    Error err = c->Handshake(runtime::Background());
    ASSERT_FALSE(err) << err;
    EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
  }
}

// A client certificate (ECDSA and RSA keys) when the server insists on
// one: the server sees the certificate and accepts its CertificateVerify.
TEST(UConn, ClientCertificate) {
  Cert ecClient = MakeCert({.commonName = "client", .dnsName = ""}, &P().ca);
  Cert rsaClient = MakeCert({.commonName = "client", .dnsName = "", .keyType = "rsa"}, &P().ca);
  for (const Cert* cc : {&ecClient, &rsaClient}) {
    for (bool tls12 : {false, true}) {
      SCOPED_TRACE(std::string(cc == &ecClient ? "ec" : "rsa") + (tls12 ? " tls1.2" : " tls1.3"));
      auto [conn, fd] = testing::SocketPair();
      std::atomic<bool> sawCert{false};
      SslServer srv(
          fd, P().leaf, nullptr,
          [&](SSL_CTX* ctx) {
            if (tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               [](int, X509_STORE_CTX*) { return 1; });
          },
          [&](SSL* ssl) {
            X509* peer = SSL_get1_peer_certificate(ssl);
            sawCert = peer && X509_cmp(peer, cc->cert) == 0;
            X509_free(peer);
            char b[64];
            SSL_read(ssl, b, sizeof b);
            SSL_write(ssl, "hello", 5);
            SSL_shutdown(ssl);
          });
      Config cfg = BaseConfig();
      CertificateRequestInfo seen;
      cfg.getClientCertificate = [&](const CertificateRequestInfo& info) {
        seen = info;
        auto kp = tls::X509KeyPair(cc->certPem, cc->keyPem);
        if (!kp) return runtime::Result<std::shared_ptr<const tls::KeyPair>>(kp.error());
        return runtime::Result<std::shared_ptr<const tls::KeyPair>>(
            std::make_shared<const tls::KeyPair>(std::move(*kp)));
      };
      auto c = UConn::UClient(conn, cfg, HelloChrome120());
      Error err = c->Handshake(runtime::Background());
      ASSERT_FALSE(err) << err;
      EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
      srv.Join();
      EXPECT_TRUE(sawCert);
      EXPECT_FALSE(seen.signatureSchemes.empty());
      EXPECT_EQ(seen.version, tls12 ? 0x0303 : 0x0304);
    }
  }
}

// A server that does not know X25519MLKEM768 takes the preset's X25519 share.
TEST(UConn, HybridFallsBackToClassicalShare) {
  auto [conn, fd] = testing::SocketPair();
  SslServer srv(fd, P().leaf, nullptr, nullptr);
  auto c = UConn::UClient(conn, BaseConfig(), HelloChrome133());
  ASSERT_FALSE(c->BuildHandshakeState());
  ASSERT_EQ(c->KeyShareKeys().size(), 2u);
  EXPECT_EQ(c->KeyShareKeys()[0]->Group(), code::kGroupX25519MLKEM768);
  ASSERT_FALSE(c->Handshake(runtime::Background()));
  EXPECT_EQ(c->ServerSelectedGroup(), code::kGroupX25519);
  EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
}

// The hybrid share as a server would answer it: the client's secret equals
// the server's (ML-KEM secret || X25519 secret), and a share of the wrong
// size is refused.
TEST(KeyShare, HybridBothWays) {
  for (uint16_t group : {code::kGroupX25519MLKEM768, code::kGroupX25519Kyber768Draft00}) {
    auto k = KeyShareKey::Generate(group);
    ASSERT_TRUE(k);
    const Bytes& pub = (*k)->Public();
    ASSERT_EQ(pub.size(), 1216u);
    bool draft = group == code::kGroupX25519Kyber768Draft00;
    ByteView ek = draft ? ByteView(pub).subspan(32) : ByteView(pub).subspan(0, 1184);
    ByteView xpub = draft ? ByteView(pub).subspan(0, 32) : ByteView(pub).subspan(1184);
    // Server side: encapsulate to the ML-KEM key, X25519 with the client key.
    crypto::MlKem768::SharedSecret ss;
    crypto::MlKem768::Ciphertext ct;
    ASSERT_FALSE(crypto::MlKem768::Encaps(ek, ss, ct));
    EVP_PKEY* server = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    auto xss = EcdhAgree(server, code::kGroupX25519, xpub);
    ASSERT_TRUE(xss);
    Bytes spub(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(server, spub.data(), &n);
    EVP_PKEY_free(server);
    Bytes share, expect;
    if (draft) {
      share = spub;
      share.insert(share.end(), ct.begin(), ct.end());
      // Kyber draft: the key is derived from K and H(ct), so only the X25519
      // half is directly comparable; check the length and that it agrees
      // with itself.
    } else {
      share.assign(ct.begin(), ct.end());
      share.insert(share.end(), spub.begin(), spub.end());
      expect.assign(ss.begin(), ss.end());
      expect.insert(expect.end(), xss->begin(), xss->end());
    }
    auto got = (*k)->Agree(share);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 64u);
    if (!draft) {
      EXPECT_EQ(*got, expect);
    } else {
      EXPECT_EQ(Bytes(got->begin(), got->begin() + 32), *xss);
    }
    EXPECT_EQ((*k)->X25519Private().size(), 32u);
    share.pop_back();
    EXPECT_FALSE((*k)->Agree(share));
  }
}

TEST(UConn, CertificateErrorsAreTyped) {
  Cert expired =
      MakeCert({.commonName = "localhost", .notBeforeOffset = -7200, .notAfterOffset = -1800}, &P().ca);
  Cert wrongName = MakeCert({.commonName = "other", .dnsName = "other.example"}, &P().ca);
  Cert otherCa = MakeCert({.commonName = "Other Root", .dnsName = "", .isCa = true});
  Cert unknown = MakeCert({.commonName = "localhost"}, &otherCa);
  Cert selfSigned = MakeCert({.commonName = "localhost"});
  struct Case {
    const char* name;
    const Cert* leaf;
    CertificateReason reason;
  } cases[] = {
      {"expired", &expired, CertificateReason::Expired},
      {"wrong name", &wrongName, CertificateReason::HostnameMismatch},
      {"unknown issuer", &unknown, CertificateReason::UnknownAuthority},
      {"self-signed", &selfSigned, CertificateReason::SelfSigned},
  };
  for (const auto& tc : cases) {
    for (bool tls12 : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (tls12 ? " tls1.2" : ""));
      auto [conn, fd] = testing::SocketPair();
      SslServer srv(fd, *tc.leaf, nullptr, [&](SSL_CTX* ctx) {
        if (tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      });
      auto c = UConn::UClient(conn, BaseConfig(), HelloChrome120());
      Error err = c->Handshake(runtime::Background());
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.HasKind(runtime::ErrorKind::Certificate)) << err;
      const auto* d = runtime::As<CertificateError>(err);
      ASSERT_NE(d, nullptr) << err;
      EXPECT_EQ(d->reason, tc.reason) << err;
      // The failed connection refuses to carry data.
      EXPECT_TRUE(c->Write(runtime::AsBytes("x")).err);
      conn->Close();
    }
  }
  // The clock decides validity: the expired certificate passes 45 minutes
  // ago.
  auto [conn, fd] = testing::SocketPair();
  SslServer srv(fd, expired, nullptr, nullptr);
  Config cfg = BaseConfig();
  cfg.time = [] { return std::chrono::system_clock::now() - std::chrono::minutes(45); };
  auto c = UConn::UClient(conn, cfg, HelloChrome120());
  EXPECT_FALSE(c->Handshake(runtime::Background()));
  EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
}

// Keying material agrees with libssl's exporter, in TLS 1.3 and 1.2.
TEST(UConn, ExporterMatchesLibssl) {
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "tls1.2" : "tls1.3");
    auto [conn, fd] = testing::SocketPair();
    Bytes serverKm(32);
    SslServer srv(
        fd, P().leaf, nullptr,
        [&](SSL_CTX* ctx) {
          if (tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        },
        [&](SSL* ssl) {
          const uint8_t ctxBytes[] = {1, 2, 3};
          SSL_export_keying_material(ssl, serverKm.data(), 32, "EXPORTER-test", 13, ctxBytes, 3, 1);
          char b[16];
          SSL_read(ssl, b, sizeof b);
          SSL_shutdown(ssl);
        });
    auto c = UConn::UClient(conn, BaseConfig(), HelloChrome106());
    ASSERT_FALSE(c->Handshake(runtime::Background()));
    const uint8_t ctxBytes[] = {1, 2, 3};
    auto km = c->ExportKeyingMaterial("EXPORTER-test", ctxBytes, 32);
    ASSERT_TRUE(km) << km.error();
    c->Write(runtime::AsBytes("x"));
    srv.Join();
    EXPECT_EQ(*km, serverKm);
  }
}

// A ticket from the first connection resumes the second (PSK presets).
TEST(UConn, ResumesWithTicket) {
  for (auto id : {HelloChrome100PSK(), HelloChrome114PSK(), HelloChrome115PQPSK()}) {
    SCOPED_TRACE(id.Version);
    SSL_CTX* shared = nullptr;
    auto cache = NewLRUClientSessionCache();
    Config cfg = BaseConfig();
    cfg.clientSessionCache = cache;
    Bytes ticketKeys(80, 9);
    // Round 2 resumes after a HelloRetryRequest (the server wants P-256),
    // so the binder covers the retry transcript.
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      auto [conn, fd] = testing::SocketPair();
      SslServer srv(fd, P().leaf, nullptr, [&](SSL_CTX* ctx) {
        SSL_CTX_set_tlsext_ticket_keys(ctx, ticketKeys.data(), ticketKeys.size());
        SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const uint8_t*>("t"), 1);
        if (round == 2) SSL_CTX_set1_groups_list(ctx, "P-256");
      });
      auto c = UConn::UClient(conn, cfg, id);
      Error err = c->Handshake(runtime::Background());
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(c->State().didResume, round >= 1);
      if (round == 2) {
        EXPECT_EQ(c->ServerSelectedGroup(), code::kGroupP256);
      }
      EXPECT_EQ(c->State().peerCertificates.size(), 1u);
      EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
      if (round == 0) {
        ASSERT_NE(cache->Get("localhost"), nullptr);
      }
    }
    (void)shared;
  }
}

// TLS 1.2 tickets: the second connection offers the first one's ticket in
// session_ticket, the server echoes the session id and both take their keys
// from the stored master secret (with and without extended master secret).
TEST(UConn, ResumesTls12WithTicket) {
  for (auto id : {HelloChrome106(), Hello360Browser75()}) {
    SCOPED_TRACE(id.Client);
    auto cache = NewLRUClientSessionCache();
    Config cfg = BaseConfig();
    cfg.clientSessionCache = cache;
    Bytes ticketKeys(80, 7);
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      auto [conn, fd] = testing::SocketPair();
      SslServer srv(fd, P().leaf, nullptr, [&](SSL_CTX* ctx) {
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        SSL_CTX_set_tlsext_ticket_keys(ctx, ticketKeys.data(), ticketKeys.size());
        SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const uint8_t*>("t"), 1);
      });
      auto c = UConn::UClient(conn, cfg, id);
      Error err = c->Handshake(runtime::Background());
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(c->State().version, code::kVersion12);
      EXPECT_EQ(c->State().didResume, round >= 1);
      EXPECT_EQ(c->State().peerCertificates.size(), 1u);
      EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
      srv.Join();
    }
    // a server that does not take the ticket gets a full handshake
    auto [conn, fd] = testing::SocketPair();
    SslServer srv(fd, P().leaf, nullptr, [&](SSL_CTX* ctx) {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    });
    auto c = UConn::UClient(conn, cfg, id);
    ASSERT_FALSE(c->Handshake(runtime::Background()));
    EXPECT_FALSE(c->State().didResume);
    EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
  }
}

// The server updates its keys and asks the client to do the same.
TEST(UConn, KeyUpdate) {
  auto [conn, fd] = testing::SocketPair();
  std::string got;
  SslServer srv(fd, P().leaf, nullptr, nullptr, [&](SSL* ssl) {
    char b[64];
    int n = SSL_read(ssl, b, sizeof b);
    got.assign(b, size_t(std::max(n, 0)));
    SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
    SSL_write(ssl, "one", 3);
    n = SSL_read(ssl, b, sizeof b);
    got.append(b, size_t(std::max(n, 0)));
    SSL_write(ssl, "two", 3);
    SSL_shutdown(ssl);
  });
  auto c = UConn::UClient(conn, BaseConfig(), HelloFirefox120());
  ASSERT_FALSE(c->Handshake(runtime::Background()));
  c->Write(runtime::AsBytes("ping"));
  uint8_t b[3];
  ASSERT_FALSE(runtime::ReadFull(*c, b).err);
  c->Write(runtime::AsBytes("pong"));
  EXPECT_EQ(testing::ReadAll(*c), "two");
  srv.Join();
  EXPECT_EQ(got, "pingpong");
}

// A flow that leaves the session part way takes what the session holds:
// the decrypted rest of a record, then the raw bytes that followed the last
// record (whatever part of them the record layer had already received).
TEST(UConn, TakeHeldHandsOverPlaintextThenRawBytes) {
  auto [conn, fd] = testing::SocketPair();
  SslServer srv(fd, P().leaf, nullptr, nullptr, [&](SSL* ssl) {
    char b[8];
    SSL_read(ssl, b, sizeof b);
    SSL_write(ssl, "hello", 5);
    ASSERT_EQ(::write(SSL_get_fd(ssl), "RAW", 3), 3);
    ::shutdown(SSL_get_fd(ssl), SHUT_WR);
  });
  auto c = UConn::UClient(conn, BaseConfig(), HelloChrome133());
  ASSERT_FALSE(c->Handshake(runtime::Background()));
  c->Write(runtime::AsBytes("go"));
  uint8_t b[2];
  ASSERT_FALSE(runtime::ReadFull(*c, b).err);
  auto held = c->TakeHeld();
  EXPECT_EQ(std::string(held.plaintext.begin(), held.plaintext.end()), "llo");
  std::string raw(held.raw.begin(), held.raw.end());
  raw += testing::ReadAll(*c->NetConn());
  EXPECT_EQ(raw, "RAW");
  srv.Join();
}

// Hooks: the hello can be edited and re-marshalled, the session id set by a
// generator over the final bytes, and the X25519 private key read before
// anything is sent.
TEST(UConn, HelloHooks) {
  auto [conn, fd] = testing::SocketPair();
  SslServer srv(fd, P().leaf, nullptr, nullptr);
  Config cfg = BaseConfig();
  Bytes seen;
  cfg.sessionIdGenerator = [&](ByteView hello, std::span<uint8_t> sid) {
    seen.assign(hello.begin(), hello.end());
    for (size_t i = 0; i < sid.size(); i++) sid[i] = uint8_t(i);
    return Error{};
  };
  auto c = UConn::UClient(conn, cfg, HelloChrome133());
  ASSERT_FALSE(c->BuildHandshakeState());
  // Remove the hybrid group from groups and shares, as an edit would.
  for (auto& e : c->Hello().extensions) {
    std::erase(e.values, code::kGroupX25519MLKEM768);
    std::erase_if(e.shares, [](auto& s) { return s.group == code::kGroupX25519MLKEM768; });
  }
  ASSERT_FALSE(c->BuildHandshakeState());
  ASSERT_EQ(c->KeyShareKeys().size(), 1u);
  EXPECT_EQ(c->KeyShareKeys()[0]->X25519Private().size(), 32u);
  ParsedHello ph;
  ASSERT_TRUE(ParseClientHello(c->Hello().raw, ph));
  ASSERT_FALSE(c->Handshake(runtime::Background()));
  EXPECT_EQ(seen.size(), c->Hello().raw.size());
  for (size_t i = 0; i < 32; i++) EXPECT_EQ(c->Hello().raw[39 + i], i);
  EXPECT_EQ(c->Hello().sessionId[5], 5);
  EXPECT_NE(Exchange(*c).find("hello"), std::string::npos);
}

// Truncated and malformed server flights end in an error, never a crash.
TEST(UConn, MalformedServerFlight) {
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"not tls", {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'}},
      {"short header", {22, 3, 3}},
      {"oversized record", {22, 3, 3, 0xff, 0xff}},
      {"truncated body", {22, 3, 3, 0, 10, 2, 0, 0}},
      {"hello with a huge length", {22, 3, 3, 0, 4, 2, 0xff, 0xff, 0xff}},
      {"short server hello", {22, 3, 3, 0, 6, 2, 0, 0, 2, 3, 3}},
      {"alert", {21, 3, 3, 0, 2, 2, 40}},
  };
  for (auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto [conn, fd] = testing::SocketPair();
    std::thread peer([fd = fd, b = bytes] {
      uint8_t buf[4096];
      ::read(fd, buf, sizeof buf);
      if (!b.empty()) ::write(fd, b.data(), b.size());
      ::shutdown(fd, SHUT_WR);
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
    auto c = UConn::UClient(conn, BaseConfig(), HelloChrome120());
    EXPECT_TRUE(c->Handshake(runtime::Background()));
    conn->Close();
    peer.join();
  }
}

// Reads and writes run at the same time on one connection (an echo
// server), and Close from a third thread wakes a blocked Read.
TEST(UConn, ConcurrentReadWriteAndClose) {
  auto [conn, fd] = testing::SocketPair();
  SslServer srv(fd, P().leaf, nullptr, nullptr, [](SSL* ssl) {
    char b[4096];
    for (;;) {
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0 || SSL_write(ssl, b, n) <= 0) break;
    }
  });
  auto c = UConn::UClient(conn, BaseConfig(), HelloChrome120());
  ASSERT_FALSE(c->Handshake(runtime::Background()));
  constexpr size_t kTotal = 1 << 20;
  std::thread writer([&] {
    Bytes chunk(3000, 'z');
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      if (c->Write(ByteView(chunk).subspan(0, std::min(chunk.size(), kTotal - sent))).err) return;
    }
  });
  size_t got = 0;
  uint8_t buf[8192];
  while (got < kTotal) {
    auto r = c->Read(buf);
    ASSERT_FALSE(r.err) << r.err;
    got += r.n;
  }
  writer.join();
  EXPECT_EQ(got, kTotal);
  // Closed once the read below has blocked.
  const std::atomic<pid_t> reader{net::nettest::ThreadId()};
  std::thread closer([&] {
    EXPECT_TRUE(net::nettest::Blocked(reader, "the read"));
    c->Close();
  });
  EXPECT_TRUE(c->Read(buf).err);
  closer.join();
}

// QUIC mode: the handshake bytes go out per encryption level with the
// secrets reported as they are made. The test turns them back into TLS
// records with those secrets so that a libssl server can answer: if the
// levels, secrets or bytes were wrong, its handshake would fail.
TEST(ClientHandshake, QuicModeDrivenByBytes) {
  auto [conn, fd] = testing::SocketPair();
  SslServer srv(fd, P().leaf, nullptr, nullptr, [](SSL* ssl) { SSL_shutdown(ssl); });
  std::map<std::pair<Level, bool>, std::unique_ptr<RecordCipher>> ciphers;
  std::mutex mu;
  std::vector<std::pair<Level, bool>> reported;
  Config cfg = BaseConfig();
  cfg.onSecret = [&](Level l, bool write, const CipherSuite& suite, ByteView secret) {
    std::lock_guard lk(mu);
    auto k = DeriveTrafficKeys(suite.hash, suite.aead, secret);
    ciphers[{l, write}] = RecordCipher::New13(suite.aead, k.key, k.iv);
    reported.emplace_back(l, write);
  };
  QuicTransport q;
  q.writeHandshake = [&, c = conn](Level l, ByteView data) -> Error {
    Bytes rec;
    if (l == Level::Initial) {
      rec = {kHandshake, 3, 1, uint8_t(data.size() >> 8), uint8_t(data.size())};
      rec.insert(rec.end(), data.begin(), data.end());
    } else {
      std::lock_guard lk(mu);
      ciphers[{l, true}]->Seal(kHandshake, data, rec);
    }
    return c->Write(rec).err;
  };
  cfg.quic = q;
  // The state machine is driven by hand: each record from the server is
  // opened with the secret of the level the handshake reads and its bytes
  // handed over, as a QUIC connection hands over CRYPTO frames.
  ClientHandshake hs(cfg, HelloChrome120(), nullptr, "");
  ASSERT_FALSE(hs.BuildHandshakeState());
  EXPECT_TRUE(hs.Hello().sessionId.empty());
  ASSERT_FALSE(hs.Start());
  while (!hs.Done()) {
    uint8_t h[5];
    auto r = runtime::ReadFull(*conn, h);
    ASSERT_FALSE(r.err) << r.err;
    Bytes body(size_t(h[3]) << 8 | h[4]);
    r = runtime::ReadFull(*conn, body);
    ASSERT_FALSE(r.err) << r.err;
    if (h[0] == kChangeCipherSpec) continue;
    Level l = hs.ReadLevel();
    if (l == Level::Initial) {
      ASSERT_FALSE(hs.AddQuicData(body));
      continue;
    }
    uint8_t type;
    std::span<uint8_t> plain;
    {
      std::lock_guard lk(mu);
      auto& rc = ciphers[std::make_pair(l, false)];
      ASSERT_TRUE(rc && rc->Open(ByteView(h, 5), body, type, plain));
    }
    if (type != kHandshake) continue;
    Error err = hs.AddQuicData(plain);
    ASSERT_FALSE(err) << err;
  }
  srv.Join();
  EXPECT_TRUE(srv.handshakeOk);
  EXPECT_EQ(hs.State().version, 0x0304);
  std::vector<std::pair<Level, bool>> want = {{Level::Handshake, false},
                                              {Level::Handshake, true},
                                              {Level::Application, false},
                                              {Level::Application, true}};
  EXPECT_EQ(reported, want);
  EXPECT_EQ(hs.ReadLevel(), Level::Application);
  // A Conn cannot run QUIC mode.
  auto u = UConn::UClient(conn, cfg, HelloChrome120());
  EXPECT_TRUE(u->Handshake(runtime::Background()));
}

// Cancelling the context aborts a handshake stuck on a silent server.
TEST(UConn, HandshakeCancel) {
  auto [conn, fd] = testing::SocketPair();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(100));
  auto c = UConn::UClient(conn, BaseConfig(), HelloChrome120());
  Error err = c->Handshake(ctx);
  EXPECT_TRUE(runtime::Is(err, runtime::ErrContextDeadlineExceeded)) << err;
  cancel();
  ::close(fd);
}

}  // namespace
}  // namespace zantor::platform::utls
