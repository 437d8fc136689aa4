/*
 * Turns a byte stream into sealed frames and back. Write runs startWrite once to fix the salt and
 * key, then takes a size from nextPayloadLimit and calls writeFrame for each piece; Read derives
 * its key from the peer's salt and serves bytes from the frame that readFrame last opened. Each
 * direction has its own mutex, cipher, nonce and buffer, so a blocked Read does not hold up a
 * Write. The nonces are never sent: both ends must count the same seals in the same order.
 */
#include "transport/snell/v4.h"

#include <openssl/crypto.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "runtime/clock.h"

namespace zantor::transport::snell {

namespace v4 = protocol::snell::snellv4;
using protocol::snell::IncrementNonce;

const Error ErrV4FrameTooLarge = Error::New("snell v4 frame too large");
const Error ErrV4ZeroChunkWithPadding = Error::New("snell v4 zero chunk with padding");
const Error ErrV4InvalidFrameHeader = Error::New("snell v4 invalid frame header");
const Error ErrV4InvalidPaddingBitCount = Error::New("snell v4 invalid padding bit count");

namespace {

// 1460 bytes on the wire less salt 16, sealed header 23 and tag 16 leave 1405; without the salt
// they leave 1421.
constexpr size_t kV4FirstLimit = 1405;  // less the first frame's padding
constexpr size_t kV4BaseLimit = 1421;
constexpr auto kV4LimitKeep = std::chrono::seconds(30);

Result<uint64_t> v4Random64(const RandomSource& rnd) {
  uint8_t b[8];
  if (Error e = rnd(b)) return e;
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// Uniform in [0, n], by rejection.
Result<uint64_t> v4UniformTo(uint64_t n, const RandomSource& rnd) {
  // n must be below UINT64_MAX, or span wraps to 0 and the modulo divides by zero.
  const uint64_t span = n + 1;
  // The largest multiple of span that fits; draws from there up are repeated, because keeping them
  // would favour small remainders.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  for (;;) {
    auto v = v4Random64(rnd);
    if (!v) return v.error();
    if (*v < limit) return *v % span;
  }
}

}  // namespace

Error MakeV4BitCountPadding(std::span<uint8_t> padding, int64_t ones, const RandomSource& rnd) {
  const int64_t cells = int64_t(padding.size()) * 8;
  if (ones < 0 || ones > cells) return ErrV4InvalidPaddingBitCount;
  std::vector<uint8_t> cell(size_t(cells), 0);
  std::fill_n(cell.begin(), ones, 1);
  // Fisher-Yates shuffle over one cell per bit. A failed draw returns before padding is touched.
  for (int64_t i = cells - 1; i >= 1; --i) {
    auto j = v4UniformTo(uint64_t(i), rnd);
    if (!j) return j.error();
    std::swap(cell[size_t(i)], cell[size_t(*j)]);
  }
  // The bits are ORed in below, so old buffer contents must go first. Cell 13, for example, sets
  // bit 5 of byte 1.
  std::fill(padding.begin(), padding.end(), 0);
  for (int64_t c = 0; c < cells; ++c)
    if (cell[size_t(c)]) padding[size_t(c / 8)] |= uint8_t(1u << (c % 8));
  return {};
}

Error MakeV4Padding(std::span<uint8_t> padding, ByteView sealed, const RandomSource& rnd) {
  if (padding.empty()) return {};
  const size_t n = sealed.size();
  int64_t ones = 0;
  // Only whole 4-byte groups are counted: of 38 bytes, the first 36. The bits of the tail fall
  // into zeros below.
  for (size_t i = 0; i < n / 4 * 4; ++i) ones += std::popcount(sealed[i]);
  const int64_t zeros = int64_t(8 * n) - ones;
  if (zeros > 0) {
    const double ratio = double(ones) / double(zeros);
    if (ratio > 0.5 && ratio < 1.6) {
      auto r = v4Random64(rnd);
      if (!r) return r.error();
      const double u = double(*r >> 11) / 9007199254740992.0;  // 53 bits over 2^53
      // Moves away from the side that has more bits; a tie goes to the upper band.
      const double target = (ones > zeros ? 0.4 : 1.6) + u / 10;
      // A ratio t means a share t / (1 + t) of ones. With 40 sealed bytes holding 160 ones, 300 of
      // padding and t = 1.6, that is 0.6154 * 2720 - 160, cut to 1513.
      const auto wanted = int64_t(std::fma(target / (1 + target), 8.0 * double(n + padding.size()), -double(ones)));
      // A long payload can need more ones than the padding has bits, or fewer than none; random
      // bytes are used then.
      if (wanted >= 0 && wanted <= int64_t(8 * padding.size())) return MakeV4BitCountPadding(padding, wanted, rnd);
    }
  }
  return rnd(padding);
}

v4Conn::v4Conn(net::ConnPtr c, ByteView psk, RandomSource rnd)
    : ForwardingConn(std::move(c)), psk_(psk.begin(), psk.end()), rnd_(std::move(rnd)) {}

v4Conn::~v4Conn() {
  OPENSSL_cleanse(psk_.data(), psk_.size());
}

// Reading.

Error v4Conn::readFrame() {
  // Needs rmu_ held and rcipher_ set.
  uint8_t sealedHeader[v4::kSealedHeaderSize], header[v4::kHeaderSize];
  if (auto r = runtime::ReadFull(*inner_, sealedHeader); r.err) return r.err;
  if (Error e = rcipher_->Open(header, rnonce_, sealedHeader, {})) return e;
  IncrementNonce(rnonce_);
  if (header[0] != v4::kRecordVersion) return ErrV4InvalidFrameHeader;
  const size_t pad = size_t(header[3]) << 8 | header[4];
  const size_t l = size_t(header[5]) << 8 | header[6];
  // The marker has no sealed payload behind it, so this must return before the payload read, which
  // would wait for a tag that is not sent.
  if (l == 0) return pad == 0 ? shadowaead::ErrZeroChunk : ErrV4ZeroChunkWithPadding;
  if (l > kV4MaxFrame || pad > kV4MaxFrame) return ErrV4FrameTooLarge;
  // Both lengths are bounded: at most two maximal frames are ever held.
  rbuf_.resize(pad + l + v4::kTagSize);
  if (auto r = runtime::ReadFull(*inner_, rbuf_); r.err) return r.err;
  std::span<uint8_t> sealed(rbuf_.data() + pad, l + v4::kTagSize);
  // Undoes the sender's exchange; the tag would not match otherwise.
  v4::ExchangeEven(std::span(rbuf_.data(), pad), sealed);
  // Opens in place: the plaintext overwrites the ciphertext, right after the padding.
  if (Error e = rcipher_->Open(sealed.first(l), rnonce_, sealed, {})) return e;
  IncrementNonce(rnonce_);
  roff_ = pad;
  rend_ = pad + l;
  return {};
}

IoResult v4Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard lk(rmu_);
  // After a failure the position in the stream and the nonce can no longer be relied on, so
  // reading does not resume.
  if (rerr_) return {0, rerr_};
  if (!rcipher_) {
    uint8_t salt[kSaltSize];
    if (auto r = runtime::ReadFull(*inner_, salt); r.err) return {0, rerr_ = r.err};
    auto a = protocol::snell::DirectionAEAD(psk_, salt);
    if (!a) return {0, rerr_ = a.error()};
    rcipher_.emplace(std::move(a).value());
  }
  if (roff_ == rend_) {
    if (Error e = readFrame()) return {0, rerr_ = e};
  }
  const size_t n = std::min(p.size(), rend_ - roff_);
  std::memcpy(p.data(), rbuf_.data() + roff_, n);
  roff_ += n;
  return {n, {}};
}

