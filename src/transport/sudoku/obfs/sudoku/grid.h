// The 4x4 Sudoku grids and the catalogue of clue sets that pin one grid
// down: the fixed part of the codec, the same for every key, computed once
// per process on first use.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zantor::transport::sudoku::obfs::sudoku {

// 16 cells in row-major order, each 1..4.
using Grid = std::array<uint8_t, 16>;
// Four cell positions, ascending.
using ClueSet = std::array<uint8_t, 4>;

struct ClueCatalog {
  std::vector<Grid> grids;                           // all 288, enumeration order
  std::vector<std::vector<ClueSet>> uniquePositions;  // per grid, catalogue order
};

// The 288 valid grids in lexicographic order of their cells.
std::vector<Grid> GenerateAllGrids();

// Built once (concurrent first callers wait for it), read-only afterwards.
const ClueCatalog& clueCatalog();

}  // namespace zantor::transport::sudoku::obfs::sudoku
