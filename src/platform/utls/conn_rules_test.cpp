// The client's refusals: set-ups that would authenticate nothing, and
// servers (or on-path attackers rewriting records) that break the message
// rules of TLS 1.2 and 1.3.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/utls/conn.h"
#include "platform/utls/test_support.h"
#include "runtime/io.h"

namespace zantor::platform::utls {
namespace {

using testing::Cert;
using testing::MakeCert;
using testing::SslServer;

struct Pki {
  Cert ca = MakeCert({.commonName = "Rules Root", .dnsName = "", .isCa = true});
  Cert leaf = MakeCert({.commonName = "localhost"}, &ca);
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

// The alert the server received from the client (-1: none).
struct AlertSeen {
  std::atomic<int> desc{-1};
  void Watch(SSL_CTX* ctx) {
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_info_callback(ctx, [](const SSL* ssl, int where, int ret) {
      if (where & SSL_CB_READ_ALERT) {
        auto* self = static_cast<AlertSeen*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if ((ret >> 8) == 2) self->desc = ret & 0xff;
      }
    });
  }
};

// Sits between the client and a libssl server and passes the server's
// records through rewrite, which returns what to send on instead (records
// may be dropped, changed or added). The client's bytes pass unchanged.
class Relay {
 public:
  using Rewrite = std::function<std::vector<Bytes>(Bytes record)>;
  // Returns the client's end; the server gets serverFd's peer.
  Relay(int clientFd, int serverFd, Rewrite rewrite) : client_(clientFd), server_(serverFd) {
    up_ = std::thread([this] {
      uint8_t b[16384];
      for (;;) {
        ssize_t n = ::read(client_, b, sizeof b);
        if (n <= 0 || !WriteAll(server_, b, size_t(n))) break;
      }
      ::shutdown(server_, SHUT_WR);
    });
    down_ = std::thread([this, rewrite = std::move(rewrite)] {
      for (;;) {
        Bytes rec(5);
        if (!ReadFull(server_, rec.data(), 5)) break;
        size_t len = size_t(rec[3]) << 8 | rec[4];
        rec.resize(5 + len);
        if (!ReadFull(server_, rec.data() + 5, len)) break;
        bool ok = true;
        for (const Bytes& out : rewrite(std::move(rec))) ok = ok && WriteAll(client_, out.data(), out.size());
        if (!ok) break;
      }
      ::shutdown(client_, SHUT_WR);
    });
  }
  ~Relay() {
    up_.join();
    down_.join();
    ::close(client_);
    ::close(server_);
  }

