/*
 * Creates stream ciphers that share one XorKeyStream interface. NewKeystream checks key and IV
 * against a size table, then picks the engine: libcrypto for the AES modes and RC4, ChaChaStream
 * for the ChaCha kinds. NewRc4, NewChaCha and NewChaCha20At can also be called directly, and the
 * last of these runs on libcrypto. The cipher's position lives in the returned object, so
 * successive calls continue the stream.
 */
#include "platform/crypto/keystream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <fmt/format.h>
#include <algorithm>
#include <climits>

#include "platform/crypto/chacha.h"

namespace zantor::platform::crypto {

using runtime::Error;
using runtime::Result;

namespace {

// Kind, name, key size and IV size in bytes. Info and fetchAes index by the enumerator's value, so
// each row must stand at the position of its kind; a new kind needs its row in the matching place.
const StreamInfo kStreams[] = {
    {StreamKind::Aes128Ctr, "AES-128-CTR", 16, 16}, {StreamKind::Aes192Ctr, "AES-192-CTR", 24, 16},
    {StreamKind::Aes256Ctr, "AES-256-CTR", 32, 16}, {StreamKind::Aes128Cfb, "AES-128-CFB", 16, 16},
    {StreamKind::Aes192Cfb, "AES-192-CFB", 24, 16}, {StreamKind::Aes256Cfb, "AES-256-CFB", 32, 16},
    {StreamKind::Rc4Md5, "RC4-MD5", 16, 16},        {StreamKind::ChaCha20Ietf, "CHACHA20-IETF", 32, 12},
    {StreamKind::XChaCha20, "XCHACHA20", 32, 24},   {StreamKind::ChaCha20, "CHACHA20", 32, 8},
    {StreamKind::Aes128Ofb, "AES-128-OFB", 16, 16}, {StreamKind::Aes192Ofb, "AES-192-OFB", 24, 16},
    {StreamKind::Aes256Ofb, "AES-256-OFB", 32, 16},
};

// Null for RC4-MD5 and the ChaCha kinds, which are not fetched by name here.
const char* evpName(StreamKind k) {
  switch (k) {
    case StreamKind::Aes128Ctr:
      return "AES-128-CTR";
    case StreamKind::Aes192Ctr:
      return "AES-192-CTR";
    case StreamKind::Aes256Ctr:
      return "AES-256-CTR";
    case StreamKind::Aes128Cfb:
      return "AES-128-CFB";
    case StreamKind::Aes192Cfb:
      return "AES-192-CFB";
    case StreamKind::Aes256Cfb:
      return "AES-256-CFB";
    case StreamKind::Aes128Ofb:
      return "AES-128-OFB";
    case StreamKind::Aes192Ofb:
      return "AES-192-OFB";
    case StreamKind::Aes256Ofb:
      return "AES-256-OFB";
    default:
      return nullptr;
  }
}

// Fetched once per name: a fetch costs more than a key setup.
const EVP_CIPHER* fetchAes(StreamKind k) {
  static const EVP_CIPHER* fetched[std::size(kStreams)] = {};
  // A static's initializer runs once, even when several threads arrive together, so the table is
  // filled before anyone reads it. A slot whose fetch failed stays null, and newEvp turns that
  // into an error.
  static const bool done = [] {
    for (size_t i = 0; i < std::size(kStreams); i++)
      if (const char* n = evpName(kStreams[i].kind)) fetched[i] = EVP_CIPHER_fetch(nullptr, n, nullptr);
    return true;
  }();
  (void)done;
  return fetched[size_t(k)];
}

// RC4 lives in the legacy provider. It is loaded into a library context of
// its own, so the default context (TLS, everything else) keeps offering
// only the default algorithms.
const EVP_CIPHER* fetchRc4() {
  // The result is kept for the life of the process, a null included: if the legacy provider cannot
  // be loaded at the first call, later RC4 setups fail too. The library context must stay alive
  // because the cipher was fetched from it.
  static const EVP_CIPHER* rc4 = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* lc = OSSL_LIB_CTX_new();
    if (!lc || !OSSL_PROVIDER_load(lc, "legacy") || !OSSL_PROVIDER_load(lc, "default")) return nullptr;
    return EVP_CIPHER_fetch(lc, "RC4", nullptr);
  }();
  return rc4;
}

// Takes ownership of a context that already has its key and frees it. dst must have room for
// src.size() bytes.
class evpStream final : public Keystream {
 public:
  explicit evpStream(EVP_CIPHER_CTX* c) : c_(c) {}
  ~evpStream() override { EVP_CIPHER_CTX_free(c_); }
  void XorKeyStream(std::span<uint8_t> dst, ByteView src) override {
    size_t off = 0;
    while (off < src.size()) {
      // EVP_CipherUpdate takes an int length, so long input goes in pieces of at most 1073741823
      // bytes. 3 GiB makes three full pieces and one of 3 bytes; the context carries its position
      // across them, so the split does not show in the output.
      int n = int(std::min<size_t>(src.size() - off, INT_MAX / 2));
      int out = 0;
      // Stream modes: the output is exactly as long as the input.
      EVP_CipherUpdate(c_, dst.data() + off, &out, src.data() + off, n);
      off += size_t(n);
    }
  }

