/*
 * Checks the path-root and host rules on fixed cases and the random request headers by sampling.
 * The sampling test tells the two header forms apart by their method, checks the fields of each,
 * and compares how often the optional parts turn up with wide bounds, since the draws are not
 * seeded by the test.
 */
#include "transport/sudoku/obfs/httpmask/httpmask.h"

#include <gtest/gtest.h>

namespace zantor::transport::sudoku::obfs::httpmask {
namespace {

TEST(SudokuHttpMask, PathRoots) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {{"api", "/stream", "/api/stream"}, {" /api/ ", "/stream", "/api/stream"},
               {"a/b", "/stream", "/stream"},     {"a.b", "/stream", "/stream"},
               {"", "/stream", "/stream"},        {"api", "", "/api"},
               {"api", "ws", "/api/ws"}};
  for (const auto& c : cases) EXPECT_EQ(joinPathRoot(c.root, c.path), c.want) << c.root << " " << c.path;
  EXPECT_EQ(trimPortForHost("example.com:8443"), "example.com");
  EXPECT_EQ(trimPortForHost("[::1]:443"), "::1");
  EXPECT_EQ(trimPortForHost("example.com"), "example.com");
}

TEST(SudokuHttpMask, HeaderForms) {
  int uploads = 0, requested = 0, referer = 0;
  const int n = 2000;
  for (int i = 0; i < n; i++) {
    std::string h = randomRequestHeader("example.com:8443", "root");
    ASSERT_EQ(h.substr(h.size() - 4), "\r\n\r\n");
    // The first blank line must be the one at the end, which shows that no field closes the header
    // early.
    ASSERT_EQ(h.find("\r\n\r\n"), h.size() - 4);
    ASSERT_NE(h.find("Host: example.com:8443\r\n"), std::string::npos);
    ASSERT_NE(h.find(" /root/"), std::string::npos);
    EXPECT_EQ(h.find("example.com:8443/"), std::string::npos);  // no port in Referer or Origin
    if (h.rfind("POST ", 0) == 0) {
      uploads++;
      size_t at = h.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos);
      // The field name with its colon and space is 16 characters long; the number parse stops at
      // the line break.
      long len = std::stol(h.substr(at + 16));
      EXPECT_GE(len, 4096);
      EXPECT_LE(len, 10485760);
      requested += h.find("X-Requested-With: XMLHttpRequest") != std::string::npos;
      referer += h.find("Referer: https://example.com/") != std::string::npos;
    } else {
      ASSERT_EQ(h.rfind("GET ", 0), 0u);
      EXPECT_NE(h.find("Origin: https://example.com\r\n"), std::string::npos);
      // The upgrade form carries both Connection fields, one from the common part and one of its
      // own.
      EXPECT_NE(h.find("Connection: keep-alive"), std::string::npos);
      EXPECT_NE(h.find("Connection: Upgrade"), std::string::npos);
    }
  }
  // 80 %, a half and a third, with wide margins.
  EXPECT_GT(uploads, n * 7 / 10);
  // With 2000 headers about 1600 are expected to be uploads, and the bounds are 1400 and 1800.
  EXPECT_LT(uploads, n * 9 / 10);
  EXPECT_GT(requested, uploads * 4 / 10);
  EXPECT_LT(requested, uploads * 6 / 10);
  EXPECT_GT(referer, uploads * 25 / 100);
  EXPECT_LT(referer, uploads * 42 / 100);
}

}  // namespace
}  // namespace zantor::transport::sudoku::obfs::httpmask
