/*
 * Implements a keyed AEAD object on top of a table that gives each algorithm its sizes and its
 * backend. New finds the row, checks the key length and prepares the State this backend needs;
 * Seal and Open check sizes and switch on the same backend, so their branches must match what New
 * set up. Sealed output is the ciphertext followed by the tag. Sealing and opening use separate
 * contexts, which hold the key between calls while the nonce comes with each call. The overloads
 * that return Bytes allocate a buffer and call the span forms.
 */
#include "platform/crypto/aead.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstring>

#include "platform/crypto/aead_core.h"
#include "platform/crypto/aead_internal.h"
#include "platform/crypto/aead_keyed.h"

namespace zantor::platform::crypto {

using runtime::Error;
using runtime::Result;

namespace {

// The backend decides which State fields New fills: OpenSsl and Ccm use enc and dec, ChaChaPolyEvp
// adds the two MAC contexts and the key copy, SodiumXChaCha and ChaCha8 use the key copy alone,
// and Core uses only core.
enum class Backend { OpenSsl, ChaChaPolyEvp, SodiumXChaCha, Ccm, ChaCha8, Core };

// A row's factory pointer takes just the key, so this wrapper and the next one fix the variant
// flag of NewAscon128.
std::unique_ptr<internal::AeadCore> newAscon128(ByteView key) {
  return internal::NewAscon128(key, false);
}
std::unique_ptr<internal::AeadCore> newAscon128a(ByteView key) {
  return internal::NewAscon128(key, true);
}

// A row must fill the field its backend reads: evpName where New calls Cipher, core where it calls
// the factory. Each tag size is 16, which the fixed tag buffer in Open relies on.
struct Row {
  AeadInfo info;
  Backend backend;
  const char* evpName;  // OpenSSL rows
  std::unique_ptr<internal::AeadCore> (*core)(ByteView key) = nullptr;  // Core rows
};

// Adding an AEAD: a kind in aead.h, a row here, and (for a new backend) its
// two branches in Seal and Open.
const Row kRows[] = {
    {{AeadKind::Aes128Gcm, "AES-128-GCM", 16, 12, 16}, Backend::OpenSsl, "AES-128-GCM"},
    {{AeadKind::Aes256Gcm, "AES-256-GCM", 32, 12, 16}, Backend::OpenSsl, "AES-256-GCM"},
    {{AeadKind::ChaCha20Poly1305, "ChaCha20-Poly1305", 32, 12, 16}, Backend::ChaChaPolyEvp, "ChaCha20"},
    {{AeadKind::XChaCha20Poly1305, "XChaCha20-Poly1305", 32, 24, 16}, Backend::SodiumXChaCha, nullptr},
    {{AeadKind::Aes192Gcm, "AES-192-GCM", 24, 12, 16}, Backend::OpenSsl, "AES-192-GCM"},
    {{AeadKind::Aes128Ccm, "AES-128-CCM", 16, 12, 16}, Backend::Ccm, "AES-128-CCM"},
    {{AeadKind::Aes192Ccm, "AES-192-CCM", 24, 12, 16}, Backend::Ccm, "AES-192-CCM"},
    {{AeadKind::Aes256Ccm, "AES-256-CCM", 32, 12, 16}, Backend::Ccm, "AES-256-CCM"},
    {{AeadKind::ChaCha8Poly1305, "ChaCha8-Poly1305", 32, 12, 16}, Backend::ChaCha8, nullptr},
    {{AeadKind::XChaCha8Poly1305, "XChaCha8-Poly1305", 32, 24, 16}, Backend::ChaCha8, nullptr},
    {{AeadKind::Aes128GcmSiv, "AES-128-GCM-SIV", 16, 12, 16}, Backend::Core, nullptr, internal::NewAesGcmSiv},
    {{AeadKind::Aes256GcmSiv, "AES-256-GCM-SIV", 32, 12, 16}, Backend::Core, nullptr, internal::NewAesGcmSiv},
    {{AeadKind::Aegis128L, "AEGIS-128L", 16, 16, 16}, Backend::Core, nullptr, internal::NewAegis128L},
    {{AeadKind::Aegis256, "AEGIS-256", 32, 32, 16}, Backend::Core, nullptr, internal::NewAegis256},
    {{AeadKind::Lea128Gcm, "LEA-128-GCM", 16, 12, 16}, Backend::Core, nullptr, internal::NewLeaGcm},
    {{AeadKind::Lea192Gcm, "LEA-192-GCM", 24, 12, 16}, Backend::Core, nullptr, internal::NewLeaGcm},
    {{AeadKind::Lea256Gcm, "LEA-256-GCM", 32, 12, 16}, Backend::Core, nullptr, internal::NewLeaGcm},
    {{AeadKind::Rabbit128Poly1305, "Rabbit128-Poly1305", 16, 8, 16}, Backend::Core, nullptr,
     internal::NewRabbitPoly1305},
    {{AeadKind::Aez384, "AEZ-384", 48, 16, 16}, Backend::Core, nullptr, internal::NewAez},
    {{AeadKind::DeoxysII256, "Deoxys-II-256-128", 32, 15, 16}, Backend::Core, nullptr, internal::NewDeoxysII256},
    {{AeadKind::Ascon128, "Ascon-128", 16, 16, 16}, Backend::Core, nullptr, newAscon128},
    {{AeadKind::Ascon128a, "Ascon-128a", 16, 16, 16}, Backend::Core, nullptr, newAscon128a},
};

// The search goes by kind, so the rows need not follow the order of the enum. The result refers
// into kRows itself, which Cipher needs for its index.
const Row& RowOf(AeadKind k) {
  for (const Row& r : kRows)
    if (r.info.kind == k) return r;
  return kRows[0];  // unreachable: every kind has a row
}

// Fetched once: looking a cipher up by name per key costs more than the
// key setup itself.
const EVP_CIPHER* Cipher(const Row& r) {
  // Slot i belongs to kRows[i]. Rows without an evpName and failed fetches stay null, and New
  // tests for null before it uses a cipher. C++ runs the initialiser of done once, with concurrent
  // first callers waiting for it.
  static const EVP_CIPHER* fetched[std::size(kRows)] = {};
  static const bool done = [] {
    for (size_t i = 0; i < std::size(kRows); i++)
      if (kRows[i].evpName) fetched[i] = EVP_CIPHER_fetch(nullptr, kRows[i].evpName, nullptr);
    return true;
  }();
  (void)done;
  // The address difference is the row's index, so r must be an element of kRows and not a copy:
  // the third row gives 2, the slot of "ChaCha20".
  return fetched[&r - kRows];
}

EVP_MAC* Poly1305() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// sodium_init returns 0 on the first success, 1 when the library was already initialised and -1 on
// failure, hence the test for >= 0.
bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

struct Aead::State {
  const Row* row = nullptr;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  EVP_MAC_CTX* encMac = nullptr;  // ChaChaPolyEvp rows
  EVP_MAC_CTX* decMac = nullptr;
  // Room for exactly 32 bytes: the rows whose New branch copies the key here have 32-byte keys.
  // The 48-byte key of AEZ-384 goes to its core instead and would not fit.
  uint8_t key[32] = {};  // libsodium rows and the wide ChaCha20 take the key per call
  std::unique_ptr<internal::AeadCore> core;
  // The OpenSSL free functions accept null, so a State left half built by a failing New is
  // released here too. OPENSSL_cleanse is used because a compiler may drop a plain memset on
  // memory about to be freed.
  ~State() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_MAC_CTX_free(encMac);
    EVP_MAC_CTX_free(decMac);
    OPENSSL_cleanse(key, sizeof key);
  }
};

const AeadInfo& Info(AeadKind kind) {
  return RowOf(kind).info;
}

// One shared Error object, so callers can recognise a failed check with runtime::Is and tell it
// from size errors.
const Error& Aead::ErrOpen() {
  static const Error e = Error::New("crypto: message authentication failed");
  return e;
}

Aead::Aead(const AeadInfo* info, std::unique_ptr<State> s) : info_(info), s_(std::move(s)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete State to delete it.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

Result<Aead> Aead::New(AeadKind kind, ByteView key) {
  const Row& row = RowOf(kind);
  // This comes before any setup because the backends read key.data() for the row's full length
  // without being told how long the span is.
  if (key.size() != row.info.keySize)
    return Error::New(fmt::format("crypto: {} needs a {}-byte key, got {}", row.info.name, row.info.keySize,
                                  key.size()));
  auto s = std::make_unique<State>();
  s->row = &row;
  switch (row.backend) {
    case Backend::OpenSsl: {
      // Both contexts get the cipher and key now and no nonce. Seal and Open later pass only a
      // nonce, which keeps the expanded key.
      const EVP_CIPHER* c = Cipher(row);
      s->enc = EVP_CIPHER_CTX_new();
      s->dec = EVP_CIPHER_CTX_new();
      // The default nonce length of these ciphers is the 12 bytes used here.
      if (!c || !s->enc || !s->dec || EVP_EncryptInit_ex(s->enc, c, nullptr, key.data(), nullptr) != 1 ||
          EVP_DecryptInit_ex(s->dec, c, nullptr, key.data(), nullptr) != 1)
        return Error::New(fmt::format("crypto: {} key setup failed", row.info.name));
      break;
    }
    case Backend::ChaChaPolyEvp: {
      // Seal and Open each keep their own contexts, as for the rows above.
      EVP_MAC* mac = Poly1305();
      s->enc = EVP_CIPHER_CTX_new();
      s->dec = EVP_CIPHER_CTX_new();
      // If the MAC fetch failed, both pointers stay null and the check below reports a setup
      // failure.
      s->encMac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
      s->decMac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
      if (!s->enc || !s->dec || !s->encMac || !s->decMac ||
          !internal::ChaChaPolyEvpInit(s->enc, Cipher(row), key) ||
          !internal::ChaChaPolyEvpInit(s->dec, Cipher(row), key))
        return Error::New(fmt::format("crypto: {} key setup failed", row.info.name));
      std::memcpy(s->key, key.data(), key.size());  // for the wide ChaCha20
      break;
    }
    case Backend::Ccm:
      s->enc = EVP_CIPHER_CTX_new();
      s->dec = EVP_CIPHER_CTX_new();
      if (!Cipher(row) || !s->enc || !s->dec ||
          !internal::CcmInit(s->enc, s->dec, Cipher(row), key, row.info.nonceSize, row.info.tagSize))
        return Error::New(fmt::format("crypto: {} key setup failed", row.info.name));
      break;
    case Backend::SodiumXChaCha:
    case Backend::ChaCha8:
      if (!SodiumReady()) return Error::New("crypto: libsodium failed to initialise");
      std::memcpy(s->key, key.data(), key.size());
      break;
    case Backend::Core:
      if (!SodiumReady()) return Error::New("crypto: libsodium failed to initialise");
      s->core = row.core(key);
      if (!s->core) return Error::New(fmt::format("crypto: {} key setup failed", row.info.name));
      break;
  }
  // The info pointer refers to the static table, so it stays valid for as long as the Aead lives.
  return Aead(&row.info, std::move(s));
}

Error Aead::Seal(std::span<uint8_t> out, ByteView nonce, ByteView plaintext, ByteView ad) {
  const size_t tag = info_->tagSize;
  if (nonce.size() != info_->nonceSize) return Error::New("crypto: wrong nonce size");
  if (out.size() < plaintext.size() + tag) return Error::New("crypto: output buffer too small");
  // The libcrypto update calls take int lengths, so larger input would be cut by the casts below.
  // With a 16-byte tag the longest plaintext is 2147483647 - 16 = 2147483631 bytes.
  if (plaintext.size() > INT_MAX - tag || ad.size() > INT_MAX) return Error::New("crypto: message too long");
  uint8_t* o = out.data();
  switch (s_->row->backend) {
    case Backend::OpenSsl: {
      EVP_CIPHER_CTX* c = s_->enc;
      int n = 0;
      // The order is fixed: nonce, then associated data (null output), then text, then Final, and
      // only then is the tag available. Empty parts are skipped, so the possibly null pointer of
      // an empty span does not reach an update. For 100 bytes of plaintext the tag lands in
      // out[100, 116).
      bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                (ad.empty() || EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size())) == 1) &&
                (plaintext.empty() ||
                 EVP_EncryptUpdate(c, o, &n, plaintext.data(), int(plaintext.size())) == 1) &&
                EVP_EncryptFinal_ex(c, o + plaintext.size(), &n) == 1 &&
                EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(tag), o + plaintext.size()) == 1;
      if (!ok) return Error::New("crypto: seal failed");
      return {};
    }
    case Backend::ChaChaPolyEvp:
      if (!internal::ChaChaPolyEvpSeal(s_->enc, s_->encMac, s_->key, o, nonce, plaintext, ad))
        return Error::New("crypto: seal failed");
      return {};
    case Backend::SodiumXChaCha: {
      unsigned long long macLen = 0;
      // The detached form takes the tag's address separately; pointing it just past the ciphertext
      // gives the same layout as the other backends. The nullptr is an argument libsodium does not
      // use.
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(o, o + plaintext.size(), &macLen, plaintext.data(),
                                                          plaintext.size(), ad.data(), ad.size(), nullptr,
                                                          nonce.data(), s_->key);
      return {};
    }
    case Backend::Ccm:
      if (!internal::CcmSeal(s_->enc, o, nonce, plaintext, ad, tag)) return Error::New("crypto: seal failed");
      return {};
    case Backend::ChaCha8:
      // The 8 is the number of ChaCha rounds. Both ChaCha8 rows share this call, and the nonce
      // length, 12 or 24, tells them apart.
      internal::ChaChaPolySeal(s_->key, nonce, 8, o, plaintext, ad);
      return {};
    case Backend::Core:
      if (!s_->core->Seal(o, nonce, plaintext, ad)) return Error::New("crypto: seal failed");
      return {};
  }
  return Error::New("crypto: seal failed");
}

