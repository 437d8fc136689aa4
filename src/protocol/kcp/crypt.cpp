/*
 * Protects KCP datagrams in place and checks them on arrival, with one class per cipher kind
 * behind the BlockCrypt interface. SealDatagram draws a fresh nonce, then either seals through the
 * AEAD or writes a CRC of the payload and encrypts the whole buffer. OpenDatagram undoes this and
 * returns a view into the same buffer. The CFB and AEAD kinds hold one locked cipher per
 * direction; the others need no lock because their key data does not change after construction.
 */
#include "protocol/kcp/crypt.h"

#include <sys/random.h>

#include <array>
#include <cstring>
#include <mutex>

namespace zantor::protocol::kcp {
namespace {

using platform::crypto::BlockCfb;

// The two directions keep separate ciphers and locks, so the output task
// and the reader task never wait for each other.
class blockCrypt final : public BlockCrypt {
 public:
  blockCrypt(std::unique_ptr<BlockCfb> enc, std::unique_ptr<BlockCfb> dec)
      : enc_(std::move(enc)), dec_(std::move(dec)) {}
  void Encrypt(std::span<uint8_t> b) override {
    std::lock_guard lk(encMu_);
    enc_->Encrypt(b, initialVector);
  }
  void Decrypt(std::span<uint8_t> b) override {
    std::lock_guard lk(decMu_);
    dec_->Decrypt(b, initialVector);
  }

 private:
  std::mutex encMu_, decMu_;
  std::unique_ptr<BlockCfb> enc_, dec_;
};

// Salsa20 XORs a keystream over the data, so one routine both encrypts and decrypts.
class salsa20BlockCrypt final : public BlockCrypt {
 public:
  // Copies without a length check; NewSalsa20BlockCrypt has already made sure of 32 bytes.
  explicit salsa20BlockCrypt(std::span<const uint8_t> key) { std::memcpy(key_.data(), key.data(), 32); }
  // Bytes 0-7 are the Salsa20 nonce and travel in clear.
  void Encrypt(std::span<uint8_t> b) override { run(b); }
  void Decrypt(std::span<uint8_t> b) override { run(b); }

 private:
  void run(std::span<uint8_t> b) {
    if (b.size() <= 8) return;
    std::array<uint8_t, 8> nonce;
    std::memcpy(nonce.data(), b.data(), 8);
    // The first 8 bytes are skipped so the receiver can read the same nonce; transforming them too
    // would leave it unable to rebuild the keystream.
    platform::crypto::Salsa20Xor(b.subspan(8), nonce, key_);
  }
  std::array<uint8_t, 32> key_;
};

class xorBlockCrypt final : public BlockCrypt {
 public:
  explicit xorBlockCrypt(std::span<const uint8_t> table) : table_(table.begin(), table.end()) {}
  void Encrypt(std::span<uint8_t> b) override { run(b); }
  void Decrypt(std::span<uint8_t> b) override { run(b); }

 private:
  void run(std::span<uint8_t> b) {
    // Bytes past the end of the table stay as they are; a 1500-byte table covers a 1400-byte
    // datagram whole.
    size_t n = std::min(b.size(), table_.size());
    for (size_t i = 0; i < n; i++) b[i] ^= table_[i];
  }
  std::vector<uint8_t> table_;
};

// Leaves the bytes alone, yet SealDatagram still writes the 20-byte header, so damage is caught by
// the CRC.
class noneBlockCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

class aeadCrypt final : public BlockCrypt {
 public:
  aeadCrypt(platform::crypto::Aead seal, platform::crypto::Aead open)
      : seal_(std::move(seal)), open_(std::move(open)) {}
  bool IsAead() const override { return true; }
  // Never called for this kind: the session seals and opens instead.
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
  bool Seal(Bytes& b) override {
    if (b.size() < aeadNonceSize) return false;
    // Taken before the resize. A 112-byte b has 12 nonce and 100 plaintext bytes; it grows to 128,
    // and body then spans 116 bytes, 100 of text and 16 for the tag.
    size_t plain = b.size() - aeadNonceSize;
    b.resize(b.size() + aeadTagSize);
    std::lock_guard lk(sealMu_);
    // Made after the resize, since a reallocation would leave an earlier span dangling.
    auto body = std::span<uint8_t>(b).subspan(aeadNonceSize);
    return !seal_.Seal(body, std::span<const uint8_t>(b.data(), aeadNonceSize), body.first(plain), {});
  }
  std::optional<size_t> Open(std::span<uint8_t> b) override {
    // A datagram of exactly 28 bytes passes and stands for an empty plaintext.
    if (b.size() < aeadNonceSize + aeadTagSize) return std::nullopt;
    std::lock_guard lk(openMu_);
    auto body = b.subspan(aeadNonceSize);
    if (open_.Open(body, b.first(aeadNonceSize), body, {})) return std::nullopt;
    return body.size() - aeadTagSize;
  }