// Writing.

Error v4Conn::startWrite() {
  if (wcipher_) return {};
  uint8_t salt[kSaltSize];
  if (Error e = rnd_(salt)) return e;
  auto a = protocol::snell::DirectionAEAD(psk_, salt);
  if (!a) return a.error();
  uint8_t extra;
  if (Error e = rnd_(std::span(&extra, 1))) return e;
  // State is set only once nothing more can fail; after an error the next write starts over with a
  // fresh salt.
  std::memcpy(salt_, salt, kSaltSize);
  initialPadding_ = v4::kMinInitialPadding + extra;
  wcipher_.emplace(std::move(a).value());
  return {};
}

size_t v4Conn::nextPayloadLimit() {
  const runtime::TimePoint now = runtime::Now();
  size_t limit;
  if (!lastWrite_) {
    limit = kV4FirstLimit - initialPadding_;
  } else if (now - *lastWrite_ <= kV4LimitKeep) {
    limit = payloadLimit_;
  } else {
    limit = kV4BaseLimit;
  }
  lastWrite_ = now;
  // Stored for the next frame. With padding 300 the limits run 1105, 2526, 3947 and so on up to
  // 16383.
  payloadLimit_ = std::min(limit + kV4BaseLimit, kV4MaxFrame);
  return limit == 0 || limit > kV4MaxFrame ? kV4MaxFrame : limit;
}

