/*
 * Drives BufReader over an in-memory source that hands out at most one queued string per read, so
 * the expected counts tell buffered bytes from direct reads. Each test is one sequence in which
 * every read changes the state that later expectations check.
 */
#include "platform/bufio/reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace zantor::platform::bufio {
namespace {

using runtime::ErrEOF;

class chunks : public runtime::Reader {
 public:
  std::deque<std::string> data;
  int calls = 0;
  // A string longer than p keeps its tail for the next call, and the end is reported only once the
  // queue is empty, so data and ErrEOF do not share a call.
  IoResult Read(std::span<uint8_t> p) override {
    ++calls;
    if (data.empty()) return {0, ErrEOF};
    std::string& c = data.front();
    size_t n = std::min(p.size(), c.size());
    std::copy_n(c.begin(), n, p.begin());
    c.erase(0, n);
    if (c.empty()) data.pop_front();
    return {n, {}};
  }
};

std::string str(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

TEST(BufReader, ReadsAheadAndHandsTheRestOver) {
  auto src = std::make_shared<chunks>();
  src->data = {"hello world"};
  BufReader r(src);
  auto c = r.ReadByte();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 'h');
  EXPECT_EQ(r.Buffered(), 10u);
  ASSERT_FALSE(r.UnreadByte());
  EXPECT_TRUE(runtime::Is(r.UnreadByte(), ErrInvalidUnreadByte)) << "only directly after a read";
  uint8_t p[5];
  EXPECT_EQ(r.Read(p).n, 5u);
  EXPECT_EQ(str(p), "hello");
  EXPECT_EQ(str(r.TakeBuffered()), " world");
  EXPECT_EQ(r.Buffered(), 0u);
  EXPECT_TRUE(runtime::Is(r.Read(p).err, ErrEOF));
  EXPECT_TRUE(runtime::Is(r.UnreadByte(), ErrInvalidUnreadByte));
}

TEST(BufReader, LargeReadSkipsTheBuffer) {
  auto src = std::make_shared<chunks>();
  src->data = {std::string(100, 'x')};
  BufReader r(src, 16);
  uint8_t p[64];
  // Of 100 bytes, this direct read takes 64. The fill then takes 16 of the remaining 36, which
  // leaves 20 for the last direct read.
  IoResult res = r.Read(p);
  EXPECT_EQ(res.n, 64u);
  EXPECT_EQ(r.Buffered(), 0u);
  uint8_t q[8];
  EXPECT_EQ(r.Read(q).n, 8u) << "smaller than the buffer: one fill of 16";
  EXPECT_EQ(r.Buffered(), 8u);
  EXPECT_EQ(r.Read(p).n, 8u) << "buffered bytes first";
  EXPECT_EQ(r.Read(p).n, 20u);
  EXPECT_TRUE(runtime::Is(r.Read(p).err, ErrEOF));
}

}  // namespace
}  // namespace zantor::platform::bufio