 private:
  std::mutex sealMu_, openMu_;
  platform::crypto::Aead seal_, open_;
};

// Built on first use; C++ makes the initialisation of a local static thread-safe. Each entry is
// the remainder for one byte, low bit first: 128 shifts right seven times to 1, and the eighth
// step gives t[128] = 0xEDB88320.
const std::array<uint32_t, 256>& crcTable() {
  static const auto t = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return t;
}

}  // namespace

runtime::Result<std::shared_ptr<BlockCrypt>> NewBlockCrypt(platform::crypto::CfbCipher cipher,
                                                           std::span<const uint8_t> key) {
  auto enc = BlockCfb::New(cipher, key);
  if (!enc) return enc.error();
  auto dec = BlockCfb::New(cipher, key);
  if (!dec) return dec.error();
  return std::shared_ptr<BlockCrypt>(new blockCrypt(std::move(*enc), std::move(*dec)));
}

runtime::Result<std::shared_ptr<BlockCrypt>> NewSalsa20BlockCrypt(std::span<const uint8_t> key) {
  if (key.size() < 32) return runtime::Error::New("salsa20: key must be 32 bytes");
  return std::shared_ptr<BlockCrypt>(new salsa20BlockCrypt(key));
}

std::shared_ptr<BlockCrypt> NewSimpleXORBlockCrypt(std::span<const uint8_t> table) {
  return std::make_shared<xorBlockCrypt>(table);
}

std::shared_ptr<BlockCrypt> NewNoneBlockCrypt() {
  return std::make_shared<noneBlockCrypt>();
}

runtime::Result<std::shared_ptr<BlockCrypt>> NewAESGCMCrypt(std::span<const uint8_t> key) {
  using platform::crypto::AeadKind;
  AeadKind kind;
  if (key.size() == 16) {
    kind = AeadKind::Aes128Gcm;
  } else if (key.size() == 24) {
    kind = AeadKind::Aes192Gcm;
  } else if (key.size() == 32) {
    kind = AeadKind::Aes256Gcm;
  } else {
    return runtime::Error::New("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  auto s = platform::crypto::Aead::New(kind, key);
  if (!s) return s.error();
  auto o = platform::crypto::Aead::New(kind, key);
  if (!o) return o.error();
  return std::shared_ptr<BlockCrypt>(new aeadCrypt(std::move(*s), std::move(*o)));
}

size_t CryptHeaderSize(const BlockCrypt* c) {
  if (c == nullptr) return 0;
  return c->IsAead() ? aeadNonceSize : cryptHeaderSize;
}

// Straight from the kernel: no library state that could be torn down at
// exit while a session's output task still runs.
void FillRand(std::span<uint8_t> b) {
  size_t off = 0;
  while (off < b.size()) {
    // getrandom may deliver fewer bytes than asked, so off advances by what came and the loop asks
    // for the rest.
    ssize_t n = getrandom(b.data() + off, b.size() - off, 0);
    if (n <= 0) continue;  // interrupted; the kernel source does not fail otherwise
    off += size_t(n);
  }
}

uint32_t Crc32(std::span<const uint8_t> b) {
  const auto& t = crcTable();
  // Starting from all ones and inverting at the end makes empty input give 0.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = t[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// b must already hold the header space plus the payload, since first() and subspan() do not check
// lengths. A null cipher leaves b unchanged.
void SealDatagram(BlockCrypt* c, Bytes& b) {
  if (c == nullptr) return;
  if (c->IsAead()) {
    FillRand(std::span<uint8_t>(b).first(aeadNonceSize));
    c->Seal(b);
    return;
  }
  FillRand(std::span<uint8_t>(b).first(nonceSize));
  // Taken over the plaintext, before Encrypt, because the receiver compares it after Decrypt. It
  // is stored low byte first: 0xCBF43926 becomes 26 39 F4 CB.
  uint32_t crc = Crc32(std::span<const uint8_t>(b).subspan(cryptHeaderSize));
  for (int i = 0; i < 4; i++) b[nonceSize + size_t(i)] = uint8_t(crc >> (8 * i));
  c->Encrypt(b);
}

// The result points into b and lives no longer than its memory. Even a rejected datagram may have
// been changed in place.
std::optional<std::span<uint8_t>> OpenDatagram(BlockCrypt* c, std::span<uint8_t> b) {
  if (c == nullptr) return b;
  if (c->IsAead()) {
    auto n = c->Open(b);
    if (!n) return std::nullopt;
    return b.subspan(aeadNonceSize, *n);
  }
  if (b.size() < cryptHeaderSize) return std::nullopt;
  c->Decrypt(b);
  uint32_t want = uint32_t(b[16]) | uint32_t(b[17]) << 8 | uint32_t(b[18]) << 16 | uint32_t(b[19]) << 24;
  if (Crc32(b.subspan(cryptHeaderSize)) != want) return std::nullopt;
  return b.subspan(cryptHeaderSize);
}

}  // namespace zantor::protocol::kcp
