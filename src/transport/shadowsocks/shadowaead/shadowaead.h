// The engine's own Shadowsocks AEAD connections, for the protocols that
// layer their own header over a Shadowsocks stream (Trojan's Shadowsocks
// layer, Snell): a salt, then sealed chunks carrying exactly what the
// caller writes (no destination). Compared with the method registry's
// stream: the salt goes in a write of its own; readers keep only the low 14
// bits of a length; a zero length is the peer's end of stream ("zero
// chunk"), sent by WriteEndOfStream.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/bufio/forward.h"
#include "platform/crypto/aead.h"
#include "runtime/result.h"

namespace zantor::transport::shadowsocks::shadowaead {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using platform::crypto::Aead;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;

extern const Error ErrZeroChunk;    // "zero chunk"
extern const Error ErrShortPacket;  // "short packet"

// "key size error: need <n> bytes".
Error KeySizeError(size_t need);

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<Aead> Decrypter(ByteView salt) const = 0;
  virtual Result<Aead> Encrypter(ByteView salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// Subkeys by HKDF-SHA1 ("ss-subkey") from the master key and each salt.
Result<CipherPtr> AESGCM(ByteView psk);
Result<CipherPtr> AESCCM(ByteView psk);
Result<CipherPtr> Chacha20Poly1305(ByteView psk);
Result<CipherPtr> XChacha20Poly1305(ByteView psk);
Result<CipherPtr> Chacha8Poly1305(ByteView psk);
Result<CipherPtr> XChacha8Poly1305(ByteView psk);

inline constexpr size_t kPayloadSizeMask = 0x3FFF;

class Conn final : public platform::bufio::ForwardingConn<> {
 public:
  Conn(platform::net::ConnPtr inner, CipherPtr cipher)
      : ForwardingConn(std::move(inner)), cipher_(std::move(cipher)) {}

  // Never 0 without an error. A failed open leaves the stream out of step,
  // and "zero chunk" ends it: either is kept and returned by every later
  // read.
  IoResult Read(std::span<uint8_t> p) override;
  // An empty write is a no-op: the end-of-stream marker has its own call.
  IoResult Write(std::span<const uint8_t> p) override;
  // Sends the sealed zero length that the peer reads as "zero chunk" (the
  // salt first, if nothing was written yet).
  Error WriteEndOfStream();
  // Reads on past a "zero chunk" that ended the peer's last message, for a
  // protocol that carries message after message on one stream (a pooled
  // Snell connection). No read may run at the same time. Other kept errors
  // stay.
  void ResumeAfterZeroChunk() {
    if (rerr_ == ErrZeroChunk) rerr_ = {};
  }

  const CipherPtr& GetCipher() const { return cipher_; }

 private:
  Error startWrite();
  Error readChunk();
  CipherPtr cipher_;
  // One buffer per direction for the connection's life, reused for every
  // chunk: a chunk costs no allocation, nor a take and give-back of a pool.
  // Write side.
  std::mutex wmu_;
  std::optional<Aead> enc_;
  Bytes wnonce_, wbuf_;
  // Read side.
  std::optional<Aead> dec_;
  Bytes rnonce_, rbuf_;
  size_t roff_ = 0, rend_ = 0;
  Error rerr_;
};

// One packet: the salt, then the plaintext sealed under the zero nonce.
// dst must hold SaltSize + plaintext + 16 bytes ("short buffer").
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, ByteView plaintext, const Cipher& c);
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, ByteView pkt, const Cipher& c);

class PacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  PacketConn(platform::net::PacketConnPtr inner, CipherPtr cipher)
      : ForwardingPacketConn(std::move(inner)), cipher_(std::move(cipher)) {}
  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;

 private:
  CipherPtr cipher_;
};

}  // namespace zantor::transport::shadowsocks::shadowaead
