#include "transport/sudoku/obfs/sudoku/conn.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/net/deadline/pipe.h"

namespace zantor::transport::sudoku::obfs::sudoku {

using runtime::Error;
using runtime::IoResult;

const Error ErrMapMiss = Error::New("INVALID_SUDOKU_MAP_MISS");

namespace {

constexpr size_t kSudokuRawSize = 32768;
// Room in front of the read buffer for the hints of a group cut by a read.
constexpr size_t kGroupGap = 4;
// Payload bytes encoded per write to the connection below.
constexpr size_t kEncodeSlice = 65536;
constexpr size_t kPackedRawSize = 98304;
constexpr uint64_t kAlways = uint64_t(1) << 32;

// The 24 orders of four hints, lexicographic.
constexpr std::array<std::array<uint8_t, 4>, 24> kHintOrders = [] {
  std::array<std::array<uint8_t, 4>, 24> out{};
  std::array<uint8_t, 4> p = {0, 1, 2, 3};
  int n = 0;
  // Heap-free next_permutation on a constexpr array.
  for (;;) {
    out[n++] = p;
    int i = 2;
    while (i >= 0 && p[i] >= p[i + 1]) i--;
    if (i < 0) break;
    int j = 3;
    while (p[j] <= p[i]) j--;
    std::swap(p[i], p[j]);
    for (int a = i + 1, b = 3; a < b; a++, b--) std::swap(p[a], p[b]);
  }
  return out;
}();

// The hint test of a layout as a hintRule.
hintRule ruleOf(const ByteLayout& l) {
  hintRule r{true, l.hintMask, l.hintValue, l.encodeGroup[0]};
  int extras = 0;
  for (int b = 0; b < 256; b++) {
    const bool byMask = (b & l.hintMask) == l.hintValue;
    if (byMask == l.hintTable[b]) continue;
    if (byMask || extras++ > 0) return {};
    r.extra = uint8_t(b);
  }
  return r;
}

// Moves the hint bytes of buf[from, end) to buf[k...], in order, dropping
// everything else; returns the new k (k <= from, so it works in place).
// Every byte is stored and only hints advance k: no branch per byte.
size_t squeezeBytes(uint8_t* buf, size_t from, size_t end, size_t k, const std::array<bool, 256>& isHint) {
  for (size_t i = from; i < end; i++) {
    const uint8_t b = buf[i];
    buf[k] = b;
    k += isHint[b];
  }
  return k;
}

#if defined(__x86_64__)
// For each 8-bit mask of kept bytes: the shuffle that packs them to the
// front, and how many there are.
struct packTable {
  uint8_t index[256][8];
  uint8_t count[256];
};
constexpr packTable kPack = [] {
  packTable t{};
  for (int m = 0; m < 256; m++) {
    int n = 0;
    for (int j = 0; j < 8; j++) {
      if (m & (1 << j)) t.index[m][n++] = uint8_t(j);
    }
    t.count[m] = uint8_t(n);
    for (int j = n; j < 8; j++) t.index[m][j] = 0x80;
  }
  return t;
}();

// squeezeBytes sixteen bytes at a time. Each block is loaded before its
// two 8-byte stores, which land at or before it, so in place is safe.
__attribute__((target("ssse3"))) size_t squeezeSsse3(uint8_t* buf, size_t from, size_t end, size_t k,
                                                     const hintRule& r, const std::array<bool, 256>& isHint) {
  const __m128i mask = _mm_set1_epi8(char(r.mask)), value = _mm_set1_epi8(char(r.value)),
                extra = _mm_set1_epi8(char(r.extra));
  size_t i = from;
  for (; i + 16 <= end; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
    const __m128i h = _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(v, mask), value), _mm_cmpeq_epi8(v, extra));
    const unsigned bits = unsigned(_mm_movemask_epi8(h));
    const unsigned lo = bits & 0xFF, hi = bits >> 8;
    const __m128i packedLo =
        _mm_shuffle_epi8(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.index[lo])));
    const __m128i packedHi = _mm_shuffle_epi8(_mm_srli_si128(v, 8),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.index[hi])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(buf + k), packedLo);
    k += kPack.count[lo];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(buf + k), packedHi);
    k += kPack.count[hi];
  }
  return squeezeBytes(buf, i, end, k, isHint);
}

