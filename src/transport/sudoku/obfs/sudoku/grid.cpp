/*
 * Enumerates the 4x4 grids by backtracking and finds, for each, the four-cell clue sets whose
 * values occur in no other grid. clueCatalog runs this on its first call and hands out that same
 * object afterwards. The two lists of the catalogue line up by index.
 */
#include "transport/sudoku/obfs/sudoku/grid.h"

namespace zantor::transport::sudoku::obfs::sudoku {

namespace {

bool fits(const Grid& g, int pos, uint8_t v) {
  int row = pos / 4, col = pos % 4;
  for (int i = 0; i < 4; i++) {
    if (g[row * 4 + i] == v || g[i * 4 + col] == v) return false;
  }
  int br = row / 2 * 2, bc = col / 2 * 2;
  for (int r = br; r < br + 2; r++) {
    for (int c = bc; c < bc + 2; c++) {
      if (g[r * 4 + c] == v) return false;
    }
  }
  return true;
}

void fill(Grid& g, int pos, std::vector<Grid>& out) {
  if (pos == 16) {
    out.push_back(g);
    return;
  }
  for (uint8_t v = 1; v <= 4; v++) {
    if (!fits(g, pos, v)) continue;
    g[pos] = v;
    fill(g, pos + 1, out);
    // fits reads the whole row, column and box, later cells included, so a value left here would
    // block choices once an earlier cell moves on.
    g[pos] = 0;
  }
}

ClueCatalog build() {
  ClueCatalog c;
  c.grids = GenerateAllGrids();
  c.uniquePositions.resize(c.grids.size());
  std::vector<uint8_t> pattern(c.grids.size());
  for (int a = 0; a < 13; a++) {
    for (int b = a + 1; b < 14; b++) {
      for (int cc = b + 1; cc < 15; cc++) {
        for (int d = cc + 1; d < 16; d++) {
          std::array<int, 256> count{};
          for (size_t i = 0; i < c.grids.size(); i++) {
            const Grid& g = c.grids[i];
            // Two bits per clue: values 1, 2, 3, 4 give 0*64 + 1*16 + 2*4 + 3 = 27, so patterns
            // fit the 256 counters.
            pattern[i] = uint8_t((g[a] - 1) * 64 + (g[b] - 1) * 16 + (g[cc] - 1) * 4 + (g[d] - 1));
            count[pattern[i]]++;
          }
          for (size_t i = 0; i < c.grids.size(); i++) {
            if (count[pattern[i]] == 1) {
              c.uniquePositions[i].push_back({uint8_t(a), uint8_t(b), uint8_t(cc), uint8_t(d)});
            }
          }
        }
      }
    }
  }
  return c;
}

}  // namespace

std::vector<Grid> GenerateAllGrids() {
  std::vector<Grid> out;
  out.reserve(288);
  Grid g{};
  fill(g, 0, out);
  return out;
}

const ClueCatalog& clueCatalog() {
  static const ClueCatalog c = build();
  return c;
}

}  // namespace zantor::transport::sudoku::obfs::sudoku
