// The client side of the VLESS encryption layer "mlkem768x25519plus": a
// hybrid key exchange (ML-KEM-768 and X25519) run over the raw transport
// connection before the VLESS request, then sealed records that look like
// TLS application data. A chain of server keys ("relays") can sit in front
// of the final server; each learns only its own secret. After one full
// exchange the server may grant a ticket, and later connections resume
// with it, sending their data at once (0-RTT).
//
// Record: 0x17 0x03 0x03 | length (2, big-endian) | sealed plaintext + tag,
// the 5 header bytes as additional data. Each direction counts its own
// nonces and renews its key when the counter wraps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bufio/forward.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/keystream.h"
#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::transport::vless::encryption {

using runtime::Error;
using runtime::IoResult;
using runtime::Result;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Nonce = std::array<uint8_t, 12>;

inline constexpr Nonce MaxNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr size_t TagSize = 16;
inline constexpr size_t MaxRecordPlain = 8192;
inline constexpr size_t MinRecordBody = 17;
inline constexpr size_t MaxRecordBody = 17000;
// Length field (18 sealed bytes) and the hybrid key (1232 sealed bytes) of
// the full client hello.
inline constexpr size_t HelloKeyPart = 18 + 1232;
inline constexpr size_t ServerReplySize = 1088 + 32 + TagSize;  // 1136

// The invalid-header error; DecodeHeader wraps it with the header bytes.
const Error& ErrInvalidHeader();
// A resumed connection's first server record was not a record: the server
// did not take the ticket.
const Error& ErrNewHandshakeNeeded();

// True when the processor has AES and carry-less multiply instructions, so
// AES-256-GCM is faster than ChaCha20-Poly1305.
bool HasAESGCM();

// The sealing state of one direction: the cipher and its nonce counter.
class AEAD {
 public:
  explicit AEAD(platform::crypto::Aead a) : cipher_(std::move(a)) {}

  // With no explicit nonce the counter is incremented (96-bit big-endian,
  // all 0xFF wraps to zero) and used; an explicit nonce leaves it alone.
  Error Seal(std::span<uint8_t> out, ByteView plain, ByteView ad, const Nonce* explicitNonce = nullptr);
  Error Open(std::span<uint8_t> out, ByteView sealed, ByteView ad, const Nonce* explicitNonce = nullptr);
  Result<Bytes> Seal(ByteView plain, const Nonce* explicitNonce = nullptr);
  Result<Bytes> Open(ByteView sealed, const Nonce* explicitNonce = nullptr);

  size_t NonceSize() const { return cipher_.NonceSize(); }
  size_t Overhead() const { return cipher_.Overhead(); }
  const Nonce& Counter() const { return nonce_; }
  // Tests start the counter near its end to reach a key renewal.
  void SetCounter(const Nonce& n) { nonce_ = n; }

 private:
  void next();
  platform::crypto::Aead cipher_;
  Nonce nonce_{};
};

// The cipher key is BLAKE3 in key-derivation mode with the context bytes as
// context string and key as material; AES-256-GCM or ChaCha20-Poly1305.
AEAD NewAEAD(ByteView context, ByteView key, bool useAES);
// AES-256-CTR keyed with BLAKE3 derive-key("VLESS", key), iv as the initial
// counter block.
platform::crypto::KeystreamPtr NewCTR(ByteView key, ByteView iv);

// The body length of a record header; fails (wrapping ErrInvalidHeader)
// when the header is not 0x17 0x03 0x03 with a length from 17 to 17000.
// The length is 0 when the first three bytes are not a record header.
struct Header {
  size_t length = 0;
  Error err;
};
Header DecodeHeader(ByteView h);

class ClientInstance;

// XOR mode "random": masks the five header bytes of every record in both
// directions, so nothing on the wire looks like a record header. Bodies
// pass unchanged; the mask follows the record lengths.
class XorConn final : public platform::bufio::ForwardingConn<> {
 public:
  XorConn(platform::net::ConnPtr c, platform::crypto::KeystreamPtr ctr, platform::crypto::KeystreamPtr peerCTR,
          size_t outSkip, size_t inSkip);
  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;

  // The incoming mask is known only after a resumed connection has read
  // the server's random value.
  void SetPeerCTR(platform::crypto::KeystreamPtr ctr);

 private:
  std::mutex wmu_, rmu_;
  platform::crypto::KeystreamPtr ctr_, peerCTR_;
  size_t outSkip_, inSkip_;
  std::array<uint8_t, 5> outHeader_{}, inHeader_{};
  size_t outHeaderLen_ = 0, inHeaderLen_ = 0;
  Bytes wbuf_;
};