 private:
  EVP_CIPHER_CTX* c_;
};

class chachaStream final : public Keystream {
 public:
  chachaStream(const uint8_t* key, ByteView nonce, int rounds) : s_(key, nonce, rounds) {}
  void XorKeyStream(std::span<uint8_t> dst, ByteView src) override {
    s_.XorKeyStream(dst.data(), src.data(), src.size());
  }

 private:
  ChaChaStream s_;
};

Result<KeystreamPtr> newEvp(const EVP_CIPHER* cipher, ByteView key, const uint8_t* iv, bool enc,
                            std::string_view name) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Two steps: the first init selects the cipher without a key, so that the key length can be set
  // before the second loads the key. RC4 needs this, as its key may be other than the default 16
  // bytes.
  bool ok = cipher && c && EVP_CipherInit_ex2(c, cipher, nullptr, nullptr, enc ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(c, int(key.size())) == 1 &&
            EVP_CipherInit_ex2(c, nullptr, key.data(), iv, enc ? 1 : 0, nullptr) == 1;
  // Covers a null cipher as well, so callers can pass on the result of a fetch unchecked. On
  // success the context belongs to the evpStream.
  if (!ok) {
    EVP_CIPHER_CTX_free(c);
    return Error::New(fmt::format("crypto: {} key setup failed", name));
  }
  return KeystreamPtr(std::make_unique<evpStream>(c));
}

}  // namespace

const StreamInfo& Info(StreamKind kind) {
  return kStreams[size_t(kind)];
}

// Hashes the parts as one string with no separators: {key, iv} gives MD5 of key followed by iv.
std::array<uint8_t, 16> Md5(std::initializer_list<ByteView> parts) {
  std::array<uint8_t, 16> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_md5(), nullptr);
  for (ByteView p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

// The stream starts at the given 64-byte block: counter 1 skips the first 64 bytes. In the IV that
// counter is 01 00 00 00.
Result<KeystreamPtr> NewChaCha20At(ByteView key32, ByteView nonce12, uint32_t counter) {
  if (key32.size() != 32 || nonce12.size() != 12) return Error::New("crypto: ChaCha20 needs a 32-byte key and a 12-byte nonce");
  // libcrypto's 16-byte IV: the block counter (little endian), then the nonce.
  uint8_t iv[16] = {uint8_t(counter), uint8_t(counter >> 8), uint8_t(counter >> 16), uint8_t(counter >> 24)};
  std::copy(nonce12.begin(), nonce12.end(), iv + 4);
  return newEvp(EVP_chacha20(), key32, iv, true, "ChaCha20");
}

Result<KeystreamPtr> NewRc4(ByteView key) {
  if (key.empty() || key.size() > 256) return Error::New("crypto: RC4 needs a key of 1 to 256 bytes");
  return newEvp(fetchRc4(), key, nullptr, true, "RC4");
}

// Does not check the key length, so direct callers must pass 32 bytes.
KeystreamPtr NewChaCha(ByteView key32, ByteView nonce, int rounds) {
  if (nonce.size() == 24) {
    // The extended nonce: subkey from HChaCha20 whatever the rounds of the
    // stream. Both ChaCha8 stacks use this, and it is how the
    // extended-nonce construction is defined (the subkey step is the
    // 20-round HChaCha of the XChaCha design, the round count only names
    // the keystream): one rule, so the two stacks agree byte for byte.
    uint8_t sub[32];
    // HChaCha takes the first 16 nonce bytes, and the last 8 become the nonce of the stream under
    // the subkey.
    HChaCha(sub, key32.data(), nonce.data(), 20);
    auto s = std::make_unique<chachaStream>(sub, nonce.subspan(16, 8), rounds);
    OPENSSL_cleanse(sub, sizeof sub);
    return s;
  }
  return std::make_unique<chachaStream>(key32.data(), nonce, rounds);
}

Result<KeystreamPtr> NewKeystream(StreamKind kind, ByteView key, ByteView iv, Direction dir) {
  const StreamInfo& info = Info(kind);
  // Both sizes are checked up front, because further down key and IV are partly handed on as bare
  // pointers without a length.
  if (key.size() != info.keySize)
    return Error::New(
        fmt::format("crypto: {} needs a {}-byte key, got {}", info.name, info.keySize, key.size()));
  if (iv.size() != info.ivSize)
    return Error::New(
        fmt::format("crypto: {} needs a {}-byte IV, got {}", info.name, info.ivSize, iv.size()));
  switch (kind) {
    case StreamKind::Rc4Md5: {
      // The IV's whole effect is in this hash: RC4 itself has none, so a fresh IV is what gives
      // each stream its own key.
      auto k = Md5({key, iv});
      auto s = NewRc4(k);
      OPENSSL_cleanse(k.data(), k.size());
      return s;
    }
    case StreamKind::ChaCha20Ietf:
    case StreamKind::XChaCha20:
    case StreamKind::ChaCha20:
      // The IV length picks the variant: 24 bytes take the subkey step, 12 and 8 go to the stream
      // as they are.
      return NewChaCha(key, iv, 20);
    default:
      // The direction matters for CFB, which feeds ciphertext back. The other kinds XOR with a
      // keystream independent of the data, so encrypting and decrypting are the same operation.
      return newEvp(fetchAes(kind), key, iv.data(), dir == Direction::Encrypt, info.name);
  }
}

}  // namespace zantor::platform::crypto
