#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <string>

#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/stalled_conn.h"
#include "platform/net/tcp.h"
#include "transport/v2ray_plugin/v2ray_plugin.h"

namespace zantor::transport::v2ray_plugin {
namespace {

namespace pnet = platform::net;
using Bytes = std::vector<uint8_t>;

// A scripted connection: reads hand out the queued bytes, then EOF; each
// write is recorded as one message.
class Script final : public pnet::Conn {
 public:
  std::deque<uint8_t> in;
  std::vector<Bytes> writes;

  IoResult Read(std::span<uint8_t> p) override {
    if (in.empty()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), in.size());
    std::copy_n(in.begin(), n, p.begin());
    in.erase(in.begin(), in.begin() + n);
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  pnet::Addr LocalAddr() const override { return {}; }
  pnet::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::TimePoint) override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

  void feed(const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); }
};

std::shared_ptr<Mux> newMux(const std::shared_ptr<Script>& s) {
  return std::make_shared<Mux>(s, 0, false, 0, std::array<uint8_t, 4>{127, 0, 0, 1});
}

const Bytes kNew = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};

TEST(V2rayMux, FirstWriteCarriesTheNewFrame) {
  auto s = std::make_shared<Script>();
  auto m = newMux(s);
  EXPECT_EQ(m->Write(runtime::AsBytes("hello")).n, 5u);
  EXPECT_EQ(m->Write(runtime::AsBytes("x")).n, 1u);
  ASSERT_EQ(s->writes.size(), 2u);
  Bytes want = kNew;
  want.insert(want.end(), {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(s->writes[0], want);
  EXPECT_EQ(s->writes[0].size(), 27u);
  EXPECT_EQ(s->writes[1], (Bytes{0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01, 'x'}));
}

TEST(V2rayMux, CloseBeforeWriteSendsOnlyEnd) {
  auto s = std::make_shared<Script>();
  newMux(s)->Close();
  ASSERT_EQ(s->writes.size(), 1u);
  EXPECT_EQ(s->writes[0], (Bytes{0x00, 0x04, 0x00, 0x00, 0x03, 0x00}));
}

// A write past the 16-bit data length leaves as several frames in one
// message, not as a wrapped length.
TEST(V2rayMux, LargeWriteIsSplitIntoFrames) {
  auto s = std::make_shared<Script>();
  auto m = newMux(s);
  Bytes big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
  EXPECT_EQ(m->Write(big).n, big.size());
  ASSERT_EQ(s->writes.size(), 1u);
  const Bytes& w = s->writes[0];
  ASSERT_EQ(w.size(), 14u + 8 + 65535 + 8 + 4465);
  EXPECT_EQ(w[20], 0xff);
  EXPECT_EQ(w[21], 0xff);
  size_t second = 14 + 8 + 65535;
  EXPECT_EQ((size_t(w[second + 6]) << 8 | w[second + 7]), 4465u);
  EXPECT_TRUE(std::equal(big.begin() + 65535, big.end(), w.begin() + second + 8));
  // the peer's reader gets the bytes back in order
  auto peer = std::make_shared<Script>();
  peer->feed(w);
  auto r = newMux(peer);
  Bytes got(big.size());
  EXPECT_FALSE(runtime::ReadFull(*r, got).err);
  EXPECT_EQ(got, big);
}

TEST(V2rayMux, ReadSkipsMetadataAndFramesWithoutData) {
  auto s = std::make_shared<Script>();
  Bytes meta512 = {0x02, 0x00, 0x00, 0x07, 0x01, 0x00};  // New frame with 508 more metadata bytes
  meta512.resize(2 + 512, 0xAA);
  s->feed(meta512);
  s->feed({0x00, 0x04, 0x00, 0x07, 0x04, 0x00});                    // keep-alive
  s->feed({0x00, 0x04, 0x00, 0x07, 0x04, 0x01, 0x00, 0x03, 1, 2, 3});  // keep-alive with data: skipped
  s->feed({0x00, 0x04, 0x00, 0x07, 0x02, 0x01, 0x00, 0x64});          // 100 data bytes
  Bytes data(100);
  for (size_t i = 0; i < 100; ++i) data[i] = uint8_t(i);
  s->feed(data);
  s->feed({0x00, 0x04, 0x00, 0x07, 0x03, 0x00});  // End
  auto m = newMux(s);
  Bytes got;
  for (int i = 0; i < 10; ++i) {
    uint8_t b[10];
    auto r = m->Read(b);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, 10u);
    got.insert(got.end(), b, b + 10);
  }
  EXPECT_EQ(got, data);
  uint8_t b[10];
  EXPECT_TRUE(runtime::Is(m->Read(b).err, runtime::ErrEOF));  // End passed over, then the stream ends
  // Writes now carry the peer's session id.
  m->Write(runtime::AsBytes("z"));
  EXPECT_EQ(s->writes.back()[17], 0x07);
}

TEST(V2rayMux, MetaLenBounds) {
  for (Bytes head : {Bytes{0x02, 0x01}, Bytes{0x00, 0x03}}) {
    auto s = std::make_shared<Script>();
    s->feed(head);
    s->feed(Bytes(600, 0));
    uint8_t b[10];
    auto r = newMux(s)->Read(b);
    EXPECT_EQ(r.err.Text(), "invalid metalen");
  }
}

// Two mux ends over TCP speak to each other (each passes over the other's
// New frame); the contract's concurrent read and write run under TSan too.
runtime::Result<pnet::nettest::ConnPair> muxPair() {
  auto tcp = pnet::nettest::TcpPair();
  if (!tcp) return tcp.error();
  std::array<uint8_t, 4> ip{127, 0, 0, 1};
  return pnet::nettest::ConnPair{std::make_shared<Mux>(tcp->a, 0, false, 0, ip),
                                 std::make_shared<Mux>(tcp->b, 0, false, 0, ip), nullptr};
}

ZANTOR_CONN_CONTRACT(V2rayMux, muxPair);

// The End frame takes no longer than the write deadline the caller set, and
// a blocked read ends at Close: against a peer that reads nothing, with
// that deadline passed, Close returns while time stands still.
TEST(V2rayMux, CloseIsBoundedByTheCallersDeadline) {
  using namespace std::chrono_literals;
  runtime::ManualClock clock;
  auto stalled = std::make_shared<pnet::nettest::StalledConn>();
  auto m = std::make_shared<Mux>(stalled, 0, false, 0, std::array<uint8_t, 4>{127, 0, 0, 1});
  auto reader = std::async(std::launch::async, [m] {
    uint8_t b[8];
    return m->Read(b);
  });
  m->SetWriteDeadline(runtime::Now());
  auto closing = std::async(std::launch::async, [m] { return m->Close(); });
  bool closed = closing.wait_for(20s) == std::future_status::ready;
  bool read = reader.wait_for(20s) == std::future_status::ready;
  if (!closed || !read) clock.Advance(10s);  // let the old way finish
  ASSERT_TRUE(closed) << "the End frame outlives the caller's deadline";
  ASSERT_TRUE(read) << "a blocked read outlives Close";
  EXPECT_TRUE(runtime::Is(reader.get().err, runtime::ErrClosed));
  EXPECT_EQ(stalled->writes.load(), 1);  // the End frame was tried
}

}  // namespace
}  // namespace zantor::transport::v2ray_plugin