// The protected connection: seals writes into records and opens records
// on read. One reader and one writer may run at once.
class CommonConn final : public platform::bufio::ForwardingConn<> {
 public:
  CommonConn(platform::net::ConnPtr c, bool useAES);

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;

  bool UseAES() const { return useAES_; }

  // Set up by the handshake (and by tests that pair two ends directly).
  void SetConn(platform::net::ConnPtr c) { inner_ = std::move(c); }
  void SetUnitedKey(Bytes k) { unitedKey_ = std::move(k); }
  const Bytes& UnitedKey() const { return unitedKey_; }
  void SetAEAD(AEAD a) { aead_.emplace(std::move(a)); }
  void SetPeerAEAD(AEAD a) { peerAead_.emplace(std::move(a)); }
  void SetPreWrite(Bytes b) { preWrite_ = std::move(b); }
  void SetPeerPadding(size_t n) { peerPadding_ = n; }
  void SetClient(std::shared_ptr<ClientInstance> c) { client_ = std::move(c); }
  // The connection beneath (the raw transport or the header mask over it)
  // and the plaintext opened but not yet read, for a flow that switches to
  // the raw connection part way. Afterwards this connection is not read.
  platform::net::ConnPtr NetConn() const { return inner_; }
  Bytes TakeInput();
  AEAD* WriteState() { return aead_ ? &*aead_ : nullptr; }
  AEAD* ReadState() { return peerAead_ ? &*peerAead_ : nullptr; }

 private:
  IoResult read(std::span<uint8_t> p);

  bool useAES_;
  Bytes unitedKey_;
  // Write side.
  std::mutex wmu_;
  std::optional<AEAD> aead_;
  Bytes preWrite_;
  // Read side.
  std::mutex rmu_;
  std::shared_ptr<ClientInstance> client_;
  std::optional<AEAD> peerAead_;
  std::optional<size_t> peerPadding_;
  Bytes rawInput_;
  // Plaintext not yet handed out: rawInput_[inputPos_, inputEnd_).
  size_t inputPos_ = 0, inputEnd_ = 0;
  Error failed_;
};

// Server keys: an X25519 public key or an ML-KEM-768 encapsulation key.
struct ServerKey {
  Bytes bytes;       // 32 or 1184
  bool mlkem = false;
};

struct PaddingEntry {
  int a = 0, b = 0, c = 0;
};

Result<std::pair<std::vector<PaddingEntry>, std::vector<PaddingEntry>>> ParsePadding(std::string_view setting);

// One handshake's padding: the per-write lengths (their sum is P) and the
// gaps in milliseconds after each write.
struct Padding {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<int64_t> gaps;
};
Padding CreatPadding(const std::vector<PaddingEntry>& lens, const std::vector<PaddingEntry>& gaps);

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Error Init(std::vector<Bytes> keys, uint32_t xorMode, uint32_t seconds, std::string_view padding);

  // Wraps conn in the protected connection. The full form exchanges the
  // keys with the server first; the resumption form does no I/O and sends
  // its hello in front of the first record. The context bounds the waits
  // between padded hello pieces.
  Result<std::shared_ptr<CommonConn>> Handshake(const runtime::Context& ctx, platform::net::ConnPtr conn);

  size_t RelaysLength() const { return relaysLength_; }
  uint32_t XorMode() const { return xorMode_; }
  uint32_t Seconds() const { return seconds_; }
  const std::vector<PaddingEntry>& PaddingLens() const { return paddingLens_; }
  const std::vector<PaddingEntry>& PaddingGaps() const { return paddingGaps_; }
  // Whether a ticket is held and usable now.
  bool HasTicket() const;

  // Tests force one cipher to cover both.
  std::optional<bool> forceAES;

 private:
  friend class CommonConn;
  Result<Bytes> relays(ByteView iv, Bytes& relayKey);

  std::vector<ServerKey> nfsPKeys_;
  std::vector<std::array<uint8_t, 32>> hash32s_;
  size_t relaysLength_ = 0;
  uint32_t xorMode_ = 0;
  uint32_t seconds_ = 0;
  std::vector<PaddingEntry> paddingLens_, paddingGaps_;

  mutable std::shared_mutex mu_;
  std::chrono::system_clock::time_point expire_{};
  Bytes pfsKey_;
  Bytes ticket_;
};

// Builds the client from the configuration string; nullptr (and no error)
// for "" and "none".
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view config);

}  // namespace zantor::transport::vless::encryption
