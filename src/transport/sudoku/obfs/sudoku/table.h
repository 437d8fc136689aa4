// One direction's Sudoku codec table: for every byte value the hint groups
// that encode it (one per unique clue set of the byte's grid), and the
// reverse map from a sorted group to the byte. Both peers build it from the
// shared seed text and the layout mode, so it must come out bit for bit
// alike; it is built once per key and pattern and then shared read-only by
// every stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "transport/sudoku/obfs/sudoku/grid.h"
#include "transport/sudoku/obfs/sudoku/layout.h"

namespace zantor::transport::sudoku::obfs::sudoku {

using HintGroup = std::array<uint8_t, 4>;

// The key of a group: its bytes sorted ascending, packed big-endian.
uint32_t packHintsToKey(const uint8_t* h);

// Group key -> byte value in one flat open-addressing array: the decoder
// looks up every received group, and a node map costs a cache miss per hop.
class DecodeMap {
 public:
  DecodeMap();
  void Insert(uint32_t key, uint8_t value);
  // The byte value, or -1.
  int Find(uint32_t key) const {
    for (uint32_t i = hash(key);; i = (i + 1) & kMask) {
      uint16_t v = vals_[i];
      if (v == kEmpty) return -1;
      if (keys_[i] == key) return v;
    }
  }
  size_t Size() const { return size_; }

 private:
  static constexpr uint32_t kCap = 1 << 16;  // the catalogue holds 25,728 groups at most
  static constexpr uint32_t kMask = kCap - 1;
  static constexpr uint16_t kEmpty = 0xFFFF;
  static uint32_t hash(uint32_t k) { return (k * 0x9E3779B1u) >> 16; }
  std::vector<uint32_t> keys_;
  std::vector<uint16_t> vals_;
  size_t size_ = 0;
};

struct ASCIIMode {
  std::string uplink;    // "ascii" or "entropy"
  std::string downlink;  // "ascii" or "entropy"
  std::string Canonical() const;
};

runtime::Result<ASCIIMode> ParseASCIIMode(std::string_view mode);
runtime::Result<std::string> NormalizeASCIIMode(std::string_view mode);

struct TablePair;

class Table {
 public:
  std::array<std::vector<HintGroup>, 256> EncodeTable;
  DecodeMap decodeMap;
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;
  ByteLayout layout;

  uint32_t Hint() const { return hint_; }
  // The table of the other direction (this one for symmetric modes).
  std::shared_ptr<const Table> OppositeDirection() const;

 private:
  friend runtime::Result<std::shared_ptr<const Table>> NewTableWithCustom(std::string_view, std::string_view,
                                                                          std::string_view);
  friend runtime::Result<std::shared_ptr<const Table>> newTableWithSeedForTest(int64_t, std::string_view);
  uint32_t hint_ = 0;
  const Table* opposite_ = nullptr;
  std::weak_ptr<const TablePair> owner_;
};
using TablePtr = std::shared_ptr<const Table>;

// The uplink table (its opposite is the downlink table).
runtime::Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode,
                                             std::string_view customPattern);

// One symmetric table whose shuffle is seeded with seed itself instead of
// the key digest (for checking the published vectors).
runtime::Result<TablePtr> newTableWithSeedForTest(int64_t seed, std::string_view mode);

// The shuffled grid order for a seed: entry i is the enumeration index of
// the grid at shuffled position i.
std::vector<int> shuffledGridOrder(int64_t seed);

}  // namespace zantor::transport::sudoku::obfs::sudoku
