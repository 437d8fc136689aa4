/*
 * Checks the framing from both sides against an in-memory tunnel. Outgoing tests join the recorded
 * writes and compare the bytes with a frame worked out by hand. Incoming tests feed frames built
 * by serverFrame, valid or deliberately damaged, and check the source, the size, the error and
 * whether the tunnel was closed. The last test reads through a read waiter instead of the
 * connection itself.
 */
#include "transport/trusttunnel/udp.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/bufio/forward.h"
#include "platform/bufio/packet.h"
#include "runtime/io.h"

namespace zantor::transport::trusttunnel {
namespace {

namespace net = platform::net;
namespace buf = platform::buf;
using Bytes = std::vector<uint8_t>;

// A tunnel stand-in: reads come from a fixed byte string, writes are kept
// one by one.
class fakeTunnel final : public net::Conn {
 public:
  explicit fakeTunnel(Bytes in = {}) : in_(std::move(in)) {}
  // Hands out the fixed input in order, as much as p can hold, then reports EOF for good. An input
  // that stops inside a frame therefore acts as a stream cut at that point.
  net::IoResult Read(std::span<uint8_t> p) override {
    if (pos_ == in_.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + pos_, n, p.begin());
    pos_ += n;
    return {n, {}};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    // One entry per call, so a test can tell a frame sent in one write from one sent in two.
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  runtime::Error Close() override {
    closed = true;
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  runtime::Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  runtime::Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

  std::vector<Bytes> writes;
  bool closed = false;

 private:
  Bytes in_;
  size_t pos_ = 0;
};

// The length is passed apart from the payload so that a frame can lie about its size: 46 announces
// 10 payload bytes even when one follows. src16 must hold exactly 16 bytes, or the later fields
// shift.
Bytes serverFrame(uint32_t length, Bytes src16, uint16_t port, Bytes payload) {
  Bytes f = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  f.insert(f.end(), src16.begin(), src16.end());
  f.push_back(uint8_t(port >> 8));
  f.push_back(uint8_t(port));
  // Filler other than zero, so a reader that took these bytes for the source or the payload would
  // show it.
  f.resize(f.size() + 18, 0xee);  // destination, skipped
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The 16-byte form of an IPv4 address, built by hand so that the expected bytes don't depend on
// BuildPaddingIP.
Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Bytes x(12, 0);
  x.insert(x.end(), {a, b, c, d});
  return x;
}

TEST(TrustTunnelUdp, AHundredByteDatagramIsA147ByteFrame) {
  auto t = std::make_shared<fakeTunnel>();
  auto pc = NewClientPacketConn(t);
  Bytes payload(100, 0x5a);
  auto w = pc->WriteTo(payload, net::Addr::Udp(*net::AddrPort::Parse("192.0.2.1:53")));
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, 100u);
  Bytes frame;
  // WriteTo sends the header and the payload separately; only the joined bytes matter here.
  for (auto& x : t->writes) frame.insert(frame.end(), x.begin(), x.end());
  ASSERT_EQ(frame.size(), 147u);
  // 143 is 37 + 6 for the name + 100 for the payload; the 4 length bytes themselves bring the
  // frame to 147.
  Bytes want = {0, 0, 0, 143};
  // Grows to 22 bytes, which adds the zeroed source address and port.
  want.resize(4 + 18, 0);
  auto dst = v4(192, 0, 2, 1);
  want.insert(want.end(), dst.begin(), dst.end());
  want.insert(want.end(), {0, 53, 6, 'z', 'a', 'n', 't', 'o', 'r'});
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(frame, want);
}

TEST(TrustTunnelUdp, HeadRoomDecidesOneWriteOrTwo) {
  // 296 is the head room the connection asks for; 40 is too little for the 47-byte header, so the
  // header has to go out on its own.
  for (auto [headroom, writes] : {std::pair<size_t, size_t>{296, 1}, {40, 2}}) {
    auto t = std::make_shared<fakeTunnel>();
    auto pc = std::dynamic_pointer_cast<platform::bufio::BufferPacketConn>(NewClientPacketConn(t));
    ASSERT_TRUE(pc);
    buf::Buffer b = buf::NewSize(headroom + 10);
    b.Advance(headroom);
    b.Write(runtime::AsBytes("0123456789"));
    ASSERT_FALSE(pc->WritePacket(b, net::Addr::Udp(*net::AddrPort::Parse("[2001:db8::1]:443"))));
    EXPECT_EQ(t->writes.size(), writes) << headroom;
    EXPECT_EQ(b.Cap(), 0u) << "the buffer is released";
    Bytes frame;
    for (auto& x : t->writes) frame.insert(frame.end(), x.begin(), x.end());
    ASSERT_EQ(frame.size(), kClientHeaderLen + 10);
    // The destination takes bytes 22 to 37, so these are the first two bytes and the last one of
    // 2001:db8::1. They must be the same whichever way the frame was written.
    EXPECT_EQ(frame[22], 0x20);
    EXPECT_EQ(frame[23], 0x01);
    EXPECT_EQ(frame[37], 0x01);
  }
}

TEST(TrustTunnelUdp, ADomainDestinationIsRefused) {
  auto t = std::make_shared<fakeTunnel>();
  auto pc = NewClientPacketConn(t);
  auto w = pc->WriteTo(runtime::AsBytes("x"), net::Addr::Named("udp", "example.com:53"));
  EXPECT_EQ(w.err.Text(), "only support IP");
  // Refusal has to come before the header, since a header with no payload behind it would put the
  // stream out of step.
  EXPECT_TRUE(t->writes.empty());
}

// The packet connection is framing over the tunnel: the tunnel is its
// upstream (abilities are found through it) and its close is the tunnel's.
TEST(TrustTunnelUdp, TheTunnelIsTheUpstream) {
  auto t = std::make_shared<fakeTunnel>();
  auto pc = NewClientPacketConn(t);
  EXPECT_EQ(platform::bufio::FindInChain<fakeTunnel>(platform::bufio::Layer(pc)), t);
  pc->Close();
  EXPECT_TRUE(t->closed);
}

TEST(TrustTunnelUdp, ServerFramesAreRead) {
  Bytes loop6(15, 0);
  loop6.push_back(1);
  struct Case {
    const char* name;
    Bytes frame;
    std::string source;  // "" when an error is expected
    size_t n;
    std::string err;
  } cases[] = {
      {"length 36: an empty datagram", serverFrame(36, v4(10, 0, 0, 1), 53, {}), "10.0.0.1:53", 0, ""},
      {"length 35", serverFrame(35, v4(10, 0, 0, 1), 53, {}), "", 0, "invalid udp length: 35"},
      {"::1 stays IPv6", serverFrame(39, loop6, 7, {1, 2, 3}), "[::1]:7", 3, ""},
      {"sixteen zeros are 0.0.0.0", serverFrame(37, Bytes(16, 0), 9, {1}), "0.0.0.0:9", 1, ""},
      {"beyond any datagram", serverFrame(36 + 65536, v4(1, 1, 1, 1), 1, {}), "", 0, "invalid udp length: 65572"},
      {"cut inside the header", Bytes(10, 0), "", 0, "unexpected EOF"},
      {"cut inside the payload", serverFrame(46, v4(1, 1, 1, 1), 1, {1}), "", 0, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<fakeTunnel>(c.frame);
    auto pc = NewClientPacketConn(t);
    uint8_t b[64];
    auto r = pc->ReadFrom(b);
    if (c.err.empty()) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_EQ(r.addr.String(), c.source) << c.name;
      EXPECT_EQ(r.n, c.n) << c.name;
    } else {
      EXPECT_EQ(r.err.Text(), c.err) << c.name;
      // None of the failing cases is a plain EOF between frames, so the tunnel is closed in each.
      EXPECT_TRUE(t->closed) << c.name << ": a broken stream ends the tunnel";
    }
  }
}

TEST(TrustTunnelUdp, AFrameTooLongForTheReaderIsSkippedWhole) {
  Bytes big(100, 0x11);
  Bytes in = serverFrame(36 + 100, v4(10, 0, 0, 1), 53, big);
  Bytes next = serverFrame(36 + 2, v4(10, 0, 0, 2), 54, {7, 8});
  in.insert(in.end(), next.begin(), next.end());
  auto t = std::make_shared<fakeTunnel>(in);
  auto pc = NewClientPacketConn(t);
  // 16 bytes can't take the first payload of 100 but can take the second of 2. If the first
  // payload were left in the stream, the second read would parse 0x11 bytes as a header.
  uint8_t b[16];
  EXPECT_EQ(pc->ReadFrom(b).err.Text(), "short buffer");
  auto r = pc->ReadFrom(b);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.addr.String(), "10.0.0.2:54");
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(b[0], 7);
  EXPECT_FALSE(t->closed);
}

TEST(TrustTunnelUdp, ReadWaiterLeavesTheAskedRoom) {
  auto t = std::make_shared<fakeTunnel>(serverFrame(39, v4(10, 0, 0, 1), 53, {1, 2, 3}));
  // The test keeps no pointer to the connection; the waiter's own reference keeps it alive.
  auto w = platform::bufio::CreatePacketReadWaiter(NewClientPacketConn(t));
  ASSERT_TRUE(w);
  // These options give a buffer of 64 + 16 + 1500 = 1580 bytes, with the payload starting at 64.
  EXPECT_FALSE(w->InitializeReadWaiter({64, 16, 1500}));
  auto r = w->WaitReadPacket();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.buffer.Start(), 64u);
  EXPECT_EQ(r.buffer.Len(), 3u);
  EXPECT_EQ(r.addr.String(), "10.0.0.1:53");
  // On success the buffer belongs to the caller, who has to release it.
  r.buffer.Release();
}

}  // namespace
}  // namespace zantor::transport::trusttunnel
