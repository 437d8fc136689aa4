/*
 * Cuts a byte stream or datagrams into sealed records and opens them again. A direction starts
 * with a salt, from which both ends derive the key; then come records of a sealed header and,
 * unless empty, a sealed payload. The first record with data may carry padding, whose bits are
 * chosen from the sealed payload and then interleaved with it. Writer and reader step their nonces
 * once per sealed part, so both must handle the same parts in the same order. An empty record
 * marks the end of the stream.
 */
#include "protocol/snell/snellv4/record.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "runtime/clock.h"

namespace zantor::protocol::snell::snellv4 {

const Error ErrZeroChunkTrailing = Error::New("snell: zero chunk has trailing data");

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime::Now().time_since_epoch()).count();
}

// Four random bytes, little-endian, the top bit cleared.
Result<uint32_t> random31(const RandomSource& rnd) {
  uint8_t b[4];
  if (Error e = rnd(b)) return e;
  // The casts come before the shifts because a promoted int would overflow for a high b[3]. Bytes
  // 1, 2, 0, 0x80 give 0x201, that is 513.
  return (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) & 0x7FFFFFFF;
}

}  // namespace

// Swaps the bytes at indexes 0, 2, 4 and so on within the shorter length; with 5 and 3 bytes those
// are 0 and 2. Doing it twice restores both spans, so the reader undoes the writer's exchange with
// the same call.
void ExchangeEven(std::span<uint8_t> a, std::span<uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; k += 2) std::swap(a[k], b[k]);
}

// Sets exactly the given number of bits at random places: one cell per bit, the ones laid out
// first, then shuffled. It draws once per cell except the last.
Error FillPaddingBits(std::span<uint8_t> padding, int64_t ones, const RandomSource& rnd) {
  const int64_t cells = int64_t(padding.size()) * 8;
  if (ones < 0 || ones > cells) return Error::New("snell: invalid padding bit count");
  std::vector<uint8_t> cell(size_t(cells), 0);
  std::fill_n(cell.begin(), ones, 1);
  for (int64_t i = 0; cells - i > 1; ++i) {
    auto r = random31(rnd);
    if (!r) return r.error();
    // The added 1 keeps j inside the cells: with 16 left the divisor is 134217728, and the largest
    // draw, 2147483647, gives 15.
    int64_t j = i + int64_t(*r) / (2147483647 / (cells - i) + 1);
    std::swap(cell[size_t(i)], cell[size_t(j)]);
  }
  std::fill(padding.begin(), padding.end(), 0);
  // Cell 11 becomes bit 3 of byte 1.
  for (int64_t c = 0; c < cells; ++c)
    if (cell[size_t(c)]) padding[size_t(c / 8)] |= uint8_t(1u << (c % 8));
  return {};
}

// When the sealed bytes have a near even mix of ones and zeros, the padding gets a bit count that
// pulls the two together away from even; otherwise it is plain random.
Error FillPadding(std::span<uint8_t> padding, std::span<const uint8_t> sealed, const RandomSource& rnd) {
  const size_t n = sealed.size();
  int64_t ones = 0;
  for (size_t i = 0; i < n / 4 * 4; ++i) ones += std::popcount(sealed[i]);
  const int64_t zeros = int64_t(8 * n) - ones;
  if (zeros > 0) {
    double ratio = double(ones) / double(zeros);
    if (ratio > 0.5 && ratio < 1.6) {
      auto r = random31(rnd);
      if (!r) return r.error();
      double c = ones <= zeros ? 1.6 : 0.4;
      c = c + double(*r) / 2147483647.0 / 10.0;
      // Ones still needed for a ratio of c over padding and payload. With 100 sealed bytes holding
      // 400 ones, 300 bytes of padding and c = 1.6, that is 1.6 / 2.6 * 3200 - 400, cut to 1569.
      auto d = int64_t(c / (1 + c) * 8.0 * double(padding.size() + n) - double(ones));
      // Padding too short for the wanted shift falls through to random bytes.
      if (d >= 0 && d <= int64_t(8 * padding.size())) return FillPaddingBits(padding, d, rnd);
    }
  }
  return rnd(padding);
}