Error v4Conn::writeFrame(ByteView payload, size_t pad) {
  const size_t l = payload.size();
  if (l > kV4MaxFrame || pad > kV4MaxFrame) return ErrV4FrameTooLarge;
  if (l == 0 && pad != 0) return ErrV4ZeroChunkWithPadding;
  // The salt shares the buffer with the first frame, so both leave in one write.
  const size_t saltLen = saltSent_ ? 0 : kSaltSize;
  const size_t sealedLen = l ? l + v4::kTagSize : 0;
  wbuf_.resize(saltLen + v4::kSealedHeaderSize + pad + sealedLen);
  uint8_t* b = wbuf_.data();
  std::memcpy(b, salt_, saltLen);
  b += saltLen;
  const uint8_t header[v4::kHeaderSize] = {v4::kRecordVersion, 0, 0, uint8_t(pad >> 8), uint8_t(pad), uint8_t(l >> 8),
                                           uint8_t(l)};
  if (Error e = wcipher_->Seal(std::span(b, v4::kSealedHeaderSize), wnonce_, header, {})) return e;
  IncrementNonce(wnonce_);
  std::span<uint8_t> padding(b + v4::kSealedHeaderSize, pad);
  std::span<uint8_t> sealed(b + v4::kSealedHeaderSize + pad, sealedLen);
  if (l) {
    if (Error e = wcipher_->Seal(sealed, wnonce_, payload, {})) return e;
    IncrementNonce(wnonce_);
  }
  if (pad) {
    // The padding depends on the sealed bits, so it is made after sealing and before the exchange
    // mixes the two.
    if (Error e = MakeV4Padding(padding, sealed, rnd_)) return e;
    v4::ExchangeEven(padding, sealed);
  }
  for (size_t done = 0; done < wbuf_.size();) {
    IoResult w = inner_->Write(std::span(wbuf_).subspan(done));
    if (w.err) return w.err;
    // A write that makes no progress would loop here forever.
    if (w.n == 0) return runtime::ErrShortWrite;
    done += w.n;
  }
  saltSent_ = true;
  return {};
}

IoResult v4Conn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(wmu_);
  if (Error e = startWrite()) return {0, e};
  if (p.empty()) return {0, writeFrame({}, 0)};
  size_t done = 0;
  while (done < p.size()) {
    const size_t n = std::min(nextPayloadLimit(), p.size() - done);
    // Only whole frames count as done, so a failure reports the bytes of the frames before it.
    if (Error e = writeFrame(p.subspan(done, n), saltSent_ ? 0 : initialPadding_)) return {done, e};
    done += n;
  }
  return {done, {}};
}

IoResult v4Conn::WritePacketFrame(std::span<const uint8_t> frame) {
  if (frame.size() > kV4MaxFrame) return {0, ErrV4FrameTooLarge};
  std::lock_guard lk(wmu_);
  if (Error e = startWrite()) return {0, e};
  // An empty frame is the end-of-stream marker, which writeFrame refuses with padding. The growing
  // limit is neither used nor advanced here.
  const size_t pad = saltSent_ || frame.empty() ? 0 : initialPadding_;
  if (Error e = writeFrame(frame, pad)) return {0, e};
  return {frame.size(), {}};
}

IoResult v4Conn::WriteTo(runtime::Writer& w) {
  Bytes buf(kV4MaxFrame);
  size_t total = 0;
  for (;;) {
    IoResult r = Read(buf);
    if (r.n > 0) {
      IoResult wr = w.Write(std::span(buf).first(r.n));
      total += wr.n;
      if (wr.err) return {total, wr.err};
      if (wr.n != r.n) return {total, runtime::ErrShortWrite};
    }
    if (r.err) return {total, runtime::Is(r.err, runtime::ErrEOF) ? Error{} : r.err};
  }
}

IoResult v4Conn::ReadFrom(runtime::Reader& r) {
  Bytes buf(kV4MaxFrame);
  size_t total = 0;
  for (;;) {
    IoResult rd = r.Read(buf);
    // An empty Write would send the end-of-stream marker, so empty reads are skipped. The end of r
    // sends no marker either; that is left to the caller.
    if (rd.n > 0) {
      IoResult wr = Write(std::span(buf).first(rd.n));
      total += wr.n;
      if (wr.err) return {total, wr.err};
    }
    if (rd.err) return {total, runtime::Is(rd.err, runtime::ErrEOF) ? Error{} : rd.err};
  }
}

}  // namespace zantor::transport::snell
