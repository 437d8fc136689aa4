/*
 * Sets up HPKE base-mode contexts from an X25519 agreement and labelled HKDF calls, then seals,
 * opens and exports with them. Sender and receiver take the same path: Dh, then KemSharedSecret,
 * then Schedule, which fills the Context. The two sender entry points differ in where the
 * ephemeral key comes from. A Context counts its messages, and each successful Seal or Open moves
 * the count, so both ends must handle messages in the same order.
 */
#include "platform/crypto/hpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string_view>

#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"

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
// Adds the characters without a terminating zero: "KEM" is three bytes.
void Append(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
// Big endian, as HPKE encodes its integers: 0x0020 becomes 00 20.
void U16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// The version, suite and label go in front of the input, so the same secret used under another
// label or suite gives unrelated output. The joined buffer holds a copy of the secret, hence the
// wipe.
Bytes LabeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes in;
  Append(in, std::string_view("HPKE-v1"));
  Append(in, suiteId);
  Append(in, label);
  Append(in, ikm);
  Bytes out = HkdfExtract(Hash::Sha256, salt, in);
  Wipe(in);
  return out;
}

Bytes LabeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info, size_t len) {
  Bytes in;
  // The length is part of the hashed input, so asking for 16 bytes does not give a prefix of the
  // 32-byte answer. It fits 16 bits: Export stops at 8160 and the other callers ask for at most
  // 32.
  U16(in, uint16_t(len));
  Append(in, std::string_view("HPKE-v1"));
  Append(in, suiteId);
  Append(in, label);
  Append(in, info);
  // Every length asked for here is a key, a nonce or a bounded export.
  auto out = HkdfExpand(Hash::Sha256, prk, in, len);
  return out ? std::move(*out) : Bytes();
}

// Five bytes, "KEM" 00 20. The KEM steps use this id, while Schedule uses the longer "HPKE" one;
// mixing them up changes every derived value.
Bytes KemSuiteId() {
  Bytes id;
  Append(id, std::string_view("KEM"));
  U16(id, kKemX25519HkdfSha256);
  return id;
}

EVP_PKEY* X25519Private(ByteView sk) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size());
}

// Returns an empty vector on failure, for example when sk is not 32 bytes and no key object can be
// made. Sender relies on that to refuse a bad ephemeral key.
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
  // Reached on success and failure alike; the free functions accept null, so a step that failed
  // early needs no branch of its own.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (ok) {
    // ORs all 32 bytes together instead of stopping at the first nonzero one, so the time taken
    // does not depend on the secret.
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
  // The encapsulated key, then the recipient's key, 64 bytes in all. Both sides must join them in
  // this order or their secrets differ.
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

// An id that matches no case falls through to ChaCha20-Poly1305, and KeySize likewise answers 32.
// CheckSuite therefore has to run before Schedule, as it does in Sender and BaseR.
AeadKind KindOf(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm:
      return AeadKind::Aes128Gcm;
    case kAeadAes256Gcm:
      return AeadKind::Aes256Gcm;
  }
  return AeadKind::ChaCha20Poly1305;
}

// A default Error tests false, so callers can write if (Error e = CheckSuite(s)) return e.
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

// The same ikm gives the same pair. No retry loop is needed, since any 32 bytes work as an X25519
// private key.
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
// A moved-from context has a null aead_, so its Seal and Open return an error instead of reusing
// the sequence numbers that went to the new owner.
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;

// XORs the sequence number, big endian, into the last 8 of the 12 bytes. Sequence 1 flips the low
// bit of byte 11, sequence 256 that of byte 10; bytes 0 to 3 stay as they are.
Bytes Context::Nonce() const {
  Bytes n = baseNonce_;
  for (size_t i = 0; i < 8; i++) n[kNn - 1 - i] ^= uint8_t(seq_ >> (8 * i));
  return n;
}

Result<Bytes> Context::Seal(ByteView aad, ByteView pt) {
  if (!aead_) return Error::New("hpke: context without keys");
  // Stops before the counter could wrap to 0 and repeat a nonce under the same key.
  if (seq_ == UINT64_MAX) return Error::New("hpke: message limit reached");
  auto out = aead_->Seal(Nonce(), pt, aad);
  if (!out) return Error::New("hpke: seal failed");
  seq_++;
  return out;
}

Result<Bytes> Context::Open(ByteView aad, ByteView ct) {
  if (!aead_) return Error::New("hpke: context without keys");
  // Exactly 16 bytes is allowed: the tag of an empty message.
  if (ct.size() < kTagSize) return Error::New("hpke: ciphertext too short");
  if (seq_ == UINT64_MAX) return Error::New("hpke: message limit reached");
  auto out = aead_->Open(Nonce(), ct, aad);
  if (!out) return Error::New("hpke: message authentication failed");
  seq_++;
  return out;
}

// Does not touch the sequence number, so exports can come before, between or after messages and
// give the same result.
Result<Bytes> Context::Export(ByteView exporterContext, size_t length) const {
  if (length > 255 * kNh) return Error::New("hpke: export length too large");
  return LabeledExpand(suiteId_, exporterSecret_, "sec", exporterContext, length);
}

Result<Context> Setup::Schedule(const Suite& suite, ByteView sharedSecret, ByteView info) {
  Context ctx;
  ctx.suite_ = suite;
  // Ten bytes: "HPKE" and three 16-bit ids, 00 20 00 01 00 01 for the default suite.
  Append(ctx.suiteId_, std::string_view("HPKE"));
  U16(ctx.suiteId_, suite.kem);
  U16(ctx.suiteId_, suite.kdf);
  U16(ctx.suiteId_, suite.aead);
  const Bytes& id = ctx.suiteId_;
  // Base mode has no pre-shared key, yet the hash of its empty id still belongs in the context.
  Bytes pskIdHash = LabeledExtract(id, {}, "psk_id_hash", {});
  Bytes infoHash = LabeledExtract(id, {}, "info_hash", info);
  Bytes ksContext{0x00};  // mode_base
  Append(ksContext, pskIdHash);
  Append(ksContext, infoHash);
  // The shared secret goes in as the salt; the input, where a pre-shared key would stand, is
  // empty.
  Bytes secret = LabeledExtract(id, sharedSecret, "secret", {});
  ctx.key_ = LabeledExpand(id, secret, "key", ksContext, KeySize(suite.aead));
  auto aead = Aead::New(KindOf(suite.aead), ctx.key_);
  if (!aead) return aead.error();
  ctx.aead_ = std::make_unique<Aead>(std::move(*aead));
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

// Dh(skR, enc) gives the same value as the sender's Dh(skE, pkR), so the schedule ends in the same
// keys.
Result<Context> Setup::BaseR(const Suite& suite, ByteView enc, ByteView skR, ByteView info) {
  if (Error e = CheckSuite(suite)) return e;
  if (enc.size() != kNpk) return Error::New("hpke: invalid encapsulated key length");
  auto dh = Dh(skR, enc);
  if (!dh) return dh.error();
  // Recomputed from skR, because the sender mixed the recipient's public key into the shared
  // secret.
  Bytes pkR = X25519Public(skR);
  Bytes ss = KemSharedSecret(*dh, enc, pkR);
  Wipe(*dh);
  auto ctx = Schedule(suite, ss, info);
  Wipe(ss);
  return ctx;
}

}  // namespace zantor::platform::crypto::hpke