 private:
  static bool ReadFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  static bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  int client_, server_;
  std::thread up_, down_;
};

// A client conn, a relay and the fd for a libssl server, wired together.
struct Relayed {
  std::shared_ptr<testing::FdConn> conn;
  int serverFd;
  std::unique_ptr<Relay> relay;
};
Relayed WithRelay(Relay::Rewrite rewrite) {
  auto [conn, relayClient] = testing::SocketPair();
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  Relayed r{conn, sv[1], nullptr};
  r.relay = std::make_unique<Relay>(relayClient, sv[0], std::move(rewrite));
  return r;
}

const Bytes kCcs = {20, 3, 3, 0, 1, 1};

// Closes the client's end when a test leaves, also on a failed assertion,
// so that the server thread ends and can be joined. Declared after the
// server, so that it runs first.
struct CloseOnExit {
  std::shared_ptr<net::Conn> conn;
  ~CloseOnExit() { conn->Close(); }
};

// Verification on and no name: nothing is sent at all.
TEST(UConnRules, EmptyServerNameRefusedBeforeSending) {
  {
    auto [conn, fd] = testing::SocketPair();
    Config cfg = BaseConfig();
    cfg.serverName = "";
    auto c = UConn::UClient(conn, cfg, HelloChrome133());
    Error err = c->Handshake(runtime::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "tls: either a server name or skipping verification must be configured");
    conn->Close();
    uint8_t b[1];
    EXPECT_EQ(::read(fd, b, 1), 0);
    ::close(fd);
  }
  // QUIC mode: the state machine alone.
  Config cfg = BaseConfig();
  cfg.serverName = "";
  bool wrote = false;
  cfg.quic = QuicTransport{[&](Level, ByteView) {
    wrote = true;
    return Error{};
  }};
  ClientHandshake hs(cfg, HelloChrome133(), nullptr, "");
  Error err = hs.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tls: either a server name or skipping verification must be configured");
  EXPECT_FALSE(wrote);
}

// A certificate naming the host only in its subject's common name does not
// vouch for the host.
TEST(UConnRules, CommonNameOnlyCertificateRefused) {
  Cert cnOnly = MakeCert({.commonName = "localhost", .dnsName = ""}, &P().ca);
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12);
    auto [conn, fd] = testing::SocketPair();
    AlertSeen alert;
    SslServer srv(fd, cnOnly, nullptr, [&](SSL_CTX* ctx) {
      alert.Watch(ctx);
      if (tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    });
    CloseOnExit closer{conn};
    auto c = UConn::UClient(conn, BaseConfig(), HelloChrome120());
    Error err = c->Handshake(runtime::Background());
    ASSERT_TRUE(err);
    const auto* d = runtime::As<CertificateError>(err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(d->reason, CertificateReason::HostnameMismatch);
    conn->Close();
    srv.Join();
    EXPECT_FALSE(srv.handshakeOk);
    EXPECT_EQ(alert.desc, SSL_AD_BAD_CERTIFICATE);
  }
}

// The server's ALPN choice must be one the client offered, in TLS 1.2 as in
// TLS 1.3.
TEST(UConnRules, UnofferedAlpnRefused) {
  for (bool tls12 : {true, false}) {
    SCOPED_TRACE(tls12);
    auto [conn, fd] = testing::SocketPair();
    AlertSeen alert;
    SslServer srv(fd, P().leaf, nullptr, [&](SSL_CTX* ctx) {
      alert.Watch(ctx);
      if (tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_alpn_select_cb(
          ctx,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned, void*) {
            static const unsigned char kEvil[] = {'e', 'v', 'i', 'l'};
            *out = kEvil;
            *outlen = 4;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    });
    CloseOnExit closer{conn};
    Config cfg = BaseConfig();
    cfg.nextProtos = {"http/1.1"};
    auto c = UConn::UClient(conn, cfg, HelloChrome120());
    Error err = c->Handshake(runtime::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "tls: server selected unadvertised ALPN protocol");
    conn->Close();
    srv.Join();
    EXPECT_EQ(alert.desc, SSL_AD_ILLEGAL_PARAMETER);
  }
}

// Extensions in ServerHello, HelloRetryRequest and EncryptedExtensions: one
// the client never offered is unsupported_extension, one it offered for
// another message (compress_certificate belongs to the ClientHello) is
// illegal_parameter. libssl answers only extensions it saw, so the client
// offers 0x3333 and the bytes on the wire say 0x3334.
TEST(UConnRules, MisplacedAndUnsolicitedExtensionsRefused) {
  struct Case {
    const char* name;
    unsigned context;
    uint16_t type;
    int alert;
    const char* text;
  } cases[] = {
      {"ServerHello unsolicited", SSL_EXT_TLS1_3_SERVER_HELLO, 0x3334, SSL_AD_UNSUPPORTED_EXTENSION,
       "tls: server sent an unsolicited extension"},
      {"ServerHello misplaced", SSL_EXT_TLS1_3_SERVER_HELLO, 27, SSL_AD_ILLEGAL_PARAMETER,
       "tls: server sent an invalid extension in its ServerHello"},
      {"HelloRetryRequest unsolicited", SSL_EXT_TLS1_3_HELLO_RETRY_REQUEST, 0x3334,
       SSL_AD_UNSUPPORTED_EXTENSION, "tls: server sent an unsolicited extension"},
      {"HelloRetryRequest misplaced", SSL_EXT_TLS1_3_HELLO_RETRY_REQUEST, 27, SSL_AD_ILLEGAL_PARAMETER,
       "tls: server sent an invalid extension in its HelloRetryRequest"},
      {"EncryptedExtensions unsolicited", SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS, 0x3334,
       SSL_AD_UNSUPPORTED_EXTENSION, "tls: server sent an unsolicited extension"},
      {"EncryptedExtensions misplaced", SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS, 27, SSL_AD_ILLEGAL_PARAMETER,
       "tls: server sent an invalid extension in its EncryptedExtensions"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [conn, fd] = testing::SocketPair();
    AlertSeen alert;
    SslServer srv(fd, P().leaf, nullptr, [&](SSL_CTX* ctx) {
      alert.Watch(ctx);
      // The preset's only share is X25519: P-256 needs a retry request.
      if (tc.context == SSL_EXT_TLS1_3_HELLO_RETRY_REQUEST) SSL_CTX_set1_groups_list(ctx, "P-256");
      SSL_CTX_add_custom_ext(
          ctx, tc.type, SSL_EXT_CLIENT_HELLO | tc.context,
          [](SSL*, unsigned, unsigned, const unsigned char** out, size_t* outlen, X509*, size_t, int*,
             void*) {
            *out = nullptr;
            *outlen = 0;
            return 1;
          },
          nullptr, nullptr,
          [](SSL*, unsigned, unsigned, const unsigned char*, size_t, X509*, size_t, int*, void*) {
            return 1;
          },
          nullptr);
    });
    CloseOnExit closer{conn};
    auto c = UConn::UClient(conn, BaseConfig(), HelloChrome120());
    ASSERT_FALSE(c->BuildHandshakeState());
    auto& exts = c->Hello().extensions;
    exts.insert(exts.begin() + 1, Extension::Raw(0x3333));
    ASSERT_FALSE(c->BuildHandshakeState());
    Bytes& raw = c->Hello().raw;
    const uint8_t pat[] = {0x33, 0x33, 0, 0};
    auto it = std::search(raw.begin(), raw.end(), std::begin(pat), std::end(pat));
    ASSERT_NE(it, raw.end());
    it[1] = 0x34;
    Error err = c->Handshake(runtime::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.text);
    conn->Close();
    srv.Join();
    EXPECT_EQ(alert.desc, tc.alert);
  }
}

// ChangeCipherSpec: in TLS 1.2 only right before the server's Finished; in
// TLS 1.3 one during the handshake and none after it.
TEST(UConnRules, ExtraChangeCipherSpecRefused) {
  struct Case {
    const char* name;
    bool tls12;
    // Rewrites the n-th server record.
    std::function<std::vector<Bytes>(size_t, Bytes)> rewrite;
  } cases[] = {
      {"1.2 before ServerHello", true,
       [](size_t n, Bytes r) {
         return n == 0 ? std::vector<Bytes>{kCcs, r} : std::vector<Bytes>{r};
       }},
      {"1.2 after ServerHello", true,
       [](size_t n, Bytes r) {
         return n == 0 ? std::vector<Bytes>{r, kCcs} : std::vector<Bytes>{r};
       }},
      {"1.3 twice", false,
       [](size_t, Bytes r) {
         return r[0] == 20 ? std::vector<Bytes>{r, r} : std::vector<Bytes>{r};
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t n = 0;
    auto rl = WithRelay([&](Bytes r) { return tc.rewrite(n++, std::move(r)); });
    SslServer srv(rl.serverFd, P().leaf, nullptr, [&](SSL_CTX* ctx) {
      if (tc.tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    });
    CloseOnExit closer{rl.conn};
    auto c = UConn::UClient(rl.conn, BaseConfig(), HelloChrome120());
    Error err = c->Handshake(runtime::Background());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("unexpected"), std::string::npos) << err;
    rl.conn->Close();
    srv.Join();
    EXPECT_FALSE(srv.handshakeOk);
  }

  // After a TLS 1.3 handshake a ChangeCipherSpec ends the connection.
  std::atomic<bool> inject{false};
  auto rl = WithRelay([&](Bytes r) {
    if (inject.exchange(false)) return std::vector<Bytes>{kCcs, r};
    return std::vector<Bytes>{r};
  });
  SslServer srv(rl.serverFd, P().leaf, nullptr, [](SSL_CTX* ctx) { SSL_CTX_set_num_tickets(ctx, 0); });
  CloseOnExit closer{rl.conn};
  auto c = UConn::UClient(rl.conn, BaseConfig(), HelloChrome120());
  ASSERT_FALSE(c->Handshake(runtime::Background()));
  inject = true;
  ASSERT_FALSE(c->Write(runtime::AsBytes(std::string_view("GET / HTTP/1.1\r\n\r\n"))).err);
  uint8_t b[64];
  auto r = c->Read(b);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "tls: unexpected ChangeCipherSpec message");
  rl.conn->Close();
}

// A server's Certificate carries an empty request context. The relay reads
// the server's handshake secret from the client's key log, opens the
// server's encrypted flight, gives the Certificate a one-byte context and
// seals it again.
TEST(UConnRules, ServerCertificateContextMustBeEmpty) {
  std::mutex mu;
  std::condition_variable cv;
  Bytes secret;
  std::unique_ptr<RecordCipher> opener, sealer;
  auto rl = WithRelay([&](Bytes r) {
    if (r[0] != kApplicationData) return std::vector<Bytes>{r};
    if (!opener) {
      std::unique_lock lk(mu);
      // Only a client that failed early never logs it.
      if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return !secret.empty(); }))
        return std::vector<Bytes>{r};
      auto k = DeriveTrafficKeys(Hash::Sha256, Aead::Aes128Gcm, secret);
      opener = RecordCipher::New13(Aead::Aes128Gcm, k.key, k.iv);
      sealer = RecordCipher::New13(Aead::Aes128Gcm, k.key, k.iv);
    }
    uint8_t type = 0;
    std::span<uint8_t> plain;
    if (!opener->Open(ByteView(r.data(), 5), std::span<uint8_t>(r.data() + 5, r.size() - 5), type, plain))
      return std::vector<Bytes>{};
    Bytes in(plain.begin(), plain.end()), out;
    // Handshake messages within the record; the Certificate gets context {0}.
    for (size_t i = 0; i + 4 <= in.size();) {
      size_t len = size_t(in[i + 1]) << 16 | size_t(in[i + 2]) << 8 | in[i + 3];
      if (in[i] == 11) {
        size_t n = len + 1;
        out.insert(out.end(), {11, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 1, 0});
        out.insert(out.end(), in.begin() + long(i + 5), in.begin() + long(i + 4 + len));
      } else {
        out.insert(out.end(), in.begin() + long(i), in.begin() + long(i + 4 + len));
      }
      i += 4 + len;
    }
    Bytes rec;
    sealer->Seal(type, out, rec);
    return std::vector<Bytes>{rec};
  });
  AlertSeen alert;
  SslServer srv(rl.serverFd, P().leaf, nullptr, [&](SSL_CTX* ctx) {
    alert.Watch(ctx);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  });
  CloseOnExit closer{rl.conn};
  Config cfg = BaseConfig();
  cfg.keyLogWriter = [&](std::string_view label, ByteView, ByteView s) {
    if (label != "SERVER_HANDSHAKE_TRAFFIC_SECRET") return;
    std::lock_guard lk(mu);
    secret.assign(s.begin(), s.end());
    cv.notify_all();
  };
  auto c = UConn::UClient(rl.conn, cfg, HelloChrome120());
  Error err = c->Handshake(runtime::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tls: server sent a non-empty certificate request context");
  rl.conn->Close();
  srv.Join();
  EXPECT_EQ(alert.desc, SSL_AD_ILLEGAL_PARAMETER);
}

// TLS 1.3 names the curve with the ECDSA scheme; TLS 1.2 does not.
TEST(UConnRules, EcdsaSchemeMustFitTheCurve) {
  auto key = [](const char* curve) { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve); };
  EVP_PKEY* p256 = key("P-256");
  EVP_PKEY* p384 = key("P-384");
  EVP_PKEY* p521 = key("P-521");
  EVP_PKEY* brainpool = key("brainpoolP256r1");
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  struct Case {
    uint16_t scheme;
    EVP_PKEY* key;
    bool fits;
  } cases[] = {
      {0x0403, p256, true},  {0x0503, p384, true},     {0x0603, p521, true}, {0x0403, p384, false},
      {0x0503, p256, false}, {0x0603, p384, false},    {0x0403, ed, false},  {0x0403, brainpool, false},
      {0x0804, p256, false}, {0x0403, nullptr, false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(EcdsaSchemeFitsCurve(tc.scheme, tc.key), tc.fits) << std::hex << tc.scheme;
  for (EVP_PKEY* k : {p256, p384, p521, brainpool, ed}) EVP_PKEY_free(k);
}

// A ticket does not outlive the chain it was issued with: past the leaf's
// expiry, or under a verifier that never accepted the chain, the client
// drops the ticket and makes a full handshake, which then fails.
TEST(UConnRules, CachedChainCheckedOnResumption) {
  Cert shortLived = MakeCert({.commonName = "localhost", .notAfterOffset = 3600}, &P().ca);
  Cert otherCa = MakeCert({.commonName = "Other Root", .dnsName = "", .isCa = true});
  auto otherVerifier = CertPoolVerifier::FromPem(otherCa.certPem);
  struct Case {
    const char* name;
    std::chrono::hours later;
    bool otherVerifier;
    CertificateReason want;
  } cases[] = {
      {"expired", std::chrono::hours(2), false, CertificateReason::Expired},
      {"other verifier", std::chrono::hours(0), true, CertificateReason::UnknownAuthority},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cache = NewLRUClientSessionCache();
    Bytes ticketKeys(80, 5);
    auto start = std::chrono::system_clock::now();
    for (int round = 0; round < 2; round++) {
      auto [conn, fd] = testing::SocketPair();
      SslServer srv(fd, shortLived, nullptr, [&](SSL_CTX* ctx) {
        SSL_CTX_set_tlsext_ticket_keys(ctx, ticketKeys.data(), ticketKeys.size());
        SSL_CTX_set_timeout(ctx, 24 * 3600);
      });
      CloseOnExit closer{conn};
      Config cfg = BaseConfig();
      cfg.clientSessionCache = cache;
      if (round == 1) {
        cfg.time = [&] { return start + tc.later; };
        if (tc.otherVerifier) cfg.verifier = otherVerifier;
      }
      auto c = UConn::UClient(conn, cfg, HelloChrome100PSK());
      Error err = c->Handshake(runtime::Background());
      if (round == 0) {
        ASSERT_FALSE(err) << err;
        // Read the reply, and with it the server's tickets.
        ASSERT_FALSE(c->Write(runtime::AsBytes(std::string_view("GET / HTTP/1.1\r\n\r\n"))).err);
        testing::ReadAll(*c);
        ASSERT_NE(cache->Get("localhost"), nullptr);
        continue;
      }
      ASSERT_TRUE(err);
      const auto* d = runtime::As<CertificateError>(err);
      ASSERT_NE(d, nullptr) << err;
      EXPECT_EQ(d->reason, tc.want) << err;
      EXPECT_EQ(cache->Get("localhost"), nullptr);
      conn->Close();
    }
  }
}

// Key updates without data between them end the connection after a while.
TEST(UConnRules, KeyUpdateFloodEndsTheConnection) {
  auto [conn, fd] = testing::SocketPair();
  SslServer srv(
      fd, P().leaf, nullptr, [](SSL_CTX* ctx) { SSL_CTX_set_num_tickets(ctx, 0); },
      [](SSL* ssl) {
        char b[64];
        SSL_read(ssl, b, sizeof b);
        for (int i = 0; i < 1000; i++) {
          if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) break;
        }
        SSL_write(ssl, "late", 4);
        SSL_shutdown(ssl);
      });
  CloseOnExit closer{conn};
  auto c = UConn::UClient(conn, BaseConfig(), HelloFirefox120());
  ASSERT_FALSE(c->Handshake(runtime::Background()));
  ASSERT_FALSE(c->Write(runtime::AsBytes(std::string_view("ping"))).err);
  uint8_t b[8];
  auto r = c->Read(b);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "tls: too many post-handshake messages");
  conn->Close();
}

// A record that breaks the framing is answered with decode_error; a failed
// read of the connection is not a record at all, and gets no alert whatever
// its text says.
TEST(UConnRules, DecodeErrorOnlyForMalformedRecords) {
  auto rl = WithRelay([](Bytes r) {
    r[1] = 4;  // no TLS version has this major number
    return std::vector<Bytes>{r};
  });
  AlertSeen alert;
  SslServer srv(rl.serverFd, P().leaf, nullptr, [&](SSL_CTX* ctx) { alert.Watch(ctx); });
  CloseOnExit closer{rl.conn};
  auto c = UConn::UClient(rl.conn, BaseConfig(), HelloChrome120());
  Error err = c->Handshake(runtime::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(runtime::Is(err, RecordLayer::ErrMalformedRecord())) << err;
  rl.conn->Close();
  srv.Join();
  EXPECT_EQ(alert.desc, SSL_AD_DECODE_ERROR);

  struct failingConn final : net::Conn {
    std::vector<Bytes> writes;
    runtime::IoResult Read(std::span<uint8_t>) override { return {0, Error::New("tls: from a layer below")}; }
    runtime::IoResult Write(std::span<const uint8_t> p) override {
      writes.emplace_back(p.begin(), p.end());
      return {p.size(), {}};
    }
    Error Close() override { return {}; }
    net::Addr LocalAddr() const override { return {}; }
    net::Addr RemoteAddr() const override { return {}; }
    Error SetReadDeadline(runtime::TimePoint) override { return {}; }
    Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  };
  auto fc = std::make_shared<failingConn>();
  auto c2 = UConn::UClient(fc, BaseConfig(), HelloChrome120());
  Error err2 = c2->Handshake(runtime::Background());
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.Text().find("tls: from a layer below"), std::string::npos) << err2;
  ASSERT_FALSE(fc->writes.empty());
  for (const Bytes& w : fc->writes) EXPECT_NE(w[0], kAlert) << "an alert for a failed read";
}

// A TLS 1.2 AEAD record may carry at most 2^14 bytes of plaintext, even
// where its length would allow the cipher's overhead on top.
TEST(UConnRules, OversizedPlaintextRecordRefused) {
  Bytes key(16, 1), iv(4, 2);
  auto seal = RecordCipher::New12(Aead::Aes128Gcm, key, iv);
  Bytes rec;
  ASSERT_TRUE(seal->Seal(kApplicationData, Bytes(kMaxPlaintext + 1, 'x'), rec));
  RecordLayer layer;
  layer.SetReadCipher(RecordCipher::New12(Aead::Aes128Gcm, key, iv));
  // The record arrives in two pieces: nothing comes out of the first.
  RecordLayer::Record out;
  layer.Push(ByteView(rec).subspan(0, 100));
  auto got = layer.Next(out);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(layer.Missing(), rec.size() - 100);
  layer.Push(ByteView(rec).subspan(100));
  got = layer.Next(out);
  ASSERT_FALSE(got);
  EXPECT_TRUE(runtime::Is(got.error(), RecordLayer::ErrRecordOverflow()));
  EXPECT_EQ(AlertOf(got.error()), 22);
}

}  // namespace
}  // namespace zantor::platform::utls
