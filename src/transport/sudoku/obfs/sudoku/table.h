// One direction's Sudoku codec table: for every byte value the hint groups
// that encode it (one per unique clue set of the byte's grid), and the
// decoder from a group back to the byte. Both peers build it from the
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

// Group -> byte value without sorting or hashing. A hint byte says "the
// cell at position p holds v", which leaves the set of grids that agree
// with it; the four hints of a group pin one grid down exactly when those
// sets meet in a single grid, which is what makes a clue set unique. So
// the decoder ANDs four 288-bit sets looked up by the raw hint bytes (a
// byte that is not a hint in its canonical form has the empty set) and
// maps the one grid left to its byte. Repeated or clashing positions, a
// clue set that fits several grids and the grids no byte was given to all
// come out as a miss, as they would in a map of the table's groups.
class GroupDecoder {
 public:
  void Build(const ByteLayout& layout, const std::vector<Grid>& grids, const std::vector<int>& byteOfGrid);
  // The byte value of the four hints at h, or -1.
  int Decode(const uint8_t* h) const {
    const uint64_t* a = sets_[h[0]].data();
    const uint64_t* b = sets_[h[1]].data();
    const uint64_t* c = sets_[h[2]].data();
    const uint64_t* d = sets_[h[3]].data();
    uint64_t x[kWords];
    for (int k = 0; k < kWords; k++) x[k] = a[k] & b[k] & c[k] & d[k];
    uint64_t any = 0;
    unsigned nonzero = 0, word = 0;
    for (int k = 0; k < kWords; k++) {
      any |= x[k];
      nonzero += x[k] != 0;
      word += unsigned(k) * (x[k] != 0);
    }
    // Exactly one grid: one word holds bits, and only one of them.
    if (nonzero != 1 || (any & (any - 1)) != 0) return -1;
    return byteOfGrid_[word * 64 + unsigned(__builtin_ctzll(any))];
  }
  // Decodes n groups of four hints at h into n bytes at out. Returns n, or
  // the index of the first group that does not decode (out holds the bytes
  // before it). With 256-bit vectors where the CPU has them: four of a
  // set's five words in one load each.
  size_t DecodeGroups(const uint8_t* h, size_t n, uint8_t* out) const;

 private:
  size_t decodeGroupsPortable(const uint8_t* h, size_t n, uint8_t* out) const;
#if defined(__x86_64__)
  __attribute__((target("avx2"))) size_t decodeGroupsAvx2(const uint8_t* h, size_t n, uint8_t* out) const;
#endif

  static constexpr int kWords = 5;  // 288 grids
  std::array<std::array<uint64_t, kWords>, 256> sets_{};
  std::array<int16_t, kWords * 64> byteOfGrid_{};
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
  GroupDecoder decoder;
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
