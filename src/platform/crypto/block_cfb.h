// Full-block CFB (segment size = block size) over the block ciphers of the
// packet-encryption layer of KCP sessions, plus Salsa20 with the original
// 8-byte nonce. AES, Triple DES, CAST5 and Blowfish run on libcrypto (the
// last two from its legacy provider, loaded into a library context of its
// own), Twofish on nettle, TEA and XTEA on our own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/result.h"

namespace zantor::platform::crypto {

enum class CfbCipher { Aes, Tea, Xtea, TripleDes, Cast5, Blowfish, Twofish, Sm4 };

// Not thread-safe: give each direction its own instance.
class BlockCfb {
 public:
  // Fails with the cipher's own message when the key length is not one it
  // accepts (AES 16/24/32, TEA/XTEA/CAST5/SM4 16, Triple DES 24, Blowfish
  // 4..56, Twofish 16/24/32).
  static runtime::Result<std::unique_ptr<BlockCfb>> New(CfbCipher cipher, std::span<const uint8_t> key);
  virtual ~BlockCfb() = default;

  virtual size_t BlockSize() const = 0;
  // In place, starting from iv (its first BlockSize() bytes). A final
  // partial block is XORed with the current keystream block.
  virtual void Encrypt(std::span<uint8_t> data, std::span<const uint8_t> iv) = 0;
  virtual void Decrypt(std::span<uint8_t> data, std::span<const uint8_t> iv) = 0;
};

// XORs data in place with the Salsa20 keystream of key (32 bytes) and the
// 8-byte nonce.
void Salsa20Xor(std::span<uint8_t> data, std::span<const uint8_t, 8> nonce, std::span<const uint8_t, 32> key);

}  // namespace zantor::platform::crypto
