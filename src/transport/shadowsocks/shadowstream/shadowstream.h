// The engine's own Shadowsocks stream-cipher connections (ShadowsocksR and
// Trojan's Shadowsocks layer run over them): an IV in a write of its own,
// then the caller's bytes under the keystream; no destination is added.
// The client IV can be fetched before the first write (ShadowsocksR's
// protocols need it).
#pragma once

#include <memory>
#include <mutex>

#include "platform/bufio/forward.h"
#include "platform/crypto/keystream.h"
#include "runtime/result.h"

namespace zantor::transport::shadowsocks::shadowstream {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using platform::crypto::KeystreamPtr;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;

extern const Error ErrShortPacket;  // "short packet"

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<KeystreamPtr> Decrypter(ByteView iv) const = 0;
  virtual Result<KeystreamPtr> Encrypter(ByteView iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> AESCTR(ByteView key);        // 16, 24 or 32 bytes
Result<CipherPtr> AESCFB(ByteView key);        // 16, 24 or 32 bytes
Result<CipherPtr> RC4MD5(ByteView key);        // any length
Result<CipherPtr> ChaCha20(ByteView key);      // 32 bytes, 8-byte IV
Result<CipherPtr> Chacha20IETF(ByteView key);  // 32 bytes, 12-byte IV
Result<CipherPtr> Xchacha20(ByteView key);     // 32 bytes, 24-byte IV

class Conn final : public platform::bufio::ForwardingConn<> {
 public:
  Conn(platform::net::ConnPtr inner, CipherPtr cipher)
      : ForwardingConn(std::move(inner)), cipher_(std::move(cipher)) {}

  IoResult Read(std::span<uint8_t> p) override;
  // Encrypts through a buffer of its own, in pieces of at most 2048 bytes;
  // the caller's bytes never change. An empty write is a no-op.
  IoResult Write(std::span<const uint8_t> p) override;

  Result<Bytes> ObtainWriteIV();
  Result<Bytes> ObtainReadIV();
  const CipherPtr& GetCipher() const { return cipher_; }

 private:
  CipherPtr cipher_;
  std::mutex wmu_;
  KeystreamPtr w_, r_;
  // wbuf_ is kept for the connection's life and reused for every write: a
  // write costs no allocation, nor a take and give-back of a pool.
  Bytes writeIV_, readIV_, wbuf_;
  Error pendingErr_;  // an error that came with bytes, given on the next read
};

// One packet: the IV, then the plaintext under a fresh keystream.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, ByteView plaintext, const Cipher& c);
// The plaintext, decrypted in place behind the IV.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& c);

class PacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  PacketConn(platform::net::PacketConnPtr inner, CipherPtr cipher)
      : ForwardingPacketConn(std::move(inner)), cipher_(std::move(cipher)) {}
  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;

 private:
  CipherPtr cipher_;
};

}  // namespace zantor::transport::shadowsocks::shadowstream
