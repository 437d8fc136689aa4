/*
 * Frames one direction of a byte stream into records and takes them apart again, in three modes
 * that share a 7-byte header but differ in encryption and cover bytes. A writer builds records in
 * a reused buffer under its lock and passes them upstream; a reader pulls a header, then as much
 * as that header announces. Each encrypted side makes its key at its first record, from a salt the
 * writer draws and the reader finds in the stream. After that both must step nonce and, in mode
 * default, record number in the same order, since neither is sent.
 */
#include "protocol/snell/snellv6/record.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/bufio/reader.h"
#include "runtime/clock.h"

namespace zantor::protocol::snell::snellv6 {

const Error ErrUnknownMode = Error::New("snell: unknown v6 mode");
const Error ErrInvalidMode = Error::New("snell: invalid v6 mode");
const Error ErrUnexpectedPadding = Error::New("snell: unexpected padding in non-default record");

Result<Mode> ParseMode(std::string_view text) {
  if (text.empty() || text == "default") return Mode::Default;
  if (text == "unshaped") return Mode::Unshaped;
  if (text == "unsafe-raw") return Mode::UnsafeRaw;
  return Extend(ErrUnknownMode, text);
}

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::Default:
      return "default";
    case Mode::Unshaped:
      return "unshaped";
    case Mode::UnsafeRaw:
      return "unsafe-raw";
  }
  // Reached only for a value outside the enum, such as a cast integer; the text is that of
  // ErrInvalidMode.
  return "snell: invalid v6 mode";
}

namespace {

using platform::crypto::Aead;

// Reads runtime::Now() and not a std clock, so that a ManualClock can drive the idle reset in
// shapedWriter.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime::Now().time_since_epoch()).count();
}

// Both lengths must fit 16 bits, as higher bits are dropped. A padding of 300 and a payload of 5
// give 04 00 00 01 2C 00 05.
void putHeader(uint8_t* h, size_t padding, size_t payload) {
  h[0] = 4;
  h[1] = h[2] = 0;
  h[3] = uint8_t(padding >> 8);
  h[4] = uint8_t(padding);
  h[5] = uint8_t(payload >> 8);
  h[6] = uint8_t(payload);
}

// The pre-shared key, wiped when its holder goes.
struct secretKey {
  Bytes bytes;
  explicit secretKey(ByteView b) : bytes(b.begin(), b.end()) {}
  // OPENSSL_cleanse and not memset: a compiler may drop a plain memset on memory that is about to
  // be freed.
  ~secretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Writers.

class writerBase : public reuse::RecordWriter {
 public:
  writerBase(std::shared_ptr<runtime::Writer> upstream, ByteView psk, RandomSource rnd)
      : upstream_(std::move(upstream)), psk_(psk), rnd_(std::move(rnd)) {}
  const std::shared_ptr<runtime::Writer>& Upstream() const override { return upstream_; }

 protected:
  // Draws the direction's salt and makes its key, once.
  Error open() {
    // The cipher doubles as the "already open" mark. It is set last, so a failed draw or key
    // derivation leaves it empty and the next call starts over with a new salt.
    if (cipher_) return {};
    if (Error e = rnd_(salt_)) return e;
    auto a = DirectionAEAD(psk_.bytes, salt_);
    if (!a) return a.error();
    cipher_.emplace(std::move(a).value());
    return {};
  }
  // The nonce moves on even when sealing fails, so no value is used twice under one key. Needs
  // open() first; a record with payload uses two nonces, header then payload, and an end record
  // one.
  Error seal(std::span<uint8_t> out, ByteView plain, ByteView ad) {
    Error e = cipher_->Seal(out, nonce_, plain, ad);
    IncrementNonce(nonce_);
    return e;
  }
  Error send(ByteView b) { return upstream_->Write(b).err; }

