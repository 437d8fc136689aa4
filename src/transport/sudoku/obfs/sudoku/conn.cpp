#include "transport/sudoku/obfs/sudoku/conn.h"

#include <algorithm>

#include "common/net/deadline/pipe.h"

namespace zantor::transport::sudoku::obfs::sudoku {

using runtime::Error;
using runtime::IoResult;

const Error ErrMapMiss = Error::New("INVALID_SUDOKU_MAP_MISS");

namespace {

constexpr size_t kSudokuRawSize = 32768;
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

}  // namespace

Conn::Conn(platform::net::ConnPtr c, TablePtr table, int paddingMin, int paddingMax)
    : ForwardingConn(std::move(c)),
      table_(std::move(table)),
      rawBuf_(kSudokuRawSize),
      paddingThreshold_(pickPaddingThreshold(&rng_, paddingMin, paddingMax)) {
  writeBuf_.reserve(4096);
}

void Conn::encode(std::span<const uint8_t> p) {
  writeBuf_.clear();
  const Table& t = *table_;
  const auto& pool = t.PaddingPool;
  uint64_t th = paddingThreshold_;
  auto pad = [&] { writeBuf_.push_back(pool[size_t(rng_.Intn(int(pool.size())))]); };
  auto maybePad = [&] {
    if (th >= kAlways || rng_.Uint32() < th) pad();
  };
  if (th == 0) {
    writeBuf_.resize(p.size() * 4);
    uint8_t* out = writeBuf_.data();
    for (uint8_t b : p) {
      const auto& list = t.EncodeTable[b];
      const HintGroup& g = list[size_t(rng_.Intn(int(list.size())))];
      const auto& o = kHintOrders[size_t(rng_.Intn(24))];
      *out++ = g[o[0]];
      *out++ = g[o[1]];
      *out++ = g[o[2]];
      *out++ = g[o[3]];
    }
    return;
  }
  writeBuf_.reserve(p.size() * 6 + 1);
  for (uint8_t b : p) {
    maybePad();
    const auto& list = t.EncodeTable[b];
    const HintGroup& g = list[size_t(rng_.Intn(int(list.size())))];
    const auto& o = kHintOrders[size_t(rng_.Intn(24))];
    for (int k = 0; k < 4; k++) {
      maybePad();
      writeBuf_.push_back(g[o[k]]);
    }
  }
  maybePad();
}

void Conn::encodeForTest(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  std::lock_guard lk(writeMu_);
  encode(p);
  out = writeBuf_;
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, common::net::deadline::ErrClosedPipe};
  std::lock_guard lk(writeMu_);
  encode(p);
  auto w = inner_->Write(writeBuf_);
  if (w.err) return {0, w.err};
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
    size_t want = p.size() - n;
    size_t size = want <= (kSudokuRawSize - 64) / 5 ? 5 * want + 64 : kSudokuRawSize;
    auto r = inner_->Read(std::span(rawBuf_.data(), size));
    const uint8_t* raw = rawBuf_.data();
    size_t i = 0, len = r.n;
    while (i < len) {
      if (hintCount_ == 0 && n < p.size() && len - i >= 4 && isHint[raw[i]] && isHint[raw[i + 1]] &&
          isHint[raw[i + 2]] && isHint[raw[i + 3]]) {
        int v = t.decodeMap.Find(packHintsToKey(raw + i));
        if (v < 0) return {0, ErrMapMiss};
        p[n++] = uint8_t(v);
        i += 4;
        continue;
      }
      uint8_t b = raw[i++];
      if (!isHint[b]) continue;
      hintBuf_[hintCount_++] = b;
      if (hintCount_ < 4) continue;
      hintCount_ = 0;
      int v = t.decodeMap.Find(packHintsToKey(hintBuf_));
      if (v < 0) return {0, ErrMapMiss};
      if (n < p.size()) {
        p[n++] = uint8_t(v);
      } else {
        pending_.Append(uint8_t(v));
      }
    }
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
