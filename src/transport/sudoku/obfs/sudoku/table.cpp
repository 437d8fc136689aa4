/*
 * Builds the codec tables of both directions from key, mode and pattern, and decodes hint groups
 * back to bytes. NewTableWithCustom hashes its inputs; buildDirection then resolves a layout,
 * shuffles the grids and gives the first 256 to the byte values, and GroupDecoder::Build inverts
 * that same assignment. Both directions live in one TablePair, which the returned pointers keep
 * alive.
 */
#include "transport/sudoku/obfs/sudoku/table.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <openssl/sha.h>

#include <algorithm>
#include <numeric>

#include "runtime/errorf.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/obfs/sudoku/rng.h"

namespace zantor::transport::sudoku::obfs::sudoku {

// One allocation owns both directions. The tables refer back to it through a weak_ptr, since a
// shared one would form a cycle and the pair would never be freed.
struct TablePair {
  Table up, down;
};

namespace {

bool isAsciiToken(std::string_view t) { return t == "ascii" || t == "prefer_ascii"; }
bool isEntropyToken(std::string_view t) { return t.empty() || t == "entropy" || t == "prefer_entropy"; }

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> d;
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d.data());
  return d;
}

// Fills t with the layout of mode and pattern and the shuffle of seed.
runtime::Error buildDirection(Table& t, int64_t seed, std::string_view preference, std::string_view pattern) {
  auto layout = resolveLayout(preference, pattern);
  if (!layout) return layout.error();
  t.layout = std::move(layout).value();
  t.PaddingPool = t.layout.paddingPool;
  t.IsASCII = t.layout.name == "ascii";
  const ClueCatalog& cat = clueCatalog();
  std::vector<int> order = shuffledGridOrder(seed);
  // Of the 288 grids, 256 get a byte; the other 32 keep -1, which the decoder reports as a miss.
  std::vector<int> byteOfGrid(cat.grids.size(), -1);
  for (int i = 0; i < 256; i++) {
    int gi = order[i];
    const Grid& g = cat.grids[gi];
    auto& list = t.EncodeTable[i];
    list.reserve(cat.uniquePositions[gi].size());
    for (const ClueSet& cs : cat.uniquePositions[gi]) {
      HintGroup h;
      // Cell values run from 1 to 4 and the hint rows from 0 to 3: a 3 in cell 9 uses
      // encodeHint[2][9].
      for (int k = 0; k < 4; k++) h[k] = t.layout.encodeHint[g[cs[k]] - 1][cs[k]];
      list.push_back(h);
    }
    byteOfGrid[size_t(gi)] = i;
  }
  t.decoder.Build(t.layout, cat.grids, byteOfGrid);
  return {};
}

int64_t seedOfKey(std::string_view key) {
  auto d = sha256(key);
  // The first eight digest bytes may come out negative as a signed number; Seed reduces such
  // values into its range.
  return int64_t(connutil::Be64(d.data()));
}

}  // namespace

// Gives each hint byte the set of grids that agree with it. A byte of group 41 has v = 2 and p =
// 9, so its set holds the grids with a 3 in cell 9; grid 130 is bit 2 of word 2.
void GroupDecoder::Build(const ByteLayout& layout, const std::vector<Grid>& grids, const std::vector<int>& byteOfGrid) {
  for (auto& s : sets_) s.fill(0);
  for (int b = 0; b < 256; b++) {
    if (!layout.hintTable[b]) continue;
    // In the ascii layout 0x7F and 0x0A both map to group 63, but only 0x0A is what
    // encodeGroup[63] holds.
    const uint8_t g = layout.decodeGroup[b];
    // Only the form the encoder writes: a layout may accept other bytes as
    // hints, and those must not decode.
    if (layout.encodeGroup[g] != b) continue;
    const int v = g >> 4, p = g & 15;
    for (size_t i = 0; i < grids.size(); i++) {
      if (grids[i][p] == v + 1) sets_[b][i / 64] |= uint64_t(1) << (i % 64);
    }
  }
  // The slots from 288 to 319 have no grid and stay at -1.
  byteOfGrid_.fill(-1);
  for (size_t i = 0; i < byteOfGrid.size(); i++) byteOfGrid_[i] = int16_t(byteOfGrid[i]);
}

