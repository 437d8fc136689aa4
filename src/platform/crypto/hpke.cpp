#include "platform/crypto/hpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <string_view>

namespace zantor::platform::crypto::hpke {

using runtime::Error;
using runtime::Result;

namespace {

constexpr size_t kNh = 32;       // HKDF-SHA256 output
constexpr size_t kNsecret = 32;  // DHKEM(X25519) shared secret
constexpr size_t kNpk = 32;
constexpr size_t kNn = 12;

void Append(Bytes& out, ByteView b) {
  out.insert(out.end(), b.begin(), b.end());
}
void Append(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
void U16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

Bytes HmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned len = 32;
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), int(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes Extract(ByteView salt, ByteView ikm) {
  Bytes zero(kNh, 0);
  return HmacSha256(salt.empty() ? ByteView(zero) : salt, ikm);
}

Bytes Expand(ByteView prk, ByteView info, size_t len) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; i++) {
    Bytes in = t;
    Append(in, info);
    in.push_back(i);
    t = HmacSha256(prk, in);
    Append(out, t);
  }
  out.resize(len);
  return out;
}

Bytes LabeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes in;
  Append(in, std::string_view("HPKE-v1"));
  Append(in, suiteId);
  Append(in, label);
  Append(in, ikm);
  Bytes out = Extract(salt, in);
  Wipe(in);
  return out;
}

Bytes LabeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info, size_t len) {
  Bytes in;
  U16(in, uint16_t(len));
  Append(in, std::string_view("HPKE-v1"));
  Append(in, suiteId);
  Append(in, label);
  Append(in, info);
  return Expand(prk, in, len);
}

Bytes KemSuiteId() {
  Bytes id;
  Append(id, std::string_view("KEM"));
  U16(id, kKemX25519HkdfSha256);
  return id;
}

EVP_PKEY* X25519Private(ByteView sk) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size());
}

Bytes X25519Public(ByteView sk) {
  Bytes pk(kNpk);
  EVP_PKEY* k = X25519Private(sk);
  size_t n = pk.size();
  if (!k || EVP_PKEY_get_raw_public_key(k, pk.data(), &n) != 1 || n != kNpk) pk.clear();
  EVP_PKEY_free(k);
  return pk;
}

// X25519(sk, pk); fails on a wrong length and on the all-zero output of a
// small-order point (RFC 9180 section 7.1.4).
Result<Bytes> Dh(ByteView sk, ByteView pk) {
  if (sk.size() != 32 || pk.size() != kNpk) return Error::New("hpke: invalid X25519 key length");
  EVP_PKEY* own = X25519Private(sk);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pk.data(), pk.size());
  EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  Bytes out(32);
  size_t n = out.size();
  bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (ok) {
    uint8_t acc = 0;
    for (uint8_t b : out) acc |= b;
    ok = acc != 0;
  }
  if (!ok) return Error::New("hpke: X25519 key agreement failed");
  return out;
}

// ExtractAndExpand of DHKEM.
Bytes KemSharedSecret(ByteView dh, ByteView enc, ByteView pkR) {
  Bytes suiteId = KemSuiteId();
  Bytes kemContext(enc.begin(), enc.end());
  Append(kemContext, pkR);
  Bytes prk = LabeledExtract(suiteId, {}, "eae_prk", dh);
  Bytes ss = LabeledExpand(suiteId, prk, "shared_secret", kemContext, kNsecret);
  Wipe(prk);
  return ss;
}

size_t KeySize(uint16_t aead) {
  return aead == kAeadAes128Gcm ? 16 : 32;
}

const EVP_CIPHER* Cipher(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm:
      return EVP_aes_128_gcm();
    case kAeadAes256Gcm:
      return EVP_aes_256_gcm();
    case kAeadChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

Error CheckSuite(const Suite& s) {
  if (!KemSupported(s.kem) || !KdfSupported(s.kdf) || !AeadSupported(s.aead))
    return Error::New("hpke: unsupported cipher suite");
  return {};
}

}  // namespace

bool KemSupported(uint16_t kem) {
  return kem == kKemX25519HkdfSha256;
}
bool KdfSupported(uint16_t kdf) {
  return kdf == kKdfHkdfSha256;
}
bool AeadSupported(uint16_t aead) {
  return aead == kAeadAes128Gcm || aead == kAeadAes256Gcm || aead == kAeadChaCha20Poly1305;
}

std::pair<Bytes, Bytes> DeriveKeyPairX25519(ByteView ikm) {
  Bytes suiteId = KemSuiteId();
  Bytes prk = LabeledExtract(suiteId, {}, "dkp_prk", ikm);
  Bytes sk = LabeledExpand(suiteId, prk, "sk", {}, 32);
  Wipe(prk);
  Bytes pk = X25519Public(sk);
  return {std::move(sk), std::move(pk)};
}

std::pair<Bytes, Bytes> GenerateKeyPairX25519() {
  Bytes sk(32);
  RAND_bytes(sk.data(), int(sk.size()));
  Bytes pk = X25519Public(sk);
  return {std::move(sk), std::move(pk)};
}