  std::shared_ptr<runtime::Writer> upstream_;
  secretKey psk_;
  RandomSource rnd_;
  std::optional<Aead> cipher_;
  uint8_t nonce_[12] = {};
  uint8_t salt_[kSaltSize] = {};
  bool saltSent_ = false;
  // Record bytes under construction, kept between calls to reuse the allocation. Guarded by mu_,
  // like the nonce and the salt state.
  Bytes buf_;
  // Mutable because the const shapedWriter::FrontHeadroom() has to lock it to read saltSent_.
  mutable std::mutex mu_;
};

// Modes unsafe-raw (plain records) and unshaped (sealed records, the salt
// in front of the first): one upstream write per record.
class plainWriter final : public writerBase {
 public:
  plainWriter(bool sealed, std::shared_ptr<runtime::Writer> upstream, ByteView psk, RandomSource rnd)
      : writerBase(std::move(upstream), psk, std::move(rnd)), sealed_(sealed) {}

  IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      // 70000 bytes become records of 65535 and 4465. An empty input never enters the loop, so it
      // cannot produce an end record by accident.
      size_t n = std::min(kMaxPayload, p.size() - done);
      // Taken per record, not per call: concurrent writers never mix bytes within a record, but
      // their records may alternate. On an error, done counts the bytes of the records already
      // sent.
      std::lock_guard lk(mu_);
      if (Error e = record(p.subspan(done, n))) return {done, e};
      done += n;
    }
    return {done, {}};
  }
  Error WritePacketBuffer(std::span<const uint8_t> packet) override {
    // A record with payload length 0 would tell the peer that the stream has ended, so an empty
    // packet sends nothing.
    if (packet.empty()) return {};
    if (packet.size() > kMaxPayload) return ErrPayloadTooLarge;
    std::lock_guard lk(mu_);
    return record(packet);
  }
  Error WriteZeroChunk() override {
    std::lock_guard lk(mu_);
    return record({});
  }
  size_t FrontHeadroom() const override { return sealed_ ? kSealedHeaderSize : kHeaderSize; }
  size_t RearHeadroom() const override { return sealed_ ? kTagSize : 0; }
  size_t WriterMTU() const override { return kMaxPayload; }

 private:
  Error record(ByteView payload) {
    const size_t n = payload.size();
    uint8_t header[kHeaderSize];
    putHeader(header, 0, n);
    // The raw mode returns before open(), so it never draws a salt or derives a key.
    if (!sealed_) {
      buf_.resize(kHeaderSize + n);
      std::memcpy(buf_.data(), header, kHeaderSize);
      if (n) std::memcpy(buf_.data() + kHeaderSize, payload.data(), n);
      return send(buf_);
    }
    if (Error e = open()) return e;
    const size_t salt = saltSent_ ? 0 : kSaltSize;
    // With 100 payload bytes the first record takes 16 + 23 + 116 = 155 bytes and later ones 139.
    // An end record has no sealed payload, not even a tag, and takes 23 once the salt is out.
    buf_.resize(salt + kSealedHeaderSize + (n ? n + kTagSize : 0));
    if (salt) std::memcpy(buf_.data(), salt_, kSaltSize);
    uint8_t* b = buf_.data() + salt;
    if (Error e = seal(std::span(b, kSealedHeaderSize), header, {})) return e;
    if (n) {
      if (Error e = seal(std::span(b + kSealedHeaderSize, n + kTagSize), payload, {})) return e;
    }
    saltSent_ = true;
    return send(buf_);
  }

  bool sealed_;
};

// Mode default: shaped records; one upstream write per call however many
// records it cuts.
class shapedWriter final : public writerBase {
 public:
  shapedWriter(std::shared_ptr<runtime::Writer> upstream, ByteView psk, std::shared_ptr<const Profile> profile,
               RandomSource rnd)
      : writerBase(std::move(upstream), psk, std::move(rnd)), p_(std::move(profile)) {}