size_t GroupDecoder::decodeGroupsPortable(const uint8_t* h, size_t n, uint8_t* out) const {
  for (size_t g = 0; g < n; g++, h += 4) {
    const int v = Decode(h);
    if (v < 0) return g;
    out[g] = uint8_t(v);
  }
  return n;
}

#if defined(__x86_64__)
// Must give the same results as decodeGroupsPortable, stopping index included, because the choice
// between them depends on the CPU.
size_t GroupDecoder::decodeGroupsAvx2(const uint8_t* h, size_t n, uint8_t* out) const {
  static_assert(kWords == 5, "four words in a vector and one apart");
  const __m256i zero = _mm256_setzero_si256();
  for (size_t g = 0; g < n; g++, h += 4) {
    const uint64_t* a = sets_[h[0]].data();
    const uint64_t* b = sets_[h[1]].data();
    const uint64_t* c = sets_[h[2]].data();
    const uint64_t* d = sets_[h[3]].data();
    // A set is 40 bytes long, so sets in the array cannot all start on a 32-byte boundary and the
    // loads are unaligned ones.
    const __m256i v = _mm256_and_si256(
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b))),
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d))));
    alignas(32) uint64_t words[5];
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), v);
    words[4] = a[4] & b[4] & c[4] & d[4];
    // One bit per word that holds grids; the fifth word's place in the
    // data is not predictable, so it takes no branch of its own.
    const unsigned held = (~unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(v, zero)))) & 15u) |
                          unsigned(words[4] != 0) << 4;
    // Clearing the lowest set bit leaves zero only if a single word holds grids. With held = 00100
    // the word is 2; 00110 means grids in two words, so the group is ambiguous.
    if (held == 0 || (held & (held - 1)) != 0) return g;
    const unsigned word = unsigned(__builtin_ctz(held));
    const uint64_t bits = words[word];
    // Exactly one grid.
    if ((bits & (bits - 1)) != 0) return g;
    const int v8 = byteOfGrid_[word * 64 + unsigned(__builtin_ctzll(bits))];
    if (v8 < 0) return g;
    out[g] = uint8_t(v8);
  }
  return n;
}

namespace {
// Reads as false until its initialiser has run, which merely selects the portable path.
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
}  // namespace
#endif

size_t GroupDecoder::DecodeGroups(const uint8_t* h, size_t n, uint8_t* out) const {
#if defined(__x86_64__)
  if (kHaveAvx2) return decodeGroupsAvx2(h, n, out);
#endif
  return decodeGroupsPortable(h, n, out);
}

std::string ASCIIMode::Canonical() const {
  if (uplink == downlink) return uplink == "ascii" ? "prefer_ascii" : "prefer_entropy";
  return "up_" + uplink + "_down_" + downlink;
}

runtime::Result<ASCIIMode> ParseASCIIMode(std::string_view mode) {
  std::string m = connutil::Fold(mode);
  if (isAsciiToken(m)) return ASCIIMode{"ascii", "ascii"};
  if (isEntropyToken(m)) return ASCIIMode{"entropy", "entropy"};
  auto bad = [&] { return runtime::Errorf("invalid ascii mode: {}", mode); };
  if (m.rfind("up_", 0) != 0) return bad();
  std::string_view rest = std::string_view(m).substr(3);
  // Splits at the first separator. Either side may be empty, and an empty token means entropy.
  size_t at = rest.find("_down_");
  if (at == std::string_view::npos) return bad();
  std::string parts[2] = {connutil::Fold(rest.substr(0, at)), connutil::Fold(rest.substr(at + 6))};
  ASCIIMode out;
  std::string* dst[2] = {&out.uplink, &out.downlink};
  for (int i = 0; i < 2; i++) {
    if (isAsciiToken(parts[i])) {
      *dst[i] = "ascii";
    } else if (isEntropyToken(parts[i])) {
      *dst[i] = "entropy";
    } else {
      return bad();
    }
  }
  return out;
}

