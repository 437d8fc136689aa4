/*
 * Computes HMAC, PBKDF2 and HKDF through libcrypto, with the digest picked from one table by the
 * value of Hash. One-shot tags, the incremental stream and HKDF's expand step each start from a
 * copy of a per-hash context that is built once and keyed after copying; PBKDF2 calls the library
 * directly. Extract's result keys expand, and the TLS 1.3 label form only builds the info bytes
 * before expanding. The stream aborts when libcrypto fails, while the functions returning Result
 * report an error.
 */
#include "platform/crypto/hkdf.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <iterator>

namespace zantor::platform::crypto {

using runtime::Error;
using runtime::Result;

namespace {

// What the library needs of each hash, in Hash's order.
struct HashInfo {
  const char* name;
  const EVP_MD* (*md)();
  size_t size;
};
// A row's position must equal its Hash value, as lookups index without a search. The largest size
// here, 64, is also that of the fixed buffers in HkdfExtract and HkdfExpand, so a longer digest
// needs those enlarged.
constexpr HashInfo kHashes[] = {{"SHA256", EVP_sha256, 32}, {"SHA384", EVP_sha384, 48}, {"SHA512", EVP_sha512, 64},
                                {"SHA1", EVP_sha1, 20},     {"MD5", EVP_md5, 16},       {"SHA3-256", EVP_sha3_256, 32},
                                {"BLAKE2S-256", EVP_blake2s256, 32}};

const HashInfo& infoOf(Hash h) {
  return kHashes[static_cast<size_t>(h)];
}

// One HMAC context per hash, set up once and duplicated per use: the
// one-shot HMAC() looks the MAC and digest up by name on every call, which
// dominated the TLS key schedule's cost.
const EVP_MAC_CTX* HmacTemplate(Hash h) {
  // Shared by every caller after the first call builds it, so a template must only be duplicated,
  // never keyed or updated in place.
  static const auto templates = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    std::array<EVP_MAC_CTX*, std::size(kHashes)> t{};
    for (size_t i = 0; i < t.size(); i++) {
      t[i] = EVP_MAC_CTX_new(mac);
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kHashes[i].name), 0),
          OSSL_PARAM_construct_end()};
      EVP_MAC_CTX_set_params(t[i], params);
    }
    return t;
  }();
  return templates[static_cast<size_t>(h)];
}

// A keyed HMAC context; HMAC with an empty key is valid, but the library
// wants a non-null pointer.
EVP_MAC_CTX* Keyed(Hash h, ByteView key) {
  static const uint8_t kEmpty[1] = {0};
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(HmacTemplate(h));
  // The length passed stays 0 for an empty key, so the placeholder byte does not become part of
  // it.
  if (c) EVP_MAC_init(c, key.empty() ? kEmpty : key.data(), key.size(), nullptr);
  return c;
}

}  // namespace

size_t HashSize(Hash h) {
  return infoOf(h).size;
}

Bytes Hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(HashSize(h));
  EVP_MAC_CTX* c = Keyed(h, key);
  size_t n = 0;
  if (c) {
    EVP_MAC_update(c, data.data(), data.size());
    EVP_MAC_final(c, out.data(), &n, out.size());
  }
  EVP_MAC_CTX_free(c);
  // Without a context n is still 0, so the caller gets an empty result and not a tag of zeros.
  out.resize(n);
  return out;
}

struct HmacStream::State {
  Hash hash;
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};

