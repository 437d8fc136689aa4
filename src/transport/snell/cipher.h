// The key schedule and cipher of Snell versions 1 to 3. Each direction of a
// connection starts with its own 16-byte salt; the direction's key is
// Argon2id of the pre-shared key over that salt (3 passes, 8 KiB, one lane,
// 32 bytes). Version 1 seals with ChaCha20-Poly1305 under all 32 bytes,
// versions 2 and 3 with AES-128-GCM under the first 16. The chunks
// themselves are the engine's AEAD stream (shadowaead), given this cipher.
#pragma once

#include "transport/shadowsocks/shadowaead/shadowaead.h"

namespace zantor::transport::snell {

namespace shadowaead = transport::shadowsocks::shadowaead;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kSaltSize = 16;

// The 32-byte Argon2id output for psk and one direction's salt.
Result<Bytes> DeriveKey(ByteView psk, ByteView salt);

class snellCipher final : public shadowaead::Cipher {
 public:
  // Version 1 takes ChaCha20-Poly1305; any other version AES-128-GCM.
  snellCipher(ByteView psk, int version);
  ~snellCipher() override;

  Result<platform::crypto::Aead> Decrypter(ByteView salt) const override { return makeAEAD(salt); }
  Result<platform::crypto::Aead> Encrypter(ByteView salt) const override { return makeAEAD(salt); }
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  Result<platform::crypto::Aead> makeAEAD(ByteView salt) const;

  Bytes psk_;
  size_t keySize_;
  platform::crypto::AeadKind kind_;
};

// The cipher for version, as the AEAD stream takes it.
shadowaead::CipherPtr NewCipher(ByteView psk, int version);

}  // namespace zantor::transport::snell
