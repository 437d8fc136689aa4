#include "component/tls/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <random>

#include "component/ca/ca.h"
#include "log/log.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/http/prior_knowledge.h"
#include "platform/utls/key_share.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace zantor::component::tls {

namespace utls = platform::utls;
namespace stdtls = platform::tls;
namespace http = platform::http;
namespace code = platform::utls::code;

namespace {

constexpr int kMaxAttempts = 4;
constexpr size_t kSessionIdOffset = utls::ClientHello::kSessionIdOffset;
// The fallback request waits at most this long for its response header; a
// relayed site answers far sooner, and the task must not hold the
// connection for ever when it does not.
constexpr auto kFallbackResponseWait = std::chrono::seconds(30);

struct Verifier {
  UConn* conn = nullptr;  // the attempt's connection, which owns this verifier
  std::string serverName;
  std::array<uint8_t, 32> authKey{};
  bool verified = false;

  Error Check(const utls::ConnectionState& s) {
    log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}",
                 conn ? conn->LocalAddr().String() : "", s.serverSelectedGroup == code::kGroupX25519MLKEM768);
    if (s.peerCertificates.empty()) return Error::New("tls: server presented no certificate");
    std::vector<stdtls::Certificate> chain;
    for (const auto& der : s.peerCertificates) {
      auto c = stdtls::Certificate::ParseDER(der);
      if (!c) return c.error();
      chain.push_back(*c);
    }
    if (ProvesKey(chain.front())) {
      verified = true;
      return {};
    }
    // No proof: the server is the real site (or poses as it), so its chain
    // must hold up against the engine's trust pool, as every other
    // certificate the engine checks does.
    stdtls::VerifyOptions opts;
    opts.roots = ca::GetCertPool();
    opts.intermediates.assign(chain.begin() + 1, chain.end());
    opts.dnsName = serverName;
    opts.currentTime = ca::EngineClock();
    return stdtls::Verify(chain.front(), opts);
  }

  // The leaf has an Ed25519 key and its signature field is
  // HMAC-SHA512(authKey, public key).
  bool ProvesKey(const stdtls::Certificate& leaf) const {
    EVP_PKEY* pub = X509_get0_pubkey(leaf.Raw());
    if (!pub || EVP_PKEY_id(pub) != EVP_PKEY_ED25519) return false;
    uint8_t raw[32];
    size_t rawLen = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(pub, raw, &rawLen) != 1 || rawLen != sizeof raw) return false;
    auto mac = platform::crypto::Hmac(platform::crypto::Hash::Sha512, authKey, std::span<const uint8_t>(raw, rawLen));
    if (mac.size() != 64) return false;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf.Raw());
    if (!sig || ASN1_STRING_length(sig) != 64) return false;
    return CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac.data(), 64) == 0;
  }
};

Error seal(const std::array<uint8_t, 32>& key, std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
           std::span<const uint8_t> ad, std::span<uint8_t> out /* plain.size() + 16 */) {
  auto aead = platform::crypto::Aead::New(platform::crypto::AeadKind::Aes256Gcm, key);
  if (!aead || aead->Seal(out, nonce, plain, ad)) return Error::New("REALITY: AES-GCM seal failed");
  return {};
}

std::string_view aeadName(uint16_t suite) {
  const utls::CipherSuite* cs = utls::FindSuite(suite);
  if (!cs) return "none";
  switch (cs->aead) {
    case utls::Aead::Aes128Gcm:
      return "AES-128-GCM";
    case utls::Aead::Aes256Gcm:
      return "AES-256-GCM";
    case utls::Aead::ChaCha20Poly1305:
      return "ChaCha20-Poly1305";
    default:
      return "CBC";
  }
}

int uniform(int lo, int hi) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(lo, hi)(gen);
}

// Behaves like a browser that reached the site: one HTTP/2 GET inside the
// established session, then the connection is dropped a few seconds later.
// Errors end the task quietly; the connection is closed on every way out.
void startFallback(std::shared_ptr<UConn> conn, std::string serverName, std::string client) {
  auto started = runtime::Go([conn, serverName = std::move(serverName), client = std::move(client)] {
    auto u = platform::url::Parse("https://" + serverName);
    if (!u) {
      conn->Close();
      return;
    }
    http::Request req;
    req.method = "GET";
    req.url = *u;
    req.header.Add("User-Agent", client);
    req.header.Add("Cookie", "padding=" + std::string(size_t(30 + uniform(0, 31)), '0'));

    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    auto guard = runtime::AfterFunc(kFallbackResponseWait, cancel);
    auto resp = http::RoundTripPriorKnowledge(ctx, conn, req);
    guard->Stop();
    if (!resp) {
      cancel();
      conn->Close();
      return;
    }
    auto body = resp->body;
    // Captured by copy under a name of its own: clang 14, which builds the
    // fuzz targets, cannot capture a structured binding.
    runtime::AfterFunc(std::chrono::seconds(5 + uniform(0, 9)), [body, conn, cancel = cancel] {
      auto drop = [body, conn, cancel] {
        body->Close();
        conn->Close();
        cancel();
      };
      // Without a task the closes run on the timer thread: they only wake.
      if (runtime::Go(drop)) drop();
    });
  });
  // Without a task there is no browser-like visit: just drop the connection.
  if (started) conn->Close();
}

}  // namespace

