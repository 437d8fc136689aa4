// The Shadowsocks 2022 methods: keys given as base64 in the password (a
// colon-separated list for identity headers), BLAKE3 session subkeys, a
// request with a timestamp and padding that the server answers with the
// request salt, and self-contained UDP packets with session ids, packet
// counters and a replay window per server session.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/crypto/aead.h"
#include "platform/crypto/aes_block.h"
#include "protocol/shadowsocks/method.h"

namespace zantor::protocol::shadowsocks::shadowaead_2022 {

extern const std::string_view kMethods[6];

extern const Error ErrBadHeaderType;         // "bad header type"
extern const Error ErrBadTimestamp;          // "bad timestamp"
extern const Error ErrBadRequestSalt;        // "bad request salt"
extern const Error ErrPacketIdNotUnique;     // "packet id not unique"
extern const Error ErrSessionChangedTwice;   // "server session changed more than once during the last minute"
extern const Error ErrBadClientSessionId;    // "bad client session id"
extern const Error ErrBadServerSessionId;    // "bad server session id"
extern const Error ErrEihChacha;             // "Shadowsocks 2022 EIH support only available in AES ciphers"

// The server's timestamps may be this far from our clock, either way.
inline constexpr int64_t kMaxTimeDiff = 30;
// Payload bytes of one stream chunk.
inline constexpr size_t kMaxChunk = 32734;
// The request (salt, identity headers, both headers and as much of the
// first payload as fits) leaves in one write of at most this many bytes.
inline constexpr size_t kRequestBuffer = 32768;

// BLAKE3 derive-key of key || salt under the session-subkey context.
Bytes SessionKey(ByteView key, ByteView salt, size_t len);

// One AES block in either direction under a fixed key (identity headers
// and the UDP packet header).
using platform::crypto::AesBlock;

// The replay filter of one server session: the highest id seen and a ring
// of 8192 bits below it, of which 8128 count.
class SlidingWindow {
 public:
  bool Check(uint64_t x) const;
  void Add(uint64_t x);
  void Reset() { *this = SlidingWindow(); }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, 128> ring_{};
};

class Method final : public shadowsocks::Method, public std::enable_shared_from_this<Method> {
 public:
  Result<platform::net::ConnPtr> DialConn(platform::net::ConnPtr conn, const Destination& dest) override;
  platform::net::ConnPtr DialEarlyConn(platform::net::ConnPtr conn, const Destination& dest) override;
  platform::net::PacketConnPtr DialPacketConn(platform::net::PacketConnPtr pc, platform::net::Addr server) override;

  size_t KeySaltLength() const { return keySaltLength_; }
  bool IsAes() const { return udpCipherKind_ == std::nullopt; }
  int64_t Now() const;  // whole seconds since the Unix epoch
  const Bytes& UserKey() const { return pskList_.back(); }
  Result<platform::crypto::Aead> Constructor(ByteView key) const { return platform::crypto::Aead::New(kind_, key); }
  size_t IdentityCount() const { return pskList_.size() - 1; }
  const std::optional<platform::crypto::AeadKind>& UdpCipherKind() const { return udpCipherKind_; }
  const AesBlock& UdpBlockEncrypt() const { return *udpBlockEncrypt_; }
  const AesBlock& UdpBlockDecrypt() const { return *udpBlockDecrypt_; }
  const AesBlock& IdentityBlock(size_t i) const { return identityBlocks_[i]; }
  const std::array<uint8_t, 16>& PskHash(size_t i) const { return pskHash_[i]; }
  // The identity headers of a stream request with this salt.
  void IdentityHeaders(ByteView salt, std::span<uint8_t> out) const;

 private:
  friend Result<MethodPtr> NewMethod(std::string_view, const MethodOptions&);
  size_t keySaltLength_ = 0;
  platform::crypto::AeadKind kind_{};
  std::function<std::chrono::system_clock::time_point()> timeFunc_;
  std::optional<platform::crypto::AeadKind> udpCipherKind_;  // the chacha methods' packet AEAD
  std::optional<AesBlock> udpBlockEncrypt_, udpBlockDecrypt_;
  std::vector<AesBlock> identityBlocks_;  // AES under each key but the last
  std::vector<Bytes> pskList_;
  std::vector<std::array<uint8_t, 16>> pskHash_;
};

Result<MethodPtr> NewMethod(std::string_view name, const MethodOptions& o);

}  // namespace zantor::protocol::shadowsocks::shadowaead_2022
