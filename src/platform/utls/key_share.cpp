/*
 * Generates key shares for a TLS handshake and turns the peer's share into a shared secret. X25519
 * runs on libsodium, the NIST curves on OpenSSL, and the two hybrid groups pair X25519 with
 * ML-KEM-768. Generate fills in the private parts and the public bytes to send; Agree later picks
 * the matching path from the group and the parts present. Peer shares are checked for exact length
 * before use, since the steps after that read at fixed offsets.
 */
#include "platform/utls/key_share.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include "platform/utls/key_schedule.h"
#include "platform/utls/suites.h"

namespace zantor::platform::utls {
namespace {

// Null stands for a group that is not a NIST curve, so callers deal with X25519 before asking.
const char* CurveName(uint16_t group) {
  switch (group) {
    case code::kGroupP256:
      return "P-256";
    case code::kGroupP384:
      return "P-384";
    case code::kGroupP521:
      return "P-521";
    default:
      return nullptr;
  }
}

// The caller owns the returned key; null means generation failed.
EVP_PKEY* NewKey(uint16_t group) {
  if (group == code::kGroupX25519) return EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveName(group));
}

Bytes PublicBytes(EVP_PKEY* k, uint16_t group) {
  Bytes out;
  if (group == code::kGroupX25519) {
    size_t n = 32;
    out.resize(32);
    EVP_PKEY_get_raw_public_key(k, out.data(), &n);
  } else {
    size_t n = 0;
    // With a null buffer this call only reports the length; the second one fills the bytes.
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
    out.resize(n);
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), n, &n);
  }
  return out;
}

// A NIST point is a format byte and two coordinates: P-256 has 1 + 2 * 32 = 65 bytes, and P-521,
// with 66-byte coordinates, has 133.
size_t PeerSize(uint16_t group) {
  switch (group) {
    case code::kGroupX25519:
      return 32;
    case code::kGroupP256:
      return 65;
    case code::kGroupP384:
      return 97;
    case code::kGroupP521:
      return 133;
  }
  return 0;
}

}  // namespace

std::pair<Bytes, Bytes> X25519KeyPair() {
  // A static initializer runs once even when threads race, and libsodium has to be initialized
  // before its random generator is used.
  static const int init = sodium_init();
  (void)init;
  Bytes priv(32), pub(32);
  randombytes_buf(priv.data(), 32);
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return {std::move(priv), std::move(pub)};
}

Result<Bytes> X25519Agree(ByteView priv, ByteView peer) {
  // libsodium takes bare pointers and reads 32 bytes from each, so the lengths must be checked
  // here.
  if (priv.size() != 32 || peer.size() != 32) return Error::New("tls: invalid server key share");
  Bytes out(32);
  // Fails on an all-zero result, i.e. a low-order point (RFC 7748 6.1).
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), peer.data()) != 0)
    return Error::New("tls: invalid server key share");
  return out;
}

// Borrows own, which must be a key of the same group, and frees only the peer key it builds. A
// malformed peer share and a failed derivation give different errors.
Result<Bytes> EcdhAgree(EVP_PKEY* own, uint16_t group, ByteView peer) {
  if (peer.size() != PeerSize(group)) return Error::New("tls: invalid server key share");
  EVP_PKEY* pk = nullptr;
  if (group == code::kGroupX25519) {
    pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  } else {
    // 4 marks an uncompressed point, the one form accepted. The length check above guarantees that
    // this byte exists.
    if (peer[0] != 4) return Error::New("tls: invalid server key share");
    // Decoding the point checks that it lies on the curve.
    Bytes copy(peer.begin(), peer.end());
    // The parameters point into copy instead of holding the bytes, so copy must live until the key
    // has been built.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(CurveName(group)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!c || EVP_PKEY_fromdata_init(c) != 1 || EVP_PKEY_fromdata(c, &pk, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      pk = nullptr;
    }
    EVP_PKEY_CTX_free(c);
  }
  if (!pk) return Error::New("tls: invalid server key share");
  Bytes secret;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t n = 0;
  // Checks run left to right and stop at the first failure, so a null context is never used. The
  // last call only asks for the secret's length.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pk) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &n) == 1;
  if (ok) {
    secret.resize(n);
    ok = EVP_PKEY_derive(ctx, secret.data(), &n) == 1;
    // The second derive call may report fewer bytes than the first allowed for, so the buffer is
    // cut to the real length.
    secret.resize(n);
  }
  // Both are released before ok is tested, so the failure path leaks nothing.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pk);
  if (!ok) return Error::New("tls: key agreement failed");
  // An all-zero X25519 result means a low-order point (RFC 7748 section 6.1).
  if (group == code::kGroupX25519) {
    uint8_t acc = 0;
    // Collects the bits of all the bytes without stopping early, so the time taken does not depend
    // on where the first nonzero byte is.
    for (uint8_t b : secret) acc |= b;
    if (acc == 0) return Error::New("tls: invalid server key share");
  }
  return secret;
}

// Freeing the ML-KEM key would leave its bytes in memory, so it is cleansed by hand first, as the
// X25519 key is wiped.
KeyShareKey::~KeyShareKey() {
  EVP_PKEY_free(ec_);
  Wipe(x25519_);
  if (mlkem_) OPENSSL_cleanse(mlkem_->data(), mlkem_->size());
}