Result<std::array<uint8_t, 32>> DeriveRealityKey(std::span<const uint8_t> secret,
                                                 std::span<const uint8_t> random) {
  if (random.size() < 20) return Error::New("REALITY: short ClientHello random");
  namespace crypto = platform::crypto;
  auto okm = crypto::Hkdf(crypto::Hash::Sha256, random.first(20), secret,
                          std::span(reinterpret_cast<const uint8_t*>(kRealityLabel.data()), kRealityLabel.size()),
                          32);
  if (!okm) return Error::New("REALITY: HKDF failed");
  std::array<uint8_t, 32> out{};
  std::copy(okm->begin(), okm->end(), out.begin());
  crypto::Wipe(*okm);
  return out;
}

Result<std::shared_ptr<UConn>> GetRealityConn(const runtime::Context& ctx, platform::net::ConnPtr conn,
                                              const HelloID& id, const std::string& serverName,
                                              const RealityConfig& cfg) {
  for (int attempt = 1;; ++attempt) {
    auto verifier = std::make_shared<Verifier>();
    verifier->serverName = serverName;
    utls::Config uc;
    uc.time = ca::EngineClock();
    uc.serverName = serverName;
    uc.insecureSkipVerify = true;
    uc.sessionTicketsDisabled = true;
    uc.acceptUnofferedSignatureSchemes = true;
    uc.verifyConnection = [verifier](const utls::ConnectionState& s) { return verifier->Check(s); };

    auto uconn = UConn::UClient(conn, std::move(uc), id);
    verifier->conn = uconn.get();
    if (Error e = uconn->BuildHandshakeState()) return e;
    if (!cfg.SupportX25519MLKEM768) {
      if (Error e = BuildRemovedX25519MLKEM768HandshakeState(*uconn)) return e;
    }

    utls::ClientHello& hello = uconn->Hello();
    utls::Bytes& raw = hello.raw;
    if (raw.size() < kSessionIdOffset + 32 || raw[kSessionIdOffset - 1] != 32 || hello.random.size() != 32)
      return Error::New("REALITY: ClientHello has no 32-byte session id");
    std::fill(raw.begin() + kSessionIdOffset, raw.begin() + kSessionIdOffset + 32, 0);

    std::array<uint8_t, 32> sessionId{};
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(ca::EngineClock()().time_since_epoch()).count();
    auto unix = static_cast<uint64_t>(now);
    for (int i = 0; i < 8; ++i) sessionId[i] = uint8_t(unix >> (56 - 8 * i));
    std::copy(cfg.ShortID.begin(), cfg.ShortID.end(), sessionId.begin() + 8);
    std::copy(std::begin(kRealityVersion), std::end(kRealityVersion), sessionId.begin());

    // Prefer a plain X25519 share; the hybrid's X25519 half serves when the
    // preset offers no plain one.
    const auto& keys = uconn->KeyShareKeys();
    utls::Bytes ecdhe;
    for (const auto& k : keys) {
      if (k->Group() == code::kGroupX25519) {
        ecdhe = k->X25519Private();
        break;
      }
    }
    if (ecdhe.empty()) {
      for (const auto& k : keys) {
        if (k->Group() == code::kGroupX25519MLKEM768) {
          ecdhe = k->X25519Private();
          break;
        }
      }
    }
    if (keys.empty() || ecdhe.empty()) {
      if (attempt < kMaxAttempts) continue;
      return Error::New(keys.empty() ? "nil keyShareKeys" : "nil ecdheKey");
    }

    auto shared = utls::X25519Agree(ecdhe, cfg.PublicKey);
    if (!shared) return shared.error();
    if (shared->empty()) return Error::New("nil auth_key");
    auto key = DeriveRealityKey(*shared, hello.random);
    OPENSSL_cleanse(shared->data(), shared->size());
    if (!key) return key.error();
    verifier->authKey = *key;

    std::array<uint8_t, 32> sealed{};
    std::span<const uint8_t> random(hello.random);
    if (Error e = seal(*key, random.subspan(20, 12), std::span(sessionId).first(16), raw, sealed)) return e;
    std::copy(sealed.begin(), sealed.end(), raw.begin() + kSessionIdOffset);
    hello.sessionId.assign(sealed.begin(), sealed.end());

    if (Error e = uconn->Handshake(ctx)) return e;
    log::Debugln("REALITY Authentication: {}, AEAD: {}", verifier->verified,
                 aeadName(uconn->State().cipherSuite));
    if (verifier->verified) return uconn;
    startFallback(uconn, serverName, id.Client);
    return Error::New("REALITY authentication failed");
  }
}

}  // namespace zantor::component::tls
