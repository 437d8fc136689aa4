// The Sudoku obfuscation stream: every byte written leaves as the four hint
// bytes of a randomly chosen unique clue set of its grid, in random order,
// with padding bytes scattered between them; the reader skips padding,
// collects four hints and looks the byte up. PackedConn is the denser
// downlink form: the byte stream cut into 6-bit groups, one group byte each,
// with a marker that realigns the bits at the end of every write.
#pragma once

#include <mutex>
#include <vector>

#include "common/net/conn.h"
#include "transport/sudoku/obfs/sudoku/padding.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace zantor::transport::sudoku::obfs::sudoku {

// "INVALID_SUDOKU_MAP_MISS": a group the table does not know (another key
// or layout on the other side, or a forged stream).
extern const runtime::Error ErrMapMiss;

// The hint test as one rule a vector unit can apply to 16 bytes at once:
// (b & mask) == value, or b == extra (ascii's line feed). Every layout has
// one; a layout without would take the byte loop alone.
struct hintRule {
  bool ok = false;
  uint8_t mask = 0, value = 0, extra = 0;
};

class Conn final : public common::net::ForwardingConn<common::net::ExtendedConn, platform::net::Conn> {
 public:
  Conn(platform::net::ConnPtr c, TablePtr table, int paddingMin, int paddingMax);

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;

  // The encoding of p as Write sends it (the stream's generator draws).
  void encodeForTest(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  uint64_t paddingThreshold() const { return paddingThreshold_; }

 private:
  // Encodes p into the front of writeBuf_, with the closing padding slot
  // when last; returns the length.
  size_t encode(std::span<const uint8_t> p, bool last);

  TablePtr table_;
  std::vector<uint8_t> rawBuf_;
  hintRule rule_;
  pendingBuffer pending_;
  uint8_t hintBuf_[4] = {};
  int hintCount_ = 0;

  std::mutex writeMu_;
  std::vector<uint8_t> writeBuf_;
  sudokuRand rng_;
  uint64_t paddingThreshold_;
};

class PackedConn final : public common::net::ForwardingConn<common::net::ExtendedConn, platform::net::Conn> {
 public:
  PackedConn(platform::net::ConnPtr c, TablePtr table, int paddingMin, int paddingMax);

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  runtime::Error Flush();

 private:
  void emitGroup(uint8_t g);
  void pushByte(uint8_t b);
  void appendPadding();
  void closeBits(bool padDecision);
  void maybeTrailingPadding();

  TablePtr table_;
  std::vector<uint8_t> rawBuf_;
  pendingBuffer pending_;
  uint64_t readBitBuf_ = 0;
  int readBits_ = 0;

  std::mutex writeMu_;
  std::vector<uint8_t> writeBuf_;
  uint64_t bitBuf_ = 0;
  int bitCount_ = 0;
  sudokuRand rng_;
  uint64_t paddingThreshold_;
  uint8_t padMarker_;
  std::vector<uint8_t> padPool_;
};

}  // namespace zantor::transport::sudoku::obfs::sudoku
