// The version 4 record layer: one writer per direction turns bytes into
// records, one reader turns them back.
//
// A direction starts with its 16-byte salt; its key is the library's
// Argon2id derivation (AES-128-GCM over the first 16 bytes). A record is
//
//   sealed header (7 + 16): 04 00 00, padding length P, payload length L
//   padding (P bytes, not encrypted; only on a direction's first record)
//   sealed payload (L + 16)
//
// with the bytes at even offsets below min(P, L + 16) exchanged between the
// padding and the sealed payload. L = 0 is the end-of-stream record (the
// sealed header alone). Nonces are 12-byte little-endian counters, one per
// seal or open.
//
// Record sizes keep early records within 1460 bytes on the wire: the first
// write of a direction may carry 1405 - P payload bytes per record, a write
// after 31 s of silence 1421, and each write that follows within 30 s 1421
// more than the one before, up to 16383. The first record's padding holds
// a chosen number of one bits, so that the record's ratio of one bits to
// zero bits leaves the even balance of random data.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/bufio/reader.h"
#include "protocol/snell/internal/reuse/record.h"
#include "protocol/snell/snell.h"

namespace zantor::protocol::snell::snellv4 {

using snell::CryptoRandom;
using snell::RandomSource;

inline constexpr uint8_t kRecordVersion = 4;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kSealedHeaderSize = kHeaderSize + kTagSize;
inline constexpr size_t kMaxPayload = 16383;
inline constexpr size_t kFirstLimit = 1405;  // less the first record's padding
inline constexpr size_t kBaseLimit = 1421;
inline constexpr size_t kMinInitialPadding = 256;
// Silence after which records shrink back to kBaseLimit.
inline constexpr int64_t kLimitResetSeconds = 31;

extern const Error ErrZeroChunkTrailing;  // "snell: zero chunk has trailing data"

// Puts exactly ones one bits into padding, at random places (31-bit draws
// from rnd). Exposed for its tests.
Error FillPaddingBits(std::span<uint8_t> padding, int64_t ones, const RandomSource& rnd);
// The padding of a first record, given the sealed payload it travels with:
// a count of one bits that moves the record's ratio of ones to zeros into
// [0.4, 0.5) or [1.6, 1.7) when the payload's own ratio is near balance,
// else random bytes.
Error FillPadding(std::span<uint8_t> padding, std::span<const uint8_t> sealed, const RandomSource& rnd);
// Exchanges the bytes at even offsets below min(a.size(), b.size()).
void ExchangeEven(std::span<uint8_t> a, std::span<uint8_t> b);

class RecordWriter final : public reuse::RecordWriter {
 public:
  RecordWriter(std::shared_ptr<runtime::Writer> upstream, ByteView psk, RandomSource rnd = CryptoRandom);
  ~RecordWriter() override;

  // Non-empty: records of at most this call's limit, one upstream write
  // each; the count of input bytes whose records went out. Empty: one
  // end-of-stream record, count 0.
  IoResult Write(std::span<const uint8_t> p) override;
  Error WriteZeroChunk() override;
  // The whole packet as exactly one record; over this moment's limit it
  // fails with ErrPayloadTooLarge, sends nothing and changes no state.
  Error WritePacket(ByteView packet);
  Error WritePacketBuffer(std::span<const uint8_t> packet) override { return WritePacket(packet); }

  bool SaltSent() const;
  // Room a caller leaves in front of a payload (salt and first padding
  // included before the salt has gone).
  size_t FrontHeadroom() const override {
    return SaltSent() ? kSealedHeaderSize : kSaltSize + kSealedHeaderSize + 511;
  }
  size_t RearHeadroom() const override { return kTagSize; }
  size_t WriterMTU() const override { return kMaxPayload; }
  const std::shared_ptr<runtime::Writer>& Upstream() const override { return upstream_; }

 private:
  Error initialize();
  size_t currentLimit(int64_t now) const;
  void commitLimit(size_t limit, int64_t now);
  // One record (padding only while the salt has not gone) in one write.
  Error writeRecord(ByteView payload);

  std::shared_ptr<runtime::Writer> upstream_;
  Bytes psk_;
  RandomSource rnd_;
  std::optional<platform::crypto::Aead> cipher_;
  uint8_t nonce_[12] = {};
  uint8_t salt_[kSaltSize] = {};
  bool saltSent_ = false;
  size_t initialPaddingLen_ = 0;
  size_t payloadLimit_ = 0;
  std::optional<int64_t> lastWrite_;  // seconds on the runtime clock
  Bytes buf_;
  mutable std::mutex mu_;
};

// Records' payloads through the library's record reader (ReadRecord,
// NextRecord, SetCache, Read): ErrEOF at an end-of-stream record.
class RecordReader final : public reuse::RecordReader {
 public:
  RecordReader(std::shared_ptr<runtime::Reader> upstream, ByteView psk);
  ~RecordReader() override;

  // Bytes read from the upstream and not yet used by a record.
  size_t Buffered() const { return buffered_ ? buffered_->Buffered() : 0; }
  const std::shared_ptr<runtime::Reader>& Upstream() const { return upstream_; }

 protected:
  runtime::Result<std::span<uint8_t>> readRecord() override;

 private:
  Error initialize();

  std::shared_ptr<runtime::Reader> upstream_;
  std::shared_ptr<platform::bufio::BufReader> buffered_;
  Bytes psk_;
  std::optional<platform::crypto::Aead> cipher_;
  uint8_t nonce_[12] = {};
  Bytes record_;  // the current record's sealed payload, then its plaintext
  Bytes padding_;
};

}  // namespace zantor::protocol::snell::snellv4