// Writer.

RecordWriter::RecordWriter(std::shared_ptr<runtime::Writer> upstream, ByteView psk, RandomSource rnd)
    : upstream_(std::move(upstream)), psk_(psk.begin(), psk.end()), rnd_(std::move(rnd)) {}

RecordWriter::~RecordWriter() {
  OPENSSL_cleanse(psk_.data(), psk_.size());
}

bool RecordWriter::SaltSent() const {
  std::lock_guard lk(mu_);
  return saltSent_;
}

// Sets cipher_ last, so after a failure the next call starts over with a new salt. A fixed random
// source must serve the salt first, then the padding byte.
Error RecordWriter::initialize() {
  if (cipher_) return {};
  uint8_t salt[kSaltSize];
  if (Error e = rnd_(salt)) return e;
  auto a = DirectionAEAD(psk_, salt);
  if (!a) return a.error();
  uint8_t pad;
  if (Error e = rnd_(std::span(&pad, 1))) return e;
  std::memcpy(salt_, salt, kSaltSize);
  std::memset(nonce_, 0, sizeof nonce_);
  initialPaddingLen_ = kMinInitialPadding + pad;
  cipher_.emplace(std::move(a).value());
  return {};
}

size_t RecordWriter::currentLimit(int64_t now) const {
  // The first record's padding is taken out of its payload room.
  if (!saltSent_) return kFirstLimit - initialPaddingLen_;
  // A clock that went back counts as no time passed.
  if (lastWrite_ && now - *lastWrite_ < kLimitResetSeconds && payloadLimit_ > 0) return payloadLimit_;
  return kBaseLimit;
}

// Raises the limit for the next call by one kBaseLimit up to kMaxPayload; the records of the
// current call keep the old one.
void RecordWriter::commitLimit(size_t limit, int64_t now) {
  lastWrite_ = now;
  payloadLimit_ = limit > kMaxPayload - 1 ? kMaxPayload : std::min(limit + kBaseLimit, kMaxPayload);
}

Error RecordWriter::writeRecord(ByteView payload) {
  // An empty first record carries the salt but no padding.
  const size_t pad = saltSent_ ? 0 : payload.empty() ? 0 : initialPaddingLen_;
  const size_t l = payload.size();
  const size_t sealedLen = l ? l + kTagSize : 0;
  buf_.resize((saltSent_ ? 0 : kSaltSize) + kSealedHeaderSize + pad + sealedLen);
  uint8_t* b = buf_.data();
  if (!saltSent_) {
    std::memcpy(b, salt_, kSaltSize);
    b += kSaltSize;
  }
  // Lengths are big-endian: a payload of 300 bytes is written as 1, 44. The limits keep l within
  // the two bytes.
  const uint8_t header[kHeaderSize] = {kRecordVersion, 0, 0, uint8_t(pad >> 8), uint8_t(pad), uint8_t(l >> 8), uint8_t(l)};
  if (Error e = cipher_->Seal(std::span(b, kSealedHeaderSize), nonce_, header, {})) return e;
  IncrementNonce(nonce_);
  std::span<uint8_t> padding(b + kSealedHeaderSize, pad);
  std::span<uint8_t> sealed(b + kSealedHeaderSize + pad, sealedLen);
  if (l) {
    if (Error e = cipher_->Seal(sealed, nonce_, payload, {})) return e;
    IncrementNonce(nonce_);
    if (pad) {
      // The payload must be sealed by now, since the padding is computed from its sealed bytes,
      // and the exchange comes last because it mixes the two.
      if (Error e = FillPadding(padding, sealed, rnd_)) return e;
      ExchangeEven(padding, sealed);
    }
  }
  saltSent_ = true;
  return upstream_->Write(buf_).err;
}

