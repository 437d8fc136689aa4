/*
 * Checks the catalogue, generator, shuffle, layouts, mode names and decoder. Fixed numbers pin
 * whatever both peers must compute alike, so a change in enumeration order, draw order or byte
 * layout fails here. The decoder is compared with a map built from the encoder's own groups, over
 * all combinations of four distinct hints. The table tests go through the public constructors, or
 * through the one that takes a raw seed when the expected shuffle is fixed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>
#include <vector>
#include <set>

#include "transport/sudoku/obfs/sudoku/rng.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace zantor::transport::sudoku::obfs::sudoku {
namespace {

TEST(SudokuGrids, CatalogueCounts) {
  const ClueCatalog& c = clueCatalog();
  ASSERT_EQ(c.grids.size(), 288u);
  // The ends of the enumeration pin its order, since the shuffle works on indexes into it.
  EXPECT_EQ(c.grids.front(), (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(c.grids.back(), (Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
  size_t total = 0, fewest = 1000, most = 0;
  for (const auto& l : c.uniquePositions) {
    total += l.size();
    fewest = std::min(fewest, l.size());
    most = std::max(most, l.size());
  }
  // The total, smallest and largest list sizes together catch a clue set wrongly kept or dropped.
  EXPECT_EQ(total, 25728u);
  EXPECT_EQ(fewest, 12u);
  EXPECT_EQ(most, 128u);
}

TEST(SudokuGrids, GeneratorDraws) {
  LaggedFibonacci r(1);
  EXPECT_EQ(r.Int63(), 5577006791947779410);
  EXPECT_EQ(r.Int63(), 8674665223082153551);
  EXPECT_EQ(r.Int63(), 6129484611666145821);
  // Seeds that reduce alike draw alike: 0 stands for 89482311, and -k
  // for 2^31 - 1 - k.
  for (auto [a, b] : {std::pair<int64_t, int64_t>{0, 89482311}, {-5, 2147483647 - 5}, {int64_t(2147483647) + 7, 7}}) {
    LaggedFibonacci x(a), y(b);
    // 700 draws go past the 607 words of the ring, so sums written back are compared as well as
    // seeded words.
    for (int i = 0; i < 700; i++) ASSERT_EQ(x.Uint64(), y.Uint64()) << a << " " << b << " " << i;
  }
}

TEST(SudokuGrids, ShuffleAndFirstGroups) {
  auto order = shuffledGridOrder(1);
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 8), (std::vector<int>{127, 152, 153, 30, 64, 229, 144, 259}));
  // Position 255 is the last one that gets a byte value; later positions are left without one.
  EXPECT_EQ(order[255], 40);
  // Both rows are the same clues of grid 127, which starts 2, 4, 1, 3. In ascii 0x50 is group
  // 0x10, a 2 in cell 0; 0x42 is a 1 in cell 2, 0x64 a 3 in cell 4 and 0x7E a 4 in cell 14.
  // Entropy writes the same four groups with other bytes.
  struct Case {
    const char* mode;
    HintGroup first;
  } cases[] = {{"prefer_ascii", {0x50, 0x42, 0x64, 0x7E}}, {"prefer_entropy", {0x20, 0x02, 0x44, 0x6E}}};
  for (const auto& c : cases) {
    auto t = newTableWithSeedForTest(1, c.mode);
    ASSERT_TRUE(t.ok());
    // The size belongs to the grid and not to the layout, so both modes expect the same number.
    ASSERT_EQ((*t)->EncodeTable[0].size(), 128u) << c.mode;
    EXPECT_EQ((*t)->EncodeTable[0][0], c.first) << c.mode;
    EXPECT_EQ((*t)->decoder.Decode(c.first.data()), 0);
  }
}

// The decoder against a plain map of the table's groups, sorted: every
// four distinct hint bytes the encoder may write decode exactly when the
// map knows them, to the same byte, in any order; bytes a layout accepts
// as hints but never writes, repeats and padding never decode.
TEST(SudokuTables, DecoderMatchesGroupMap) {
  struct Case {
    const char* mode;
    const char* pattern;
  } cases[] = {{"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "vxpvxvvp"}};
  for (const auto& c : cases) {
    auto t = *NewTableWithCustom("decoder key", c.mode, c.pattern);
    // Sorted hint bytes, big-endian, to the byte.
    auto key = [](HintGroup g) {
      std::sort(g.begin(), g.end());
      return uint32_t(g[0]) << 24 | uint32_t(g[1]) << 16 | uint32_t(g[2]) << 8 | g[3];
    };
    std::unordered_map<uint32_t, int> groups;
    for (int b = 0; b < 256; b++) {
      // emplace refuses a key it already holds, so this also proves that no two table entries
      // share a set of hints, which would make decoding ambiguous.
      for (const HintGroup& g : t->EncodeTable[b]) ASSERT_TRUE(groups.emplace(key(g), b).second) << c.mode << c.pattern;
    }
    const auto& enc = t->layout.encodeGroup;
    size_t hits = 0;
    // Ascending indexes visit each combination once: 64 choose 4 is 635376 groups for each layout.
    for (int a = 0; a < 64; a++) {
      for (int b = a + 1; b < 64; b++) {
        for (int x = b + 1; x < 64; x++) {
          for (int y = x + 1; y < 64; y++) {
            HintGroup h = {enc[a], enc[b], enc[x], enc[y]};
            auto it = groups.find(key(h));
            const int want = it == groups.end() ? -1 : it->second;
            ASSERT_EQ(t->decoder.Decode(h.data()), want) << c.mode << " " << c.pattern << " " << a << " " << b
                                                         << " " << x << " " << y;
            // The batch decoder (vectors on CPUs that have them) agrees.
            uint8_t one = 0;
            // The returned count tells a miss from a decoded zero, as the output byte is 0 in both
            // cases.
            ASSERT_EQ(t->decoder.DecodeGroups(h.data(), 1, &one) == 1 ? int(one) : -1, want);
            if (want < 0) continue;
            hits++;
            // The two swaps reverse the group. ANDing the sets does not depend on order, so the
            // result must stay the same.
            std::swap(h[0], h[3]);
            std::swap(h[1], h[2]);
            ASSERT_EQ(t->decoder.Decode(h.data()), want);
          }
        }
      }
    }
    // Equality shows that the loops met every group of the map, so none has a repeated hint or a
    // byte outside encodeGroup.
    EXPECT_EQ(hits, groups.size()) << c.mode << " " << c.pattern;

    const HintGroup g = t->EncodeTable[200][0];
    ASSERT_EQ(t->decoder.Decode(g.data()), 200);
    // A run of groups stops at the first that does not decode.
    std::vector<uint8_t> run;
    // Joins the first group of each byte value in order, so group b must decode to b.
    for (int b = 0; b < 256; b++) run.insert(run.end(), t->EncodeTable[b][0].begin(), t->EncodeTable[b][0].end());
    std::vector<uint8_t> out(256);
    ASSERT_EQ(t->decoder.DecodeGroups(run.data(), 256, out.data()), 256u);
    for (int b = 0; b < 256; b++) ASSERT_EQ(out[size_t(b)], b);
    // The third hint of group 77 becomes a copy of its second. Only three distinct clues remain
    // and they fit more than one grid, so decoding stops with 77 bytes written.
    run[4 * 77 + 2] = run[4 * 77 + 1];  // a repeated hint
    EXPECT_EQ(t->decoder.DecodeGroups(run.data(), 256, out.data()), 77u);
    std::vector<uint8_t> others;  // bytes that are not written hints
    for (int b = 0; b < 256; b++) {
      // The 64 written hints are distinct, which leaves 192 bytes here: padding as well as bytes
      // that the layout's hint test accepts but the encoder never produces.
      if (std::find(enc.begin(), enc.end(), uint8_t(b)) == enc.end()) others.push_back(uint8_t(b));
    }
    for (int k = 0; k < 4; k++) {
      for (uint8_t o : others) {
        HintGroup bad = g;
        bad[size_t(k)] = o;
        ASSERT_EQ(t->decoder.Decode(bad.data()), -1) << c.mode << " " << k << " " << int(o);
      }
      HintGroup twice = g;
      // Copies the next hint over this one, wrapping from slot 3 to slot 0, so each slot is tried
      // as the duplicate.
      twice[size_t(k)] = g[size_t((k + 1) % 4)];
      EXPECT_EQ(t->decoder.Decode(twice.data()), -1) << c.mode << " " << k;
    }
  }
}

TEST(SudokuLayouts, Bytes) {
  // Row 2, position 9 is group 16 * 2 + 9 = 41, and 0x40 + 41 = 0x69.
  EXPECT_EQ(asciiLayout().encodeHint[2][9], 0x69);
  EXPECT_EQ(asciiLayout().encodeHint[3][15], 0x0A);
  EXPECT_EQ(asciiLayout().decodeGroup[0x0A], 63);
  // Group 63 has all six bits set: the value bits give 0x60 and the position bits 0x0F.
  EXPECT_EQ(entropyLayout().encodeHint[3][15], 0x6F);
  auto c = newCustomLayout("xxppvvvv");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->hintMask, 0xC0);
  // One of two marker bits, times at least four of the other six: 2 * (15 + 6 + 1) = 44.
  EXPECT_EQ(c->paddingPool.size(), 44u);
  // The pool is filled in ascending order, and 0x4F is the smallest byte with one marker and five
  // set bits.
  EXPECT_EQ(c->padMarker, 0x4F);
  EXPECT_EQ(c->encodeGroup[0], 0xC0);
  EXPECT_EQ(c->encodeGroup[63], 0xFF);
  EXPECT_EQ(c->name, "custom(xxppvvvv)");
  // The round trip over all groups shows that no two share a byte.
  for (int g = 0; g < 64; g++) EXPECT_EQ(c->decodeGroup[c->encodeGroup[g]], g);
  auto spaced = newCustomLayout("  XX PP VVVV ");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->encodeGroup, c->encodeGroup);
  // One pattern for each check, in length, symbol counts and letters. The last has eight symbols,
  // so it gets past the length check and fails on its q before symbols are counted.
  struct Bad {
    const char* pattern;
    const char* err;
  } bad[] = {{"xxppvvv", "custom table must have 8 symbols, got 7"},
             {"xxpppvvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
             {"xxppvvvq", "invalid char 'q' in custom table"}};
  for (const auto& b : bad) {
    auto r = newCustomLayout(b.pattern);
    ASSERT_FALSE(r.ok()) << b.pattern;
    EXPECT_EQ(r.error().Text(), b.err);
  }
}

TEST(SudokuLayouts, Modes) {
  // Covers case, outer blanks, the long token names inside the up and down form, and empty tokens.
  // An asymmetric mode keeps its long form, while equal directions shrink to the short name.
  struct Case {
    const char* in;
    const char* canonical;  // nullptr: refused
  } cases[] = {{"", "prefer_entropy"},
               {"PREFER_ENTROPY", "prefer_entropy"},
               {"ascii", "prefer_ascii"},
               {"up_ascii_down_entropy", "up_ascii_down_entropy"},
               {" UP_Ascii_down_prefer_ascii ", "prefer_ascii"},
               {"up__down_", "prefer_entropy"},
               {"up_ascii", nullptr},
               {"up_ascii_down_x", nullptr},
               {"sideways", nullptr}};
  for (const auto& c : cases) {
    auto r = NormalizeASCIIMode(c.in);
    if (c.canonical) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.canonical);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      // The message quotes the input as it was given, not the folded text.
      EXPECT_EQ(r.error().Text(), std::string("invalid ascii mode: ") + c.in);
    }
  }
}

TEST(SudokuTables, PairsAndFingerprints) {
  auto sym = NewTableWithCustom("k", "prefer_ascii", "");
  ASSERT_TRUE(sym.ok());
  // Compares addresses: a symmetric mode must return the very same table, not an equal copy.
  EXPECT_EQ((*sym)->OppositeDirection().get(), sym->get());
  auto asym = NewTableWithCustom("k", "up_ascii_down_entropy", "");
  ASSERT_TRUE(asym.ok());
  auto down = (*asym)->OppositeDirection();
  ASSERT_NE(down.get(), asym->get());
  // Going to the opposite twice must lead back to the starting table.
  EXPECT_EQ(down->OppositeDirection().get(), asym->get());
  EXPECT_EQ((*asym)->layout.name, "ascii");
  EXPECT_EQ(down->layout.name, "entropy");
  // The fingerprint covers the mode and patterns of both directions, so the pair carries a single
  // value.
  EXPECT_EQ(down->Hint(), (*asym)->Hint());
  // The same shuffle in both directions: byte 7's first clue set decodes
  // to 7 in each layout.
  EXPECT_EQ(down->decoder.Decode(down->EncodeTable[7][0].data()), 7);
  // Both directions give byte 7 the same grid, and the number of clue sets depends on the grid
  // alone.
  EXPECT_EQ((*asym)->EncodeTable[7].size(), down->EncodeTable[7].size());
  // Blanks inside a pattern change the fingerprint, not the layout.
  auto a = NewTableWithCustom("k", "prefer_entropy", "xxppvvvv");
  auto b = NewTableWithCustom("k", "prefer_entropy", "XX PP VVVV");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->Hint(), (*b)->Hint());
  // Equal groups follow from the same key, hence the same shuffle, and from patterns that
  // normalise to the same layout.
  EXPECT_EQ((*a)->EncodeTable[9], (*b)->EncodeTable[9]);
  // A bad pattern only matters in an entropy direction.
  EXPECT_TRUE(NewTableWithCustom("k", "prefer_ascii", "nonsense").ok());
  EXPECT_FALSE(NewTableWithCustom("k", "prefer_entropy", "nonsense").ok());
}

}  // namespace
}  // namespace zantor::transport::sudoku::obfs::sudoku
