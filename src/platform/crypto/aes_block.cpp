#include "platform/crypto/aes_block.h"
#include "runtime/errorf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include <mutex>

namespace zantor::platform::crypto {

namespace {

const EVP_CIPHER* cipherFor(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
  }
  return nullptr;
}

// Each direction is its own context, made without padding so every update
// of whole blocks returns them at once.
EVP_CIPHER_CTX* newContext(const EVP_CIPHER* c, const uint8_t* key, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, enc) != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// The decrypting context is made at the first Decrypt: most users only
// encrypt, and a per-message Rekey then sets up one key schedule, not two.
struct AesBlock::State {
  ~State() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    OPENSSL_cleanse(key, sizeof key);
  }
  const EVP_CIPHER* cipher = nullptr;
  size_t keyLen = 0;
  uint8_t key[32] = {};
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  std::mutex mu;
};

AesBlock::AesBlock(std::unique_ptr<State> s) : s_(std::move(s)) {}
AesBlock::AesBlock(AesBlock&&) noexcept = default;
AesBlock& AesBlock::operator=(AesBlock&&) noexcept = default;
AesBlock::~AesBlock() = default;

runtime::Result<AesBlock> AesBlock::New(std::span<const uint8_t> key) {
  const EVP_CIPHER* c = cipherFor(key.size());
  if (!c) return runtime::Errorf("crypto/aes: invalid key size {}", key.size());
  auto s = std::make_unique<State>();
  s->cipher = c;
  s->keyLen = key.size();
  std::memcpy(s->key, key.data(), key.size());
  s->enc = newContext(c, key.data(), 1);
  if (!s->enc) return runtime::Error::New("crypto/aes: key setup failed");
  return AesBlock(std::move(s));
}

void AesBlock::EncryptBlocks(uint8_t* out, const uint8_t* in, size_t blocks) const {
  std::lock_guard lock(s_->mu);
  int n = 0;
  // Whole blocks without padding on a keyed context cannot fail.
  EVP_CipherUpdate(s_->enc, out, &n, in, int(blocks * kBlockSize));
}

void AesBlock::Encrypt(std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out) const {
  EncryptBlocks(out.data(), in.data(), 1);
}

void AesBlock::Decrypt(std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out) const {
  std::lock_guard lock(s_->mu);
  if (!s_->dec) s_->dec = newContext(s_->cipher, s_->key, 0);
  int n = 0;
  // Only an allocation failure leaves no context; the block is then zeros
  // rather than its input, so nothing passes through unencrypted.
  if (!s_->dec || EVP_CipherUpdate(s_->dec, out.data(), &n, in.data(), int(kBlockSize)) != 1) {
    std::memset(out.data(), 0, kBlockSize);
  }
}

bool AesBlock::Rekey(std::span<const uint8_t> key) {
  if (key.size() != s_->keyLen) return false;
  std::lock_guard lock(s_->mu);
  std::memcpy(s_->key, key.data(), key.size());
  return EVP_CipherInit_ex(s_->enc, nullptr, nullptr, key.data(), nullptr, 1) == 1 &&
         (!s_->dec || EVP_CipherInit_ex(s_->dec, nullptr, nullptr, key.data(), nullptr, 0) == 1);
}

size_t AesBlock::KeySize() const { return s_->keyLen; }

}  // namespace zantor::platform::crypto
