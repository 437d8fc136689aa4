/*
 * Checks the Snappy framing against in-memory connections, with no sockets or threads. bytePipe
 * hands back what was written to it, so one CompStream can act as both sender and receiver, and
 * tests can alter the stored bytes in between. skipConn generates a long run of zeros on demand,
 * which allows chunks of 16 MiB without storing them. Byte offsets in the tests rest on a fixed
 * layout: a 10-byte identifier, a 4-byte chunk header, a 4-byte checksum, then the payload.
 */
#include "transport/kcptun/comp_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace zantor::transport::kcptun {
namespace {

// A loop-back byte pipe: what is written is read back.
class bytePipe final : public platform::net::Conn {
 public:
  IoResult Read(std::span<uint8_t> p) override {
    // An empty pipe reports end of stream instead of blocking, which is how drain comes to an end.
    if (data.empty()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), data.size());
    std::copy(data.begin(), data.begin() + long(n), p.begin());
    data.erase(data.begin(), data.begin() + long(n));
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    data.insert(data.end(), p.begin(), p.end());
    writes++;
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  std::deque<uint8_t> data;
  int writes = 0;
};

// Stops at the first error of whatever kind, so callers compare the collected bytes to notice an
// early stop. The 1000-byte buffer is smaller than a full block, which makes Read hand out one
// decoded chunk over several calls.
std::vector<uint8_t> drain(CompStream& s) {
  std::vector<uint8_t> out;
  uint8_t buf[1000];
  for (;;) {
    auto r = s.Read(buf);
    if (r.err) break;
    out.insert(out.end(), buf, buf + r.n);
  }
  return out;
}

TEST(CompStream, RoundTripsCompressibleAndRandomData) {
  auto pipe = std::make_shared<bytePipe>();
  CompStream s(pipe);
  // 200000 bytes make three full blocks of 65536 and a last one of 3392.
  std::vector<uint8_t> text(200000, 'a');  // compresses; spans four chunks
  std::vector<uint8_t> noise(5000);
  uint32_t x = 1;
  for (auto& b : noise) b = uint8_t((x = x * 1103515245 + 12345) >> 16);  // stays literal
  ASSERT_FALSE(s.Write(text).err);
  ASSERT_FALSE(s.Write(noise).err);
  EXPECT_EQ(pipe->writes, 2);  // each write leaves at once
  // The noise takes a little over 5000 bytes as a literal, so the bound holds only if the text was
  // really compressed.
  EXPECT_LT(pipe->data.size(), 30000u);
  EXPECT_EQ(pipe->data[0], 0xff);  // stream identifier first
  auto got = drain(s);
  std::vector<uint8_t> want = text;
  want.insert(want.end(), noise.begin(), noise.end());
  EXPECT_TRUE(got == want);
}

TEST(CompStream, RejectsCorruptChunks) {
  struct Case {
    const char* name;
    // Offset 14 is the first checksum byte, after 10 bytes of identifier and 4 of chunk header.
    // The payload starts at 18, so offset 20 is its third byte.
    size_t at;
  } cases[] = {{"checksum", 14}, {"payload", 20}};
  for (auto& c : cases) {
    auto pipe = std::make_shared<bytePipe>();
    CompStream s(pipe);
    std::vector<uint8_t> msg(100, 'q');
    ASSERT_FALSE(s.Write(msg).err);
    pipe->data[c.at] ^= 0x40;
    uint8_t buf[200];
    auto r = s.Read(buf);
    EXPECT_TRUE(r.err) << c.name;
  }
  // Data before the stream identifier.
  auto pipe = std::make_shared<bytePipe>();
  // A literal chunk of length 5, four checksum bytes and one data byte. It is refused for its
  // position as the first chunk, before its checksum is looked at.
  for (int b : {0x01, 0x05, 0x00, 0x00, 0, 0, 0, 0, int('x')}) pipe->data.push_back(uint8_t(b));
  CompStream s(pipe);
  uint8_t buf[10];
  EXPECT_TRUE(s.Read(buf).err);
}

// Serves head, then `zeros` zero bytes, then tail; remembers the largest
// buffer a read offered it.
class skipConn final : public platform::net::Conn {
 public:
  std::vector<uint8_t> head, tail;
  size_t zeros = 0, pos = 0, largestRead = 0;
  IoResult Read(std::span<uint8_t> p) override {
    largestRead = std::max(largestRead, p.size());
    size_t total = head.size() + zeros + tail.size();
    if (pos == total) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), total - pos);
    for (size_t i = 0; i < n; ++i, ++pos) {
      // Picks the byte by position: from head, then a generated zero, then tail at an offset
      // reduced by everything before it.
      p[i] = pos < head.size() ? head[pos] : pos < head.size() + zeros ? 0 : tail[pos - head.size() - zeros];
    }
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

// Skippable chunks and padding may announce 16 MiB each: they are skipped
// through a small buffer, never held whole, and the data after them reads.
TEST(CompStream, SkipsLargeChunksWithoutHoldingThem) {
  auto framed = std::make_shared<bytePipe>();
  CompStream w(framed);
  std::vector<uint8_t> msg(100, 'q');
  ASSERT_FALSE(w.Write(msg).err);
  std::vector<uint8_t> all(framed->data.begin(), framed->data.end());
  // 0x80 is the lowest skippable type and 0xfe is padding. Both announce 0xffffff, or 16777215
  // bytes, exactly the number of zeros served, so the tail starts where the next chunk header is
  // expected.
  for (uint8_t type : {uint8_t(0x80), uint8_t(0xfe)}) {
    auto c = std::make_shared<skipConn>();
    c->head.assign(all.begin(), all.begin() + 10);  // the stream identifier
    c->head.insert(c->head.end(), {type, 0xff, 0xff, 0xff});
    c->zeros = 0xffffff;
    c->tail.assign(all.begin() + 10, all.end());
    CompStream s(c);
    EXPECT_EQ(drain(s), msg) << int(type);
    EXPECT_LE(c->largestRead, 64u * 1024) << int(type);
  }
  // An unskippable reserved chunk fails before its body is read.
  auto c = std::make_shared<skipConn>();
  c->head.assign(all.begin(), all.begin() + 10);
  c->head.insert(c->head.end(), {0x02, 0xff, 0xff, 0xff});
  c->zeros = 0xffffff;
  CompStream s(c);
  uint8_t buf[10];
  EXPECT_EQ(s.Read(buf).err.Text(), "snappy: corrupt input");
  // 10 identifier bytes and 4 header bytes were consumed, so the refusal came from the type alone
  // and none of the body was read.
  EXPECT_EQ(c->pos, 14u);
}

TEST(CompStream, Crc32cCheckValue) {
  std::string s = "123456789";
  // The standard check value of CRC-32C for the digits 1 to 9. A round trip alone would not notice
  // a wrong polynomial, since both directions share the function.
  EXPECT_EQ(Crc32c({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0xE3069283u);
}

}  // namespace
}  // namespace zantor::transport::kcptun
