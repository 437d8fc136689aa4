// AES as a bare block cipher under one key: the building block of the
// constructions that use single AES blocks rather than a mode (QUIC header
// protection masks, VMess auth ids, Shadowsocks 2022 identity and packet
// headers, ShadowsocksR's auth_aes128 block) and of the AEAD modes written
// here around libcrypto's AES (GCM-SIV, and the GCM template's tests).
//
// It runs on libcrypto's ECB, so on the CPU's AES instructions where there
// are any, in constant time. One object may be used from several threads:
// a call holds a small lock, as a libcrypto context takes one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace zantor::platform::crypto {

class AesBlock {
 public:
  static constexpr size_t kBlockSize = 16;

  // AES-128, AES-192 or AES-256 by the key's length; any other length is
  // "crypto/aes: invalid key size N".
  static runtime::Result<AesBlock> New(std::span<const uint8_t> key);

  AesBlock(AesBlock&&) noexcept;
  AesBlock& operator=(AesBlock&&) noexcept;
  ~AesBlock();

  // One block; in and out may be the same storage.
  void Encrypt(std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out) const;
  void Decrypt(std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out) const;
  void Encrypt(std::span<uint8_t, 16> b) const { Encrypt(b, b); }
  void Decrypt(std::span<uint8_t, 16> b) const { Decrypt(b, b); }

  // Each of `blocks` consecutive blocks on its own (ECB), for callers that
  // make many counter blocks at once; out == in allowed.
  void EncryptBlocks(uint8_t* out, const uint8_t* in, size_t blocks) const;

  // Replaces the key with one of the same length (constructions that derive
  // a key per message keep one object); false for another length.
  bool Rekey(std::span<const uint8_t> key);

  size_t KeySize() const;

 private:
  struct State;
  explicit AesBlock(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zantor::platform::crypto