IoResult RecordWriter::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(mu_);
  if (Error e = initialize()) return {0, e};
  const int64_t now = nowSeconds();
  const size_t limit = currentLimit(now);
  commitLimit(limit, now);
  if (p.empty()) return {0, writeRecord({})};
  size_t done = 0;
  // A limit of 1000 would cut 2500 bytes into 1000, 1000 and 500. On an error, done counts only
  // the records before the failed one.
  while (done < p.size()) {
    size_t n = std::min(limit, p.size() - done);
    if (Error e = writeRecord(p.subspan(done, n))) return {done, e};
    done += n;
  }
  return {done, {}};
}

Error RecordWriter::WriteZeroChunk() {
  std::lock_guard lk(mu_);
  if (Error e = initialize()) return e;
  const int64_t now = nowSeconds();
  commitLimit(currentLimit(now), now);
  return writeRecord({});
}

Error RecordWriter::WritePacket(ByteView packet) {
  std::lock_guard lk(mu_);
  if (Error e = initialize()) return e;
  const int64_t now = nowSeconds();
  const size_t limit = currentLimit(now);
  // A datagram must fit one record and is never split. Refusing it here leaves the limit's growth
  // untouched.
  if (packet.size() > limit) return ErrPayloadTooLarge;
  commitLimit(limit, now);
  return writeRecord(packet);
}

// Reader.

RecordReader::RecordReader(std::shared_ptr<runtime::Reader> upstream, ByteView psk)
    : upstream_(std::move(upstream)), psk_(psk.begin(), psk.end()) {}

RecordReader::~RecordReader() {
  OPENSSL_cleanse(psk_.data(), psk_.size());
}

Error RecordReader::initialize() {
  if (cipher_) return {};
  if (!buffered_) {
    // An upstream that is already a BufReader is used directly, so bytes waiting in it are read in
    // order and not buffered twice.
    buffered_ = std::dynamic_pointer_cast<platform::bufio::BufReader>(upstream_);
    if (!buffered_) buffered_ = std::make_shared<platform::bufio::BufReader>(upstream_, 4096);
  }
  uint8_t salt[kSaltSize];
  if (auto r = runtime::ReadFull(*buffered_, salt); r.err) return r.err;
  auto a = DirectionAEAD(psk_, salt);
  if (!a) return a.error();
  std::memset(nonce_, 0, sizeof nonce_);
  cipher_.emplace(std::move(a).value());
  return {};
}

// The returned span points into record_ and holds only until the next call. ErrEOF stands for an
// end-of-stream record as well as for an upstream that ended between records.
runtime::Result<std::span<uint8_t>> RecordReader::readRecord() {
  if (Error e = initialize()) return e;
  uint8_t sealedHeader[kSealedHeaderSize], header[kHeaderSize];
  if (auto r = runtime::ReadFull(*buffered_, sealedHeader); r.err) return r.err;
  if (Error e = cipher_->Open(header, nonce_, sealedHeader, {})) return Error::Wrap(e, "open record header");
  IncrementNonce(nonce_);
  if (header[0] != kRecordVersion) return Extend(ErrBadHeaderVersion, std::to_string(header[0]));
  const size_t pad = size_t(header[3]) << 8 | header[4];
  const size_t l = size_t(header[5]) << 8 | header[6];
  if (l == 0) {
    if (buffered_->Buffered() > 0) return ErrZeroChunkTrailing;
    return runtime::ErrEOF;
  }
  // Both lengths are 16-bit: nothing larger is ever allocated here.
  padding_.resize(pad);
  if (pad) {
    if (auto r = runtime::ReadFull(*buffered_, padding_); r.err) return r.err;
  }
  record_.resize(l + kTagSize);
  if (auto r = runtime::ReadFull(*buffered_, record_); r.err) return r.err;
  // Must come before opening, as the tag covers the bytes in their original places. Without
  // padding the span is empty and nothing moves.
  ExchangeEven(padding_, record_);
  // Opens in place: the plain bytes overwrite the front of record_, and the tag is cut off
  // afterwards.
  if (Error e = cipher_->Open(std::span(record_).first(l), nonce_, record_, {}))
    return Error::Wrap(e, "open record payload");
  IncrementNonce(nonce_);
  record_.resize(l);
  return std::span<uint8_t>(record_);
}

}  // namespace zantor::protocol::snell::snellv4