namespace {

// Failures here are allocation failures of libcrypto: nothing to recover,
// and a tag computed over nothing must never be sent or accepted.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

HmacStream::HmacStream(Hash h, ByteView key) : s_(std::make_unique<State>()) {
  s_->hash = h;
  s_->ctx = Keyed(h, key);
  check(s_->ctx != nullptr);
}

// Duplicates the running state, so both streams go on independently from the same input so far. A
// moved-from stream has no state and can't be copied.
HmacStream::HmacStream(const HmacStream& o) : s_(std::make_unique<State>()) {
  s_->hash = o.s_->hash;
  s_->ctx = EVP_MAC_CTX_dup(o.s_->ctx);
  check(s_->ctx != nullptr);
}

HmacStream& HmacStream::operator=(const HmacStream& o) {
  // Copies into a temporary and moves that in, so the old context is freed only once the new one
  // exists.
  if (this != &o) *this = HmacStream(o);
  return *this;
}

HmacStream::HmacStream(HmacStream&& o) noexcept = default;
HmacStream& HmacStream::operator=(HmacStream&& o) noexcept = default;
HmacStream::~HmacStream() = default;

void HmacStream::Update(ByteView data) {
  if (!data.empty()) check(EVP_MAC_update(s_->ctx, data.data(), data.size()) == 1);
}

// Finishes a duplicate, because finalizing ends a context. The stream can go on: Update("a"), Sum,
// Update("b"), Sum gives the tags of "a" and then "ab".
Bytes HmacStream::Sum() const {
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(s_->ctx);
  check(c != nullptr);
  Bytes out(HashSize(s_->hash));
  size_t n = 0;
  check(EVP_MAC_final(c, out.data(), &n, out.size()) == 1 && n == out.size());
  EVP_MAC_CTX_free(c);
  return out;
}

Result<Bytes> Pbkdf2(Hash h, ByteView password, ByteView salt, int iterations, size_t len) {
  if (iterations < 1) return Error::New("crypto: PBKDF2 needs at least one iteration");
  Bytes out(len);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), iterations, infoOf(h).md(), static_cast<int>(len),
                        out.data()) != 1)
    return Error::New("crypto: PBKDF2 failed");
  return out;
}

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  const uint8_t zeros[64] = {};
  // HKDF defines a missing salt as one digest length of zeros, 32 bytes for SHA-256.
  if (salt.empty()) salt = ByteView(zeros, HashSize(h));
  return Hmac(h, salt, ikm);
}

Result<Bytes> HkdfExpand(Hash h, ByteView prk, ByteView info, size_t len) {
  const size_t hashLen = HashSize(h);
  // The block number is a single byte starting at 1, hence at most 255 blocks: 8,160 bytes for
  // SHA-256.
  if (len > 255 * hashLen)
    return Error::New(fmt::format("crypto: HKDF output of {} bytes exceeds 255 blocks", len));
  Bytes out(len);
  uint8_t t[64];
  size_t tLen = 0;
  EVP_MAC_CTX* keyed = Keyed(h, prk);
  bool ok = keyed != nullptr;
  // With SHA-256 and len 42, the first pass copies 32 bytes and the second the remaining 10. tLen
  // is 0 on the first pass, so T(0) adds nothing; a len of 0 skips the loop and gives an empty
  // result.
  for (size_t done = 0, i = 1; ok && done < len; i++) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(keyed);
    const uint8_t counter = uint8_t(i);
    size_t n = 0;
    ok = c && EVP_MAC_update(c, t, tLen) == 1 && EVP_MAC_update(c, info.data(), info.size()) == 1 &&
         EVP_MAC_update(c, &counter, 1) == 1 && EVP_MAC_final(c, t, &n, sizeof t) == 1 && n == hashLen;
    EVP_MAC_CTX_free(c);
    tLen = n;
    size_t take = std::min(len - done, tLen);
    if (ok) std::copy(t, t + take, out.begin() + long(done));
    done += take;
  }
  EVP_MAC_CTX_free(keyed);
  OPENSSL_cleanse(t, sizeof t);
  if (!ok) {
    // Blocks from earlier passes may already be in out, so they are erased before the error is
    // returned.
    Wipe(out);
    return Error::New("crypto: HKDF failed");
  }
  return out;
}

Result<Bytes> Hkdf(Hash h, ByteView salt, ByteView ikm, ByteView info, size_t len) {
  Bytes prk = HkdfExtract(h, salt, ikm);
  auto out = HkdfExpand(h, prk, info, len);
  Wipe(prk);
  return out;
}

Result<Bytes> HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, size_t len) {
  constexpr std::string_view kPrefix = "tls13 ";
  // These limits keep the casts below from truncating. HkdfExpand's own limit still applies and is
  // lower than 0xffff for every hash in the table.
  if (len > 0xffff || kPrefix.size() + label.size() > 255 || context.size() > 255)
    return Error::New("crypto: HKDF label, context or length out of range");
  // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; }
  Bytes info;
  info.reserve(4 + kPrefix.size() + label.size() + context.size());
  info.push_back(uint8_t(len >> 8));
  info.push_back(uint8_t(len));
  // The length byte counts the prefix too. Label "key" with an empty context and len 16 gives 00
  // 10 09, "tls13 key", 00: 13 bytes.
  info.push_back(uint8_t(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(uint8_t(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(h, secret, info, len);
}

void Wipe(Bytes& b) {
  // Must come before clear(), which drops the size but leaves the bytes in memory.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace zantor::platform::crypto
