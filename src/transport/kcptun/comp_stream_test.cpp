#include "transport/kcptun/comp_stream.h"

#include <gtest/gtest.h>

#include <deque>

namespace zantor::transport::kcptun {
namespace {

// A loop-back byte pipe: what is written is read back.
class bytePipe final : public platform::net::Conn {
 public:
  IoResult Read(std::span<uint8_t> p) override {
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
  std::vector<uint8_t> text(200000, 'a');  // compresses; spans four chunks
  std::vector<uint8_t> noise(5000);
  uint32_t x = 1;
  for (auto& b : noise) b = uint8_t((x = x * 1103515245 + 12345) >> 16);  // stays literal
  ASSERT_FALSE(s.Write(text).err);
  ASSERT_FALSE(s.Write(noise).err);
  EXPECT_EQ(pipe->writes, 2);  // each write leaves at once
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
  for (int b : {0x01, 0x05, 0x00, 0x00, 0, 0, 0, 0, int('x')}) pipe->data.push_back(uint8_t(b));
  CompStream s(pipe);
  uint8_t buf[10];
  EXPECT_TRUE(s.Read(buf).err);
}

TEST(CompStream, Crc32cCheckValue) {
  std::string s = "123456789";
  EXPECT_EQ(Crc32c({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0xE3069283u);
}

}  // namespace
}  // namespace zantor::transport::kcptun
