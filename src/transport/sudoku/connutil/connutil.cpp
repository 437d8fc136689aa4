/*
 * Trims and lower-cases by fixed ASCII ranges, independent of the locale, so other bytes pass
 * unchanged.
 */
#include "transport/sudoku/connutil/connutil.h"

namespace zantor::transport::sudoku::connutil {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

// The result points into the caller's text and must not outlive it; an all-blank text gives an
// empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string Fold(std::string_view s) { return ToLower(TrimSpace(s)); }

}  // namespace zantor::transport::sudoku::connutil