  // Holds the lock for the whole call, as all records are collected in buf_ and leave in one
  // upstream write. The result is therefore all or nothing: p.size() or 0.
  IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    std::lock_guard lk(mu_);
    if (Error e = open()) return {0, e};
    const int64_t now = nowSeconds();
    buf_.clear();
    for (size_t done = 0; done < p.size();) {
      // The limit must be asked for before record(), which advances the seq_ it depends on.
      size_t n = std::min(size_t(payloadLimitFor(now)), p.size() - done);
      if (Error e = record(p.subspan(done, n))) return {0, e};
      done += n;
    }
    if (Error e = send(buf_)) return {0, e};
    return {p.size(), {}};
  }
  Error WritePacketBuffer(std::span<const uint8_t> packet) override {
    if (packet.empty()) return {};
    if (packet.size() > kMaxPayload) return ErrPayloadTooLarge;
    return one(packet);
  }
  Error WriteZeroChunk() override { return one({}); }
  size_t FrontHeadroom() const override {
    std::lock_guard lk(mu_);
    // An upper bound, not the size of the next record. The salt block counts only until the first
    // record has been built.
    return size_t(p_->recordPrefixMax + p_->padMaxHeadroom) + kSealedHeaderSize +
           (saltSent_ ? 0 : size_t(p_->saltBlockLen));
  }
  size_t RearHeadroom() const override { return kTagSize; }
  size_t WriterMTU() const override { return size_t(p_->chunkMax); }

 private:
  // A packet or an end record: the chunk state moves on as for a write,
  // but the record is never cut.
  Error one(ByteView payload) {
    std::lock_guard lk(mu_);
    if (Error e = open()) return e;
    // Called for its effect on chunkSize_ and lastWrite_; the limit itself is dropped.
    payloadLimitFor(nowSeconds());
    buf_.clear();
    if (Error e = record(payload)) return e;
    return send(buf_);
  }

  // Gives the payload limit of the next record, then grows the chunk size for the one after. With
  // an initial size of 1000, a step of 500 and a maximum of 1800, successive calls work from 1000,
  // 1500, 1800, 1800. A pause longer than idleResetSec starts again at the initial size.
  int64_t payloadLimitFor(int64_t now) {
    // A lastWrite_ of 0 stands for "no write yet", so a clock reading of 0 restarts the chunk size
    // as well.
    if (lastWrite_ == 0 || now - lastWrite_ > p_->idleResetSec || chunkSize_ == 0) chunkSize_ = p_->chunkInitial;
    int64_t limit = p_->chunkPayloadLimit(seq_, chunkSize_);
    if (seq_ == 0) limit = std::min(limit, p_->firstRecordCap);
    chunkSize_ = std::min(chunkSize_ + p_->chunkStep, p_->chunkMax);
    lastWrite_ = now;
    // At least 1, or the loop in Write() would make no progress; at most what the 16-bit length
    // field holds.
    return std::clamp<int64_t>(limit, 1, int64_t(kMaxPayload));
  }

  // Appends one record to buf_.
  Error record(ByteView payload) {
    const uint32_t s = seq_;
    const size_t n = payload.size();
    const size_t p = size_t(p_->recordPrefixLen(s));
    const size_t k = saltSent_ ? 0 : size_t(p_->saltBlockLen);
    // The padding length takes into account the cover bytes already present: the prefix and, in
    // the first record, the salt block's filler, which is the block less its 16 salt bytes.
    const size_t q = size_t(p_->paddingLen(s, int64_t(n), int64_t(p), k ? int64_t(k - kSaltSize) : 0, int64_t(k)));
    const size_t at = buf_.size();
    // Appends behind the records already in buf_. With k = 60, p = 20, q = 100 and n = 5 this adds
    // 60 + 20 + 23 + 100 + 21 = 224 bytes. The pointers below are taken after the resize because
    // it may move the buffer.
    buf_.resize(at + k + p + kSealedHeaderSize + q + (n ? n + kTagSize : 0));
    uint8_t* b = buf_.data() + at;
    if (k) {
      std::span<uint8_t> block(b, k);
      // Filler first, salt second: the other way round the filler would overwrite the salt.
      p_->fillPadding(kSaltBlockIndex, block);
      p_->writeSaltBlock(std::span<const uint8_t, 16>(salt_, 16), block);
      b += k;
    }
    std::span<uint8_t> prefix(b, p), padding(b + p + kSealedHeaderSize, q);
    // The prefix must have its final bytes before the header is sealed, as it is the header's
    // additional data.
    p_->fillPadding(s, prefix);
    uint8_t header[kHeaderSize];
    putHeader(header, q, n);
    if (Error e = seal(std::span(b + p, kSealedHeaderSize), header, prefix)) return e;
    // Likewise the padding is filled before the payload is sealed over it, and mixed only
    // afterwards. Mixing alters bytes on both sides, so the reader has to undo it before it can
    // open the payload.
    p_->fillPadding(s, padding);
    if (n) {
      std::span<uint8_t> sealed(b + p + kSealedHeaderSize + q, n + kTagSize);
      if (Error e = seal(sealed, payload, padding)) return e;
      p_->mixPaddingPayload(s, padding, sealed);
    }
    saltSent_ = true;
    // End records take a number too; shapedReader counts them the same way.
    ++seq_;
    return {};
  }

  std::shared_ptr<const Profile> p_;
  uint32_t seq_ = 0;
  int64_t chunkSize_ = 0, lastWrite_ = 0;
};

