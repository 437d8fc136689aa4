// Packet encryption of KCP datagrams. The block kind (CFB over a block
// cipher, Salsa20, a XOR table, or none) puts a 20-byte header in front:
//   nonce [16] | CRC-32 of the payload, little-endian [4] | payload
// and transforms the whole datagram in place. The AEAD kind (AES-GCM)
// sends nonce [12] | ciphertext | tag [16].
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/crypto/aead.h"
#include "platform/crypto/block_cfb.h"
#include "protocol/kcp/pool.h"
#include "runtime/result.h"

namespace zantor::protocol::kcp {

inline constexpr size_t nonceSize = 16;
inline constexpr size_t crcSize = 4;
inline constexpr size_t cryptHeaderSize = nonceSize + crcSize;
inline constexpr size_t aeadNonceSize = 12;
inline constexpr size_t aeadTagSize = 16;

// The fixed CFB initial vector; the random nonce at the front of every
// datagram gives each datagram its own keystream.
inline constexpr uint8_t initialVector[16] = {0x5e, 0x91, 0xc4, 0x07, 0x3b, 0xd8, 0x62, 0xaf,
                                              0x10, 0x7c, 0xe5, 0x49, 0xb2, 0x0d, 0x96, 0xf3};

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  virtual bool IsAead() const { return false; }
  // In place over the whole datagram. Encrypt and Decrypt may run at the
  // same time (the sending and the receiving task).
  virtual void Encrypt(std::span<uint8_t> b) = 0;
  virtual void Decrypt(std::span<uint8_t> b) = 0;
  // AEAD kind only: seals b[12, len) in place, appending the tag (b must
  // have capacity for it); opens b in place, returning the plaintext size.
  virtual bool Seal(Bytes& b) {
    (void)b;
    return false;
  }
  virtual std::optional<size_t> Open(std::span<uint8_t> b) {
    (void)b;
    return std::nullopt;
  }
};

runtime::Result<std::shared_ptr<BlockCrypt>> NewBlockCrypt(platform::crypto::CfbCipher cipher,
                                                           std::span<const uint8_t> key);
// Uses the first 32 bytes of key.
runtime::Result<std::shared_ptr<BlockCrypt>> NewSalsa20BlockCrypt(std::span<const uint8_t> key);
// table is the 1500-byte XOR table.
std::shared_ptr<BlockCrypt> NewSimpleXORBlockCrypt(std::span<const uint8_t> table);
std::shared_ptr<BlockCrypt> NewNoneBlockCrypt();
runtime::Result<std::shared_ptr<BlockCrypt>> NewAESGCMCrypt(std::span<const uint8_t> key);

// Bytes in front of the payload: 0 without a cipher, 12 AEAD, 20 block.
size_t CryptHeaderSize(const BlockCrypt* c);

// Fills b from the process-wide cryptographic random source.
void FillRand(std::span<uint8_t> b);

uint32_t Crc32(std::span<const uint8_t> b);

// Protects one datagram whose payload starts at CryptHeaderSize(c).
void SealDatagram(BlockCrypt* c, Bytes& b);
// Checks and unprotects one datagram in place; returns the payload, or
// nothing when it is too short or fails its CRC or tag.
std::optional<std::span<uint8_t>> OpenDatagram(BlockCrypt* c, std::span<uint8_t> b);

}  // namespace zantor::protocol::kcp