runtime::Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto m = ParseASCIIMode(mode);
  if (!m) return m.error();
  return m->Canonical();
}

std::shared_ptr<const Table> Table::OppositeDirection() const {
  auto owner = owner_.lock();
  const Table* t = opposite_ ? opposite_ : this;
  if (!owner) return nullptr;
  // Shares ownership of the whole pair while pointing at one table in it, so holding either
  // direction keeps both alive.
  return std::shared_ptr<const Table>(owner, t);
}

std::vector<int> shuffledGridOrder(int64_t seed) {
  LaggedFibonacci rng(seed);
  std::vector<int> order(clueCatalog().grids.size());
  std::iota(order.begin(), order.end(), 0);
  // Shuffles from the top down with one Int31n call per step. The direction and the bound i + 1
  // are part of the format: changing either gives a different byte assignment for the same key.
  for (int i = int(order.size()) - 1; i > 0; i--) {
    int j = rng.Int31n(int32_t(i + 1));
    std::swap(order[i], order[j]);
  }
  return order;
}

runtime::Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode,
                                             std::string_view customPattern) {
  auto parsed = ParseASCIIMode(mode);
  if (!parsed) return parsed.error();
  // An ascii direction drops the pattern here, so it is neither checked nor part of the
  // fingerprint.
  std::string upPattern = parsed->uplink == "entropy" ? std::string(customPattern) : "";
  std::string downPattern = parsed->downlink == "entropy" ? std::string(customPattern) : "";

  std::string fp = "sudoku-table-hint";
  const std::string canonical = parsed->Canonical();
  for (std::string_view part : {key, std::string_view(canonical)}) {
    // The zero byte keeps neighbouring fields apart; without it, a key ending in the text of the
    // next field could hash alike.
    fp.push_back('\0');
    fp.append(part);
  }
  for (const std::string& p : {connutil::Fold(upPattern), connutil::Fold(downPattern)}) {
    fp.push_back('\0');
    fp.append(p);
  }
  auto digest = sha256(fp);
  uint32_t hint = connutil::Be32(digest.data());

  // The seed comes from the key alone, so both directions assign the same grids to the same bytes
  // and differ only in layout.
  int64_t seed = seedOfKey(key);
  auto pair = std::make_shared<TablePair>();
  std::string upPref = parsed->uplink == "ascii" ? "prefer_ascii" : "prefer_entropy";
  if (auto e = buildDirection(pair->up, seed, upPref, upPattern)) return e;
  pair->up.hint_ = hint;
  pair->up.owner_ = pair;
  // In a symmetric mode down stays unbuilt and opposite_ null, which makes OppositeDirection
  // return the table itself.
  if (parsed->uplink != parsed->downlink) {
    std::string downPref = parsed->downlink == "ascii" ? "prefer_ascii" : "prefer_entropy";
    if (auto e = buildDirection(pair->down, seed, downPref, downPattern)) return e;
    pair->down.hint_ = hint;
    pair->down.owner_ = pair;
    pair->up.opposite_ = &pair->down;
    pair->down.opposite_ = &pair->up;
  }
  return TablePtr(pair, &pair->up);
}

runtime::Result<TablePtr> newTableWithSeedForTest(int64_t seed, std::string_view mode) {
  auto pair = std::make_shared<TablePair>();
  if (auto e = buildDirection(pair->up, seed, mode, "")) return e;
  pair->up.owner_ = pair;
  return TablePtr(pair, &pair->up);
}

}  // namespace zantor::transport::sudoku::obfs::sudoku