Context::~Context() {
  Wipe(key_);
  Wipe(baseNonce_);
  Wipe(exporterSecret_);
}
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;

Bytes Context::Nonce() const {
  Bytes n = baseNonce_;
  for (size_t i = 0; i < 8; i++) n[kNn - 1 - i] ^= uint8_t(seq_ >> (8 * i));
  return n;
}

Result<Bytes> Context::Seal(ByteView aad, ByteView pt) {
  if (key_.empty()) return Error::New("hpke: context without keys");
  if (seq_ == UINT64_MAX) return Error::New("hpke: message limit reached");
  Bytes nonce = Nonce();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(pt.size() + kTagSize);
  int n = 0, m = 0;
  bool ok = c && EVP_EncryptInit_ex(c, Cipher(suite_.aead), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, int(kNn), nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, key_.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
            EVP_EncryptUpdate(c, out.data(), &n, pt.data(), int(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out.data() + pt.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Error::New("hpke: seal failed");
  seq_++;
  return out;
}

Result<Bytes> Context::Open(ByteView aad, ByteView ct) {
  if (key_.empty()) return Error::New("hpke: context without keys");
  if (ct.size() < kTagSize) return Error::New("hpke: ciphertext too short");
  if (seq_ == UINT64_MAX) return Error::New("hpke: message limit reached");
  Bytes nonce = Nonce();
  size_t len = ct.size() - kTagSize;
  Bytes out(len + 1);  // never empty, so data() is a valid pointer
  Bytes tag(ct.end() - long(kTagSize), ct.end());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = c && EVP_DecryptInit_ex(c, Cipher(suite_.aead), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, int(kNn), nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key_.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
            EVP_DecryptUpdate(c, out.data(), &n, ct.data(), int(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Error::New("hpke: message authentication failed");
  out.resize(len);
  seq_++;
  return out;
}

Result<Bytes> Context::Export(ByteView exporterContext, size_t length) const {
  if (length > 255 * kNh) return Error::New("hpke: export length too large");
  return LabeledExpand(suiteId_, exporterSecret_, "sec", exporterContext, length);
}

Result<Context> Setup::Schedule(const Suite& suite, ByteView sharedSecret, ByteView info) {
  Context ctx;
  ctx.suite_ = suite;
  Append(ctx.suiteId_, std::string_view("HPKE"));
  U16(ctx.suiteId_, suite.kem);
  U16(ctx.suiteId_, suite.kdf);
  U16(ctx.suiteId_, suite.aead);
  const Bytes& id = ctx.suiteId_;
  Bytes pskIdHash = LabeledExtract(id, {}, "psk_id_hash", {});
  Bytes infoHash = LabeledExtract(id, {}, "info_hash", info);
  Bytes ksContext{0x00};  // mode_base
  Append(ksContext, pskIdHash);
  Append(ksContext, infoHash);
  Bytes secret = LabeledExtract(id, sharedSecret, "secret", {});
  ctx.key_ = LabeledExpand(id, secret, "key", ksContext, KeySize(suite.aead));
  ctx.baseNonce_ = LabeledExpand(id, secret, "base_nonce", ksContext, kNn);
  ctx.exporterSecret_ = LabeledExpand(id, secret, "exp", ksContext, kNh);
  Wipe(secret);
  return ctx;
}

Result<SenderSetup> Setup::Sender(const Suite& suite, ByteView pkR, ByteView info, ByteView skE) {
  if (Error e = CheckSuite(suite)) return e;
  Bytes pkE = X25519Public(skE);
  if (pkE.empty()) return Error::New("hpke: invalid ephemeral key");
  auto dh = Dh(skE, pkR);
  if (!dh) return dh.error();
  Bytes ss = KemSharedSecret(*dh, pkE, pkR);
  Wipe(*dh);
  auto ctx = Schedule(suite, ss, info);
  if (!ctx) return ctx.error();
  return SenderSetup{std::move(pkE), std::move(*ctx), std::move(ss)};
}

Result<SenderSetup> Setup::BaseS(const Suite& suite, ByteView pkR, ByteView info) {
  auto [skE, pkE] = GenerateKeyPairX25519();
  auto r = Sender(suite, pkR, info, skE);
  Wipe(skE);
  return r;
}

Result<SenderSetup> Setup::BaseSDeterministic(const Suite& suite, ByteView pkR, ByteView info,
                                              ByteView ikmE) {
  auto [skE, pkE] = DeriveKeyPairX25519(ikmE);
  auto r = Sender(suite, pkR, info, skE);
  Wipe(skE);
  return r;
}

Result<Context> Setup::BaseR(const Suite& suite, ByteView enc, ByteView skR, ByteView info) {
  if (Error e = CheckSuite(suite)) return e;
  if (enc.size() != kNpk) return Error::New("hpke: invalid encapsulated key length");
  auto dh = Dh(skR, enc);
  if (!dh) return dh.error();
  Bytes pkR = X25519Public(skR);
  Bytes ss = KemSharedSecret(*dh, enc, pkR);
  Wipe(*dh);
  auto ctx = Schedule(suite, ss, info);
  Wipe(ss);
  return ctx;
}

}  // namespace zantor::platform::crypto::hpke