const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");
#endif

size_t squeezeHints(uint8_t* buf, size_t from, size_t end, size_t k, const hintRule& r,
                    const std::array<bool, 256>& isHint) {
#if defined(__x86_64__)
  if (r.ok && kHaveSsse3) return squeezeSsse3(buf, from, end, k, r, isHint);
#endif
  return squeezeBytes(buf, from, end, k, isHint);
}

}  // namespace

Conn::Conn(platform::net::ConnPtr c, TablePtr table, int paddingMin, int paddingMax)
    : ForwardingConn(std::move(c)),
      table_(std::move(table)),
      rawBuf_(kGroupGap + kSudokuRawSize),
      rule_(table_ ? ruleOf(table_->layout) : hintRule{}),
      paddingThreshold_(pickPaddingThreshold(&rng_, paddingMin, paddingMax)) {
  writeBuf_.reserve(4096);
}

size_t Conn::encode(std::span<const uint8_t> p, bool last) {
  const Table& t = *table_;
  const uint8_t* pool = t.PaddingPool.data();
  const uint64_t poolSize = t.PaddingPool.size();
  const uint64_t th = paddingThreshold_;
  // Four hints per byte, a padding slot before each hint and each byte's
  // group, and one at the end. The buffer only grows (up to a slice's
  // worth), so it is filled with zeros once and not on every write.
  const size_t most = th == 0 ? p.size() * 4 : p.size() * 9 + 1;
  if (writeBuf_.size() < most) writeBuf_.resize(most);
  uint8_t* out = writeBuf_.data();
  auto group = [&](uint8_t b) {
    const auto& list = t.EncodeTable[b];
    // One draw picks both the clue set (high half) and the order (low).
    const uint64_t r = rng_.Uint64();
    const HintGroup& g = list[size_t((r >> 32) * list.size() >> 32)];
    return std::pair<const HintGroup*, const std::array<uint8_t, 4>*>{&g, &kHintOrders[(r & 0xFFFFFFFF) * 24 >> 32]};
  };
  if (th == 0) {
    for (uint8_t b : p) {
      auto [g, o] = group(b);
      out[0] = (*g)[(*o)[0]];
      out[1] = (*g)[(*o)[1]];
      out[2] = (*g)[(*o)[2]];
      out[3] = (*g)[(*o)[3]];
      out += 4;
    }
    return size_t(out - writeBuf_.data());
  }
  // A padding slot always stores a drawn padding byte and keeps it with
  // the stream's probability: no branch to mispredict on a coin toss.
  const bool always = th >= kAlways;
  auto maybePad = [&] {
    const uint64_t r = rng_.Uint64();
    *out = pool[(r & 0xFFFFFFFF) * poolSize >> 32];
    out += always || (r >> 32) < th;
  };
  for (uint8_t b : p) {
    maybePad();
    auto [g, o] = group(b);
    for (int k = 0; k < 4; k++) {
      maybePad();
      *out++ = (*g)[(*o)[k]];
    }
  }
  if (last) maybePad();
  return size_t(out - writeBuf_.data());
}

