/*
 * Builds the tables that turn a 6-bit group into one wire byte and back. The top two group bits
 * are a cell value minus one and the low four its position. Two marker bits tell hints from
 * padding in the entropy and custom layouts; ascii goes by bit 0x40 plus the newline.
 * resolveLayout picks a layout by name, and fillHints runs only after encodeGroup is filled,
 * because it copies from it.
 */
#include "transport/sudoku/obfs/sudoku/layout.h"

#include <algorithm>
#include <bit>

#include "transport/sudoku/connutil/connutil.h"
#include "runtime/errorf.h"

namespace zantor::transport::sudoku::obfs::sudoku {

namespace {

void fillHints(ByteLayout& l) {
  for (int v = 0; v < 4; v++) {
    for (int p = 0; p < 16; p++) l.encodeHint[v][p] = l.encodeGroup[16 * v + p];
  }
}

ByteLayout makeAscii() {
  ByteLayout l;
  l.name = "ascii";
  l.hintMask = 0x40;
  l.hintValue = 0x40;
  l.padMarker = 0x3F;
  for (int b = 0x20; b <= 0x3F; b++) l.paddingPool.push_back(uint8_t(b));
  // Group 63 would be 0x7F, a control character, so it goes out as a newline instead.
  for (int g = 0; g < 64; g++) l.encodeGroup[g] = g == 63 ? 0x0A : uint8_t(0x40 + g);
  for (int b = 0; b < 256; b++) {
    // The test is wider than what is written: 0x7F and 0xC0 to 0xFF also pass, and decoding drops
    // their bit 7.
    bool ok = (b & 0x40) != 0 || b == 0x0A;
    l.hintTable[b] = l.groupValid[b] = ok;
    if (ok) l.decodeGroup[b] = b == 0x0A ? 63 : uint8_t(b & 0x3F);
  }
  fillHints(l);
  return l;
}

ByteLayout makeEntropy() {
  ByteLayout l;
  l.name = "entropy";
  l.hintMask = 0x90;
  l.hintValue = 0x00;
  l.padMarker = 0x80;
  for (int i = 0; i < 8; i++) {
    l.paddingPool.push_back(uint8_t(0x80 + i));
    l.paddingPool.push_back(uint8_t(0x10 + i));
  }
  // The value bits move up by one to leave bit 4 clear: group 0x3F becomes 0x60 | 0x0F = 0x6F.
  // Each padding byte above has exactly one of the two mask bits set instead.
  for (int g = 0; g < 64; g++) l.encodeGroup[g] = uint8_t(((g & 0x30) << 1) | (g & 0x0F));
  for (int b = 0; b < 256; b++) {
    bool ok = (b & 0x90) == 0;
    l.hintTable[b] = l.groupValid[b] = ok;
    if (ok) l.decodeGroup[b] = uint8_t((((b >> 5) << 4) & 0x3F) | (b & 0x0F));
  }
  fillHints(l);
  return l;
}

bool isPreferAscii(std::string_view m) { return m == "ascii" || m == "prefer_ascii"; }
bool isPreferEntropy(std::string_view m) { return m.empty() || m == "entropy" || m == "prefer_entropy"; }

}  // namespace

const ByteLayout& asciiLayout() {
  static const ByteLayout l = makeAscii();
  return l;
}

const ByteLayout& entropyLayout() {
  static const ByteLayout l = makeEntropy();
  return l;
}

runtime::Result<ByteLayout> newCustomLayout(std::string_view pattern) {
  std::string norm;
  for (char c : connutil::TrimSpace(pattern)) {
    if (c == ' ') continue;
    norm.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  if (norm.size() != 8) return runtime::Errorf("custom table must have 8 symbols, got {}", norm.size());
  std::vector<int> xs, ps, vs;
  for (int i = 0; i < 8; i++) {
    // The leftmost symbol is bit 7, so xxppvvvv puts the markers on bits 7 and 6.
    int bit = 7 - i;
    switch (norm[i]) {
      case 'x': xs.push_back(bit); break;
      case 'p': ps.push_back(bit); break;
      case 'v': vs.push_back(bit); break;
      default: return runtime::Errorf("invalid char '{}' in custom table", norm[i]);
    }
  }
  if (xs.size() != 2 || ps.size() != 2 || vs.size() != 4) {
    return runtime::Error::New("custom table must contain exactly 2 x, 2 p, 4 v");
  }
  ByteLayout l;
  uint8_t mask = uint8_t((1 << xs[0]) | (1 << xs[1]));
  l.hintMask = l.hintValue = mask;
  for (int g = 0; g < 64; g++) {
    uint8_t b = mask;
    // The p bits carry the cell value and the v bits the position, each with the leftmost symbol
    // as the higher bit.
    if (g & 0x20) b |= uint8_t(1 << ps[0]);
    if (g & 0x10) b |= uint8_t(1 << ps[1]);
    for (int k = 0; k < 4; k++) {
      if (g & (1 << (3 - k))) b |= uint8_t(1 << vs[k]);
    }
    l.encodeGroup[g] = b;
  }
  for (int b = 0; b < 256; b++) {
    bool ok = (b & mask) == mask;
    l.hintTable[b] = l.groupValid[b] = ok;
    if (!ok) continue;
    uint8_t g = 0;
    if (b & (1 << ps[0])) g |= 0x20;
    if (b & (1 << ps[1])) g |= 0x10;
    for (int k = 0; k < 4; k++) {
      if (b & (1 << vs[k])) g |= uint8_t(1 << (3 - k));
    }
    l.decodeGroup[b] = g;
  }
  for (int b = 0; b < 256; b++) {
    bool x0 = b & (1 << xs[0]), x1 = b & (1 << xs[1]);
    // Padding has exactly one marker bit, so it fails the hint test, and at least five set bits in
    // all.
    if (x0 == x1 || std::popcount(unsigned(b)) < 5) continue;
    l.paddingPool.push_back(uint8_t(b));
  }
  if (l.paddingPool.empty()) return runtime::Error::New("custom table produced empty padding pool");
  l.padMarker = l.paddingPool[0];
  l.name = "custom(" + norm + ")";
  fillHints(l);
  return l;
}

runtime::Result<ByteLayout> resolveLayout(std::string_view mode, std::string_view customPattern) {
  std::string m(mode);
  m = connutil::ToLower(m);
  if (isPreferAscii(m)) return asciiLayout();
  if (isPreferEntropy(m)) {
    // The pattern counts in entropy mode alone; ascii has returned above without looking at it.
    if (!connutil::TrimSpace(customPattern).empty()) return newCustomLayout(customPattern);
    return entropyLayout();
  }
  return runtime::Errorf("invalid ascii mode: {}", mode);
}

}  // namespace zantor::transport::sudoku::obfs::sudoku
