/*
 * Checks what the Sudoku adapter does with its options before any network traffic. Each test
 * starts from the smallest accepted option record, changes some members and builds an adapter
 * through NewSudoku, then reads the resulting base config or compares the exact error text. The
 * last test calls a dial, but with a destination that is refused before connecting, so no server
 * is needed.
 */
#include "adapter/outbound/sudoku.h"

#include <gtest/gtest.h>

#include "runtime/context.h"

namespace zantor::adapter::outbound {
namespace {

// The least that NewSudoku accepts. Tests change a copy, so one case cannot affect the next.
SudokuOption sudokuBase() {
  SudokuOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 1;
  o.Key = "k";
  return o;
}

// Covers how defaults are filled in and which settings are refused; the error texts are compared
// whole, so rewording one breaks this test.
TEST(SudokuAdapter, ConstructionDefaults) {
  struct Case {
    std::optional<int> min, max;
    int wantMin, wantMax;
  } cases[] = {{{}, {}, 10, 30}, {{}, 5, 5, 5}, {50, {}, 50, 50}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    SudokuOption o = sudokuBase();
    o.PaddingMin = c.min;
    o.PaddingMax = c.max;
    auto a = NewSudoku(o);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((*a)->baseConfig().PaddingMin, c.wantMin);
    EXPECT_EQ((*a)->baseConfig().PaddingMax, c.wantMax);
  }
  SudokuOption v6 = sudokuBase();
  // The address itself contains colons, so Addr() must put it in brackets to keep the port apart.
  v6.Server = "2001:db8::1";
  v6.Port = 443;
  EXPECT_EQ((*NewSudoku(v6))->Addr(), "[2001:db8::1]:443");
  // The httpmask map takes over the mask settings, top-level keys aside.
  SudokuOption hm = sudokuBase();
  // Set against the map below on purpose: the mask still ends up enabled, which shows that the map
  // wins.
  hm.HTTPMask = false;
  hm.HTTPMaskHost = "top.example";
  hm.HTTPMaskMultiplex = "auto";
  hm.HTTPMaskOptions = SudokuHTTPMaskOptions{};
  hm.HTTPMaskOptions->Mode = "poll";
  // Kept in a variable because c below refers to a config inside the adapter.
  auto hmAdapter = *NewSudoku(hm);
  const auto& c = hmAdapter->baseConfig();
  EXPECT_FALSE(c.DisableHTTPMask);
  EXPECT_EQ(c.HTTPMaskMode, "poll");
  EXPECT_EQ(c.HTTPMaskHost, "");
  EXPECT_EQ(c.HTTPMaskMultiplex, "off");
  // Each entry spoils one setting of an otherwise valid record, so the error can come from that
  // setting alone. The upper-case AES-128-GCM shows that the method name is matched by exact case.
  struct Bad {
    std::function<void(SudokuOption&)> change;
    const char* err;
  } bad[] = {{[](SudokuOption& o) { o.Server = ""; }, "server is required"},
             {[](SudokuOption& o) { o.Port = 70000; }, "invalid port: 70000"},
             {[](SudokuOption& o) { o.Key = ""; }, "key is required"},
             {[](SudokuOption& o) { o.CustomTable = "xxpv"; },
              "build table(s) failed: custom table must have 8 symbols, got 4"},
             // Settings no dial could use: once taken as they were, they
             // failed every dial instead.
             {[](SudokuOption& o) { o.PaddingMin = 40, o.PaddingMax = 20; },
              "padding-max (20) must be >= padding-min (40)"},
             {[](SudokuOption& o) { o.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
             {[](SudokuOption& o) { o.AEADMethod = "AES-128-GCM"; },
              "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
             {[](SudokuOption& o) { o.HTTPMaskMode = "tunnel"; },
              "invalid http-mask-mode: tunnel, must be one of: legacy, stream, poll, auto, ws"},
             {[](SudokuOption& o) { o.PathRoot = "a.b"; },
              "invalid http-mask-path-root: contains invalid character '.'"},
             {[](SudokuOption& o) { o.Multiplex = "always"; },
              "invalid http-mask-multiplex: always, must be one of: off, auto, on"}};
  for (const auto& b : bad) {
    SudokuOption o = sudokuBase();
    b.change(o);
    auto a = NewSudoku(o);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Text(), b.err);
  }
}

// A dial without a destination fails before any connection is made.
TEST(SudokuAdapter, DialChecksTheDestination) {
  auto a = NewSudoku(sudokuBase());
  // Left at its defaults, so it names no destination.
  constant::Metadata none;
  EXPECT_EQ((*a)->DialContext(runtime::Background(), none).error().Text(), "invalid metadata for sudoku outbound");
}

}  // namespace
}  // namespace zantor::adapter::outbound