void Conn::encodeForTest(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  std::lock_guard lk(writeMu_);
  size_t n = encode(p, true);
  out.assign(writeBuf_.begin(), writeBuf_.begin() + ptrdiff_t(n));
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, common::net::deadline::ErrClosedPipe};
  std::lock_guard lk(writeMu_);
  // A large write goes out in slices, so the encoding buffer stays small.
  for (size_t off = 0; off < p.size(); off += kEncodeSlice) {
    const size_t len = std::min(kEncodeSlice, p.size() - off);
    size_t n = encode(p.subspan(off, len), off + len == p.size());
    auto w = inner_->Write(std::span(writeBuf_.data(), n));
    if (w.err) return {off, w.err};
  }
  return {p.size(), {}};
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, common::net::deadline::ErrClosedPipe};
  if (!pending_.Empty()) return {pending_.Take(p.data(), p.size()), {}};
  const Table& t = *table_;
  const auto& isHint = t.layout.hintTable;
  size_t n = 0;
  while (n == 0) {
    size_t want = p.size();
    size_t size = want <= (kSudokuRawSize - 64) / 5 ? 5 * want + 64 : kSudokuRawSize;
    // Read behind a gap of four bytes, where the hints of an unfinished
    // group are put back; then squeeze the padding out in place and decode
    // the hints four at a time.
    uint8_t* raw = rawBuf_.data();
    auto r = inner_->Read(std::span(raw + kGroupGap, size));
    const size_t first = kGroupGap - size_t(hintCount_);
    std::memcpy(raw + first, hintBuf_, size_t(hintCount_));
    const size_t k = squeezeHints(raw, kGroupGap, kGroupGap + r.n, kGroupGap, rule_, isHint);
    const size_t groups = (k - first) / 4;
    const uint8_t* h = raw + first;
    const size_t direct = std::min(groups, p.size());
    if (t.decoder.DecodeGroups(h, direct, p.data() + n) != direct) return {0, ErrMapMiss};
    n += direct;
    h += 4 * direct;
    for (size_t g = direct; g < groups; g++, h += 4) {
      int v = t.decoder.Decode(h);
      if (v < 0) return {0, ErrMapMiss};
      pending_.Append(uint8_t(v));
    }
    hintCount_ = int(raw + k - h);
    std::memcpy(hintBuf_, h, size_t(hintCount_));
    if (r.err) {
      if (n > 0) return {n, {}};
      if (!pending_.Empty()) return {pending_.Take(p.data(), p.size()), {}};
      return {0, r.err};
    }
  }
  return {n, {}};
}

PackedConn::PackedConn(platform::net::ConnPtr c, TablePtr table, int paddingMin, int paddingMax)
    : ForwardingConn(std::move(c)),
      table_(std::move(table)),
      rawBuf_(kPackedRawSize),
      paddingThreshold_(pickPaddingThreshold(&rng_, paddingMin, paddingMax)),
      padMarker_(table_ ? table_->layout.padMarker : 0) {
  writeBuf_.reserve(4096);
  if (table_) {
    for (uint8_t b : table_->PaddingPool) {
      if (b != padMarker_) padPool_.push_back(b);
    }
  }
  if (padPool_.empty()) padPool_.push_back(padMarker_);
}

void PackedConn::emitGroup(uint8_t g) {
  if (paddingThreshold_ != 0 && rng_.Uint32() < paddingThreshold_) {
    writeBuf_.push_back(padPool_[size_t(sudokuRand::fastIntnFromUint32(int(padPool_.size()), rng_.Uint32()))]);
  }
  writeBuf_.push_back(table_->layout.encodeGroup[g]);
}

void PackedConn::pushByte(uint8_t b) {
  bitBuf_ = bitBuf_ << 8 | b;
  bitCount_ += 8;
  while (bitCount_ >= 6) {
    bitCount_ -= 6;
    emitGroup(uint8_t((bitBuf_ >> bitCount_) & 0x3F));
    bitBuf_ &= (uint64_t(1) << bitCount_) - 1;
  }
}

void PackedConn::appendPadding() { writeBuf_.push_back(padPool_[size_t(rng_.Intn(int(padPool_.size())))]); }

void PackedConn::closeBits(bool padDecision) {
  if (bitCount_ > 0) {
    uint8_t g = uint8_t((bitBuf_ << (6 - bitCount_)) & 0x3F);
    if (padDecision) {
      emitGroup(g);
    } else {
      writeBuf_.push_back(table_->layout.encodeGroup[g]);
    }
    writeBuf_.push_back(padMarker_);
    bitBuf_ = 0;
    bitCount_ = 0;
  }
}

void PackedConn::maybeTrailingPadding() {
  if (paddingThreshold_ != 0 && rng_.Uint32() < paddingThreshold_) {
    writeBuf_.push_back(padPool_[size_t(sudokuRand::fastIntnFromUint32(int(padPool_.size()), rng_.Uint32()))]);
  }
}