// Readers.

class readerBase : public reuse::RecordReader {
 public:
  readerBase(std::shared_ptr<runtime::Reader> upstream, ByteView psk) : psk_(psk) {
    // An upstream that is already a BufReader is used directly, without a second buffer on top. A
    // failed cast leaves upstream untouched, so it can still be moved into the new one.
    in_ = std::dynamic_pointer_cast<platform::bufio::BufReader>(upstream);
    if (!in_) in_ = std::make_shared<platform::bufio::BufReader>(std::move(upstream), 4096);
  }

 protected:
  Error readFull(std::span<uint8_t> b) {
    // Length 0 is normal here: a shaped record may have no padding.
    if (b.empty()) return {};
    return runtime::ReadFull(*in_, b).err;
  }
  Error keyFrom(ByteView salt) {
    auto a = DirectionAEAD(psk_.bytes, salt);
    if (!a) return a.error();
    cipher_.emplace(std::move(a).value());
    return {};
  }
  // Steps the nonce on success and failure alike, mirroring writerBase::seal(). The text in what
  // goes in front of the cause, so an error tells header from payload.
  Error openInto(std::span<uint8_t> out, ByteView sealed, ByteView ad, std::string_view what) {
    Error e = cipher_->Open(out, nonce_, sealed, ad);
    IncrementNonce(nonce_);
    return e ? Error::Wrap(e, what) : Error{};
  }
  // The plain and unshaped header checks.
  static Error checkHeader(const uint8_t* h) {
    if (h[0] != 4) return Extend(ErrBadHeaderVersion, std::to_string(h[0]));
    if (h[1] || h[2]) return ErrReservedNonZero;
    if (h[3] || h[4]) return ErrUnexpectedPadding;
    return {};
  }
  // Big-endian: the bytes 01 02 give 258.
  static size_t be16(const uint8_t* b) { return size_t(b[0]) << 8 | b[1]; }

  std::shared_ptr<platform::bufio::BufReader> in_;
  secretKey psk_;
  std::optional<Aead> cipher_;
  uint8_t nonce_[12] = {};
  Bytes record_, padding_;
};

class rawReader final : public readerBase {
 public:
  using readerBase::readerBase;

 protected:
  Result<std::span<uint8_t>> readRecord() override {
    uint8_t h[kHeaderSize];
    if (Error e = readFull(h)) return e;
    if (Error e = checkHeader(h)) return e;
    const size_t n = be16(h + 5);
    // Payload length 0 ends the stream but does not latch: the next call reads on behind the end
    // record.
    if (n == 0) return runtime::ErrEOF;
    record_.resize(n);
    if (Error e = readFull(record_)) return e;
    return std::span<uint8_t>(record_);
  }
};

class unshapedReader final : public readerBase {
 public:
  using readerBase::readerBase;

 protected:
  Result<std::span<uint8_t>> readRecord() override {
    // The salt comes once, before the first header; the cipher being set marks it as consumed.
    if (!cipher_) {
      uint8_t salt[kSaltSize];
      if (Error e = readFull(salt)) return e;
      if (Error e = keyFrom(salt)) return e;
    }
    uint8_t sealed[kSealedHeaderSize], h[kHeaderSize];
    if (Error e = readFull(sealed)) return e;
    if (Error e = openInto(h, sealed, {}, "open record header")) return e;
    if (Error e = checkHeader(h)) return e;
    const size_t n = be16(h + 5);
    if (n == 0) return runtime::ErrEOF;
    record_.resize(n + kTagSize);
    if (Error e = readFull(record_)) return e;
    // Opened in place: the plain text replaces the first n bytes of record_ and the tag stays
    // behind it. The returned span points into record_ and holds only until the next record is
    // read.
    if (Error e = openInto(std::span(record_).first(n), record_, {}, "open record payload")) return e;
    return std::span<uint8_t>(record_).first(n);
  }
};