bool KeyShareKey::Supported(uint16_t g) {
  return g == code::kGroupX25519 || g == code::kGroupP256 || g == code::kGroupP384 || g == code::kGroupP521 ||
         g == code::kGroupX25519MLKEM768 || g == code::kGroupX25519Kyber768Draft00;
}

Result<std::unique_ptr<KeyShareKey>> KeyShareKey::Generate(uint16_t group) {
  if (!Supported(group)) return Error::New("tls: unsupported key share group");
  // Held by a unique_ptr from the start, so an early error return also destroys the half-built
  // key.
  std::unique_ptr<KeyShareKey> k(new KeyShareKey);
  k->group_ = group;
  bool hybrid = group == code::kGroupX25519MLKEM768 || group == code::kGroupX25519Kyber768Draft00;
  // A hybrid's classical half is a plain X25519 key, so both kinds of group share the code below.
  uint16_t ecGroup = hybrid ? code::kGroupX25519 : group;
  Bytes ecPub;
  if (ecGroup == code::kGroupX25519) {
    auto [priv, pub] = X25519KeyPair();
    k->x25519_ = std::move(priv);
    ecPub = std::move(pub);
  } else {
    k->ec_ = NewKey(ecGroup);
    if (!k->ec_) return Error::New("tls: key generation failed");
    ecPub = PublicBytes(k->ec_, ecGroup);
  }
  if (hybrid) {
    crypto::MlKem768::EncapsulationKey ek;
    k->mlkem_ = std::make_unique<crypto::MlKem768::DecapsulationKey>();
    if (Error e = crypto::MlKem768::KeyGen(ek, *k->mlkem_)) return e;
    // The standard hybrid puts ML-KEM first; the draft put X25519 first.
    if (group == code::kGroupX25519MLKEM768) {
      // An ML-KEM-768 encapsulation key has 1184 bytes, so a hybrid share is 1184 + 32 = 1216
      // bytes in either order.
      k->public_.assign(ek.begin(), ek.end());
      k->public_.insert(k->public_.end(), ecPub.begin(), ecPub.end());
    } else {
      k->public_ = ecPub;
      k->public_.insert(k->public_.end(), ek.begin(), ek.end());
    }
  } else {
    k->public_ = std::move(ecPub);
  }
  return k;
}

// Builds a share from a private key the caller already has. The bytes are stored as given, because
// libsodium clamps the scalar inside the multiplication; X25519Private thus returns the same 32
// bytes.
Result<std::unique_ptr<KeyShareKey>> KeyShareKey::X25519FromPrivate(ByteView priv) {
  if (priv.size() != 32) return Error::New("tls: an X25519 private key has 32 bytes");
  static const int init = sodium_init();
  (void)init;
  std::unique_ptr<KeyShareKey> k(new KeyShareKey);
  k->group_ = code::kGroupX25519;
  k->x25519_.assign(priv.begin(), priv.end());
  k->public_.resize(32);
  crypto_scalarmult_curve25519_base(k->public_.data(), k->x25519_.data());
  return k;
}

// Also covers the X25519 half of a hybrid key; NIST groups give an empty result. The caller gets a
// copy that the destructor does not wipe.
Bytes KeyShareKey::X25519Private() const {
  if (group_ != code::kGroupX25519 && group_ != code::kGroupX25519MLKEM768 &&
      group_ != code::kGroupX25519Kyber768Draft00)
    return {};
  return x25519_;
}

// Plain X25519 is recognized by its group, and a key without an ML-KEM part is then a NIST one.
// What remains is hybrid, where both halves must succeed.
Result<Bytes> KeyShareKey::Agree(ByteView peer) const {
  if (group_ == code::kGroupX25519) return X25519Agree(x25519_, peer);
  if (!mlkem_) return EcdhAgree(ec_, group_, peer);
  constexpr size_t ct = crypto::MlKem768::kCiphertextSize;
  // A hybrid peer sends a ciphertext, not a key: 1088 + 32 = 1120 bytes. This exact length keeps
  // the subspans below in range.
  if (peer.size() != ct + 32) return Error::New("tls: invalid server key share");
  bool draft = group_ == code::kGroupX25519Kyber768Draft00;
  crypto::MlKem768::SharedSecret ss;
  Error e = draft ? crypto::MlKem768::DecapsKyber768Draft(*mlkem_, peer.subspan(32, ct), ss)
                  : crypto::MlKem768::Decaps(*mlkem_, peer.subspan(0, ct), ss);
  if (e) return e;
  // The X25519 part is bytes 0 to 31 in the draft and bytes 1088 to 1119 in the standard group.
  auto x = X25519Agree(x25519_, draft ? peer.subspan(0, 32) : peer.subspan(ct));
  if (!x) return x.error();
  Bytes out;
  // The two secrets are joined in the same order as the shares, 64 bytes in all. Swapping them
  // would give the two ends different handshake keys.
  if (draft) {
    out = *x;
    out.insert(out.end(), ss.begin(), ss.end());
  } else {
    out.assign(ss.begin(), ss.end());
    out.insert(out.end(), x->begin(), x->end());
  }
  OPENSSL_cleanse(ss.data(), ss.size());
  // Moving takes over the buffer itself, so the wipe clears the original X25519 secret; out
  // already holds its own copy.
  Bytes tmp = std::move(*x);
  Wipe(tmp);
  return out;
}

}  // namespace zantor::platform::utls