IoResult PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, common::net::deadline::ErrClosedPipe};
  std::lock_guard lk(writeMu_);
  writeBuf_.clear();
  writeBuf_.reserve(paddingThreshold_ != 0 ? p.size() * 3 / 2 + 32 : (p.size() + 2) / 3 * 4 + 32);
  // The first bytes go out with padding forced between them, so that even a
  // short write never shows a run of bare groups.
  size_t prefix = std::min<size_t>(p.size(), 14);
  for (int emitted = 0; emitted < rng_.Intn(2) + 1; emitted++) appendPadding();
  int gap = rng_.Intn(2) + 1, counter = 0;
  size_t i = 0;
  for (; i < prefix; i++) {
    pushByte(p[i]);
    if (++counter == gap) {
      appendPadding();
      gap = rng_.Intn(2) + 1;
      counter = 0;
    }
  }
  for (; bitCount_ > 0 && i < p.size(); i++) pushByte(p[i]);
  for (; i + 3 <= p.size(); i += 3) {
    uint8_t a = p[i], b = p[i + 1], c = p[i + 2];
    emitGroup(a >> 2);
    emitGroup(uint8_t((a & 0x03) << 4 | b >> 4));
    emitGroup(uint8_t((b & 0x0F) << 2 | c >> 6));
    emitGroup(c & 0x3F);
  }
  for (; i < p.size(); i++) pushByte(p[i]);
  closeBits(true);
  maybeTrailingPadding();
  if (writeBuf_.empty()) return {p.size(), {}};
  auto w = inner_->Write(writeBuf_);
  if (w.err) return {0, w.err};
  return {p.size(), {}};
}

Error PackedConn::Flush() {
  if (!inner_ || !table_) return common::net::deadline::ErrClosedPipe;
  std::lock_guard lk(writeMu_);
  writeBuf_.clear();
  closeBits(false);
  maybeTrailingPadding();
  if (writeBuf_.empty()) return {};
  return inner_->Write(writeBuf_).err;
}

IoResult PackedConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, common::net::deadline::ErrClosedPipe};
  if (!pending_.Empty()) return {pending_.Take(p.data(), p.size()), {}};
  const ByteLayout& l = table_->layout;
  size_t n = 0;
  auto deliver = [&](uint8_t v) {
    if (n < p.size()) {
      p[n++] = v;
    } else {
      pending_.Append(v);
    }
  };
  while (n == 0) {
    size_t want = p.size() - n;
    size_t size = want <= (kPackedRawSize - 64) / 2 ? 2 * want + 64 : kPackedRawSize;
    auto r = inner_->Read(std::span(rawBuf_.data(), size));
    const uint8_t* raw = rawBuf_.data();
    size_t i = 0, len = r.n;
    uint64_t bits = readBitBuf_;
    int nbits = readBits_;
    while (i < len) {
      if (nbits == 0 && p.size() - n >= 3 && len - i >= 4 && l.hintTable[raw[i]] && l.hintTable[raw[i + 1]] &&
          l.hintTable[raw[i + 2]] && l.hintTable[raw[i + 3]]) {
        uint8_t d0 = l.decodeGroup[raw[i]], d1 = l.decodeGroup[raw[i + 1]], d2 = l.decodeGroup[raw[i + 2]],
                d3 = l.decodeGroup[raw[i + 3]];
        p[n++] = uint8_t(d0 << 2 | d1 >> 4);
        p[n++] = uint8_t((d1 & 0x0F) << 4 | d2 >> 2);
        p[n++] = uint8_t((d2 & 0x03) << 6 | d3);
        i += 4;
        continue;
      }
      uint8_t b = raw[i++];
      if (l.hintTable[b]) {
        if (!l.groupValid[b]) return {0, ErrMapMiss};
        bits = bits << 6 | l.decodeGroup[b];
        nbits += 6;
        if (nbits >= 8) {
          nbits -= 8;
          deliver(uint8_t(bits >> nbits));
          bits &= (uint64_t(1) << nbits) - 1;
        }
      } else if (b == padMarker_) {
        bits = 0;
        nbits = 0;
      }
    }
    readBitBuf_ = bits;
    readBits_ = nbits;
    if (r.err) {
      if (runtime::Is(r.err, runtime::ErrEOF)) {
        readBitBuf_ = 0;
        readBits_ = 0;
      }
      if (n > 0) return {n, {}};
      if (!pending_.Empty()) return {pending_.Take(p.data(), p.size()), {}};
      return {0, r.err};
    }
  }
  return {n, {}};
}

}  // namespace zantor::transport::sudoku::obfs::sudoku