class shapedReader final : public readerBase {
 public:
  shapedReader(std::shared_ptr<runtime::Reader> upstream, ByteView psk, std::shared_ptr<const Profile> profile)
      : readerBase(std::move(upstream), psk), p_(std::move(profile)) {}

 protected:
  Result<std::span<uint8_t>> readRecord() override {
    if (!cipher_) {
      // Sets the ceiling for the profile's saltBlockLen: 144 bytes.
      uint8_t block[144];
      std::span<uint8_t> b(block, size_t(p_->saltBlockLen));
      if (Error e = readFull(b)) return e;
      auto salt = p_->extractSalt(b);
      if (Error e = keyFrom(salt)) return e;
    }
    // The prefix length is not sent. It follows from the record number, so reader and writer must
    // agree on seq_ from the first record on. The buffer below allows for up to 128 bytes of
    // prefix.
    const size_t p = size_t(p_->recordPrefixLen(seq_));
    uint8_t front[128 + kSealedHeaderSize], h[kHeaderSize];
    if (Error e = readFull(std::span(front, p + kSealedHeaderSize))) return e;
    if (Error e = openInto(h, std::span(front + p, kSealedHeaderSize), std::span(front, p), "open shaped header"))
      return e;
    // The reserved octets are the shaped layer's own and are not looked at.
    if (h[0] != 4) return Extend(ErrBadHeaderVersion, std::to_string(h[0]));
    const uint32_t s = seq_++;
    const size_t q = be16(h + 3), n = be16(h + 5);
    // The padding is read even for an end record, before n is looked at; otherwise its bytes would
    // be taken for the start of the next record.
    padding_.resize(q);
    if (Error e = readFull(padding_)) return e;
    if (n == 0) return runtime::ErrEOF;
    record_.resize(n + kTagSize);
    if (Error e = readFull(record_)) return e;
    // Undoes the writer's exchange. It must come before openInto(), which needs both the sealed
    // payload and the padding as they were at sealing.
    p_->mixPaddingPayload(s, padding_, record_);
    if (Error e = openInto(std::span(record_).first(n), record_, padding_, "open shaped payload")) return e;
    return std::span<uint8_t>(record_).first(n);
  }

 private:
  std::shared_ptr<const Profile> p_;
  uint32_t seq_ = 0;
};

}  // namespace

std::unique_ptr<reuse::RecordWriter> NewRecordWriter(Mode mode, std::shared_ptr<runtime::Writer> upstream, ByteView psk,
                                                     std::shared_ptr<const Profile> profile, RandomSource rnd) {
  switch (mode) {
    case Mode::UnsafeRaw:
      return std::make_unique<plainWriter>(false, std::move(upstream), psk, std::move(rnd));
    case Mode::Unshaped:
      return std::make_unique<plainWriter>(true, std::move(upstream), psk, std::move(rnd));
    case Mode::Default:
      return std::make_unique<shapedWriter>(std::move(upstream), psk, std::move(profile), std::move(rnd));
  }
  // Only for a mode value outside the enum; callers that cast integers to Mode have to expect
  // null.
  return nullptr;
}

std::unique_ptr<reuse::RecordReader> NewRecordReader(Mode mode, std::shared_ptr<runtime::Reader> upstream, ByteView psk,
                                                     std::shared_ptr<const Profile> profile) {
  switch (mode) {
    case Mode::UnsafeRaw:
      return std::make_unique<rawReader>(std::move(upstream), psk);
    case Mode::Unshaped:
      return std::make_unique<unshapedReader>(std::move(upstream), psk);
    case Mode::Default:
      return std::make_unique<shapedReader>(std::move(upstream), psk, std::move(profile));
  }
  return nullptr;
}

}  // namespace zantor::protocol::snell::snellv6