Error Aead::Open(std::span<uint8_t> out, ByteView nonce, ByteView ciphertext, ByteView ad) {
  const size_t tagSize = info_->tagSize;
  if (nonce.size() != info_->nonceSize) return Error::New("crypto: wrong nonce size");
  // Input too short to hold a tag gets the same error as a failed check. It also keeps the
  // subtraction below from wrapping: 40 bytes give len 24, while 15 stop here.
  if (ciphertext.size() < tagSize) return ErrOpen();
  const size_t len = ciphertext.size() - tagSize;
  if (out.size() < len) return Error::New("crypto: output buffer too small");
  if (ciphertext.size() > INT_MAX || ad.size() > INT_MAX) return Error::New("crypto: message too long");
  // The tag is copied first: an in-place open may overwrite nothing of it,
  // but a caller's out may legally end where the tag begins.
  uint8_t tag[16];
  std::memcpy(tag, ciphertext.data() + len, tagSize);
  switch (s_->row->backend) {
    case Backend::OpenSsl: {
      EVP_CIPHER_CTX* c = s_->dec;
      int n = 0;
      uint8_t final[16];
      // The library compares the tag in constant time inside Final.
      bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                (ad.empty() || EVP_DecryptUpdate(c, nullptr, &n, ad.data(), int(ad.size())) == 1) &&
                (len == 0 || EVP_DecryptUpdate(c, out.data(), &n, ciphertext.data(), int(len)) == 1) &&
                EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(tagSize), tag) == 1 &&
                EVP_DecryptFinal_ex(c, final, &n) == 1;
      return ok ? Error() : ErrOpen();
    }
    case Backend::ChaChaPolyEvp:
      return internal::ChaChaPolyEvpOpen(s_->dec, s_->decMac, s_->key, out.data(), nonce, ciphertext.first(len), tag,
                                         ad)
                 ? Error()
                 : ErrOpen();
    case Backend::SodiumXChaCha:
      // libsodium returns nonzero when the tag does not match, and the caller then gets the common
      // ErrOpen.
      if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext.data(), len, tag,
                                                              ad.data(), ad.size(), nonce.data(), s_->key) != 0)
        return ErrOpen();
      return {};
    case Backend::Ccm:
      return internal::CcmOpen(s_->dec, out.data(), nonce, ciphertext.first(len), tag, ad, tagSize) ? Error()
                                                                                                      : ErrOpen();
    case Backend::ChaCha8:
      return internal::ChaChaPolyOpen(s_->key, nonce, 8, out.data(), ciphertext.first(len), tag, ad) ? Error()
                                                                                                       : ErrOpen();
    case Backend::Core:
      return s_->core->Open(out.data(), nonce, ciphertext.first(len), tag, ad) ? Error() : ErrOpen();
  }
  return ErrOpen();
}

Result<Bytes> Aead::Seal(ByteView nonce, ByteView plaintext, ByteView ad) {
  Bytes out(plaintext.size() + info_->tagSize);
  if (Error e = Seal(std::span<uint8_t>(out), nonce, plaintext, ad)) return e;
  return out;
}

Result<Bytes> Aead::Open(ByteView nonce, ByteView ciphertext, ByteView ad) {
  // Checked here as well as in the span form, because the buffer size below is computed first and
  // would wrap for input shorter than the tag.
  if (ciphertext.size() < info_->tagSize) return ErrOpen();
  // Never empty, so the output pointer is valid even for an empty message.
  Bytes out(ciphertext.size() - info_->tagSize + 1);
  if (Error e = Open(std::span<uint8_t>(out), nonce, ciphertext, ad)) return e;
  // Drops the spare byte: a 40-byte ciphertext gets a 25-byte buffer, 24 bytes are decrypted and
  // 24 are returned.
  out.pop_back();
  return out;
}

}  // namespace zantor::platform::crypto
