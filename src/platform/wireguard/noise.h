// WireGuard's handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s, as the
// WireGuard paper specifies it) and its message layouts, as functions over
// bytes and a per-peer handshake record: no sockets, no clock of its own, no
// randomness except what the caller passes in, so every step can be tested
// and fuzzed on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/crypto/x25519.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace zantor::platform::wireguard {

using runtime::Error;
using runtime::Result;
using Key = std::array<uint8_t, 32>;
using Tai64n = std::array<uint8_t, 12>;
using Mac = std::array<uint8_t, 16>;

// The published message kinds and their type numbers.
enum class MessageKind : uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;  // type, receiver, counter
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeepaliveSize = kTransportHeaderSize + kTagSize;  // 32

// Where the MACs sit: mac1 covers everything before it, mac2 everything
// before it, mac1 included.
inline constexpr size_t kInitiationMac1 = 116;
inline constexpr size_t kResponseMac1 = 60;

struct Initiation {
  uint32_t type = 1;
  uint32_t sender = 0;
  Key ephemeral{};
  std::array<uint8_t, 32 + kTagSize> encStatic{};
  std::array<uint8_t, 12 + kTagSize> encTimestamp{};
  Mac mac1{}, mac2{};

  void Encode(std::span<uint8_t, kInitiationSize> out) const;
  static Initiation Decode(std::span<const uint8_t, kInitiationSize> in);
};

struct Response {
  uint32_t type = 2;
  uint32_t sender = 0;
  uint32_t receiver = 0;
  Key ephemeral{};
  std::array<uint8_t, kTagSize> encEmpty{};
  Mac mac1{}, mac2{};

  void Encode(std::span<uint8_t, kResponseSize> out) const;
  static Response Decode(std::span<const uint8_t, kResponseSize> in);
};

struct CookieReply {
  uint32_t type = 3;
  uint32_t receiver = 0;
  std::array<uint8_t, 24> nonce{};
  std::array<uint8_t, 16 + kTagSize> encCookie{};

  void Encode(std::span<uint8_t, kCookieReplySize> out) const;
  static CookieReply Decode(std::span<const uint8_t, kCookieReplySize> in);
};

// Little-endian helpers of the message layouts.
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32;
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, uint32_t(v));
  StoreLE32(p + 4, uint32_t(v >> 32));
}

// The device's own key pair.
struct Identity {
  Key priv{};
  Key pub{};
  bool IsSet() const;
};

// TAI64N of a wall-clock time, with the nanoseconds rounded down to about
// 16 ms so that the timestamp does not give away the sender's clock
// precisely. Timestamps compare as byte strings.
Tai64n Timestamp(std::chrono::system_clock::time_point t);

// One peer's handshake in progress.
struct Handshake {
  enum class State { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };
  State state = State::Zeroed;
  Key hash{}, chainKey{};
  Key presharedKey{};
  Key remoteStatic{};
  Key precomputedStaticStatic{};  // DH(own static, remote static); zero when the remote key is unusable
  crypto::X25519KeyPair localEphemeral{};
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Tai64n lastTimestamp{};
  runtime::TimePoint lastInitiationConsumed{};
  runtime::TimePoint lastSentHandshake{};

  // Sets the remote static key (and recomputes the static-static secret).
  void SetRemoteStatic(const Identity& local, const Key& remote);
  // Forgets the handshake in progress (the keys of the peer stay).
  void Clear();
};

// The initiator's first message. typeValue is the value of the type field
// (1 for plain WireGuard); the MACs are left zero for the caller.
Result<Initiation> CreateInitiation(const Identity& local, Handshake& hs, uint32_t localIndex,
                                    const crypto::X25519KeyPair& ephemeral, const Tai64n& now,
                                    uint32_t typeValue);

// The responder's reading of an initiation, before it knows the peer:
// the sender's static key and what must be committed to that peer's
// handshake once the timestamp and flood checks pass.
struct ConsumedInitiation {
  Key remoteStatic{};
  Key hash{}, chainKey{};
  Key remoteEphemeral{};
  Tai64n timestamp{};
  uint32_t remoteIndex = 0;
};
// First half: decrypts the sender's static key.
Result<ConsumedInitiation> ReadInitiation(const Identity& local, const Initiation& msg);
// Second half, with the peer found by that key: decrypts and checks the
// timestamp. Commits into hs on success.
Error FinishInitiation(const Identity& local, Handshake& hs, ConsumedInitiation& c, const Initiation& msg,
                       runtime::TimePoint now);

Result<Response> CreateResponse(Handshake& hs, uint32_t localIndex, const crypto::X25519KeyPair& ephemeral,
                                uint32_t typeValue);
Error ConsumeResponse(const Identity& local, Handshake& hs, const Response& msg);

// The transport keys of a finished handshake; zeroes its secrets.
struct SessionKeys {
  Key send{}, recv{};
  bool initiator = false;
  uint32_t localIndex = 0, remoteIndex = 0;
};
Result<SessionKeys> DeriveKeys(Handshake& hs);

// mac1's key for messages sent to the holder of pub, and the key that
// protects cookies sent by it.
Key Mac1Key(const Key& pub);
Key CookieKey(const Key& pub);
Mac ComputeMac(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Initiations from one peer closer together than this are dropped
// unanswered.
inline constexpr runtime::Duration kHandshakeInitiationRate = std::chrono::milliseconds(50);

}  // namespace zantor::platform::wireguard
