/*
 * Drives the deadline wrappers over fake connections whose reads block on a channel and whose
 * deadline setters do nothing, so a timeout seen here comes from the wrapper. The usual path is a
 * read that times out and leaves its background read blocked below, then a Send that completes it,
 * then a later read that must collect the result. The order matters: the datagram is sent only
 * after the timeout, or the first read would simply return it. Closing the wrapper closes the
 * channel, which ends a read still waiting there.
 */
#include "common/net/deadline/packet_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/sync.h"

namespace zantor::common::net::deadline {
namespace {

using namespace std::chrono_literals;
using platform::bufio::BufferPacketConn;

// Datagrams arrive through a channel; reads block until one comes.
class chanPacketConn : public platform::net::PacketConn {
 public:
  runtime::Chan<std::string> in{16};
  // Counted on entry, so a read still blocked in Recv is already included. Atomic because the
  // wrapper may read from a background task while the test looks at the count.
  std::atomic<int> reads{0};

  PacketResult ReadFrom(std::span<uint8_t> p) override {
    ++reads;
    std::string d;
    if (in.Recv(d) != runtime::ChanStatus::Ok) return {0, {}, runtime::ErrClosed};
    // Datagram semantics: whatever does not fit in p is dropped with d and not kept for the next
    // read.
    size_t n = std::min(p.size(), d.size());
    std::copy_n(d.begin(), n, p.begin());
    return {n, Addr::Named("udp", "peer:1"), {}};
  }
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const Addr&) override { return {p.size(), {}}; }
  Error Close() override {
    in.Close();
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

class bufferPacketConn final : public chanPacketConn, public BufferPacketConn {
 public:
  PacketResult ReadPacket(platform::buf::Buffer& b) override {
    // Reads into the free tail, then grows the length by what arrived. A failed read gives n = 0,
    // so the buffer's length stays as it was.
    PacketResult r = ReadFrom(b.FreeBytes());
    b.Extend(r.n);
    return r;
  }
  Error WritePacket(platform::buf::Buffer& b, const Addr&) override {
    b.Release();
    return {};
  }
};

// A buffer packet connection that can make a read waiter over itself.
class waitingPacketConn final : public chanPacketConn,
                                public BufferPacketConn,
                                public platform::bufio::PacketReadWaitCreator,
                                public platform::bufio::PacketReadWaiter,
                                public std::enable_shared_from_this<waitingPacketConn> {
 public:
  platform::bufio::ReadWaitOptions options;
  PacketResult ReadPacket(platform::buf::Buffer& b) override {
    PacketResult r = ReadFrom(b.FreeBytes());
    b.Extend(r.n);
    return r;
  }
  Error WritePacket(platform::buf::Buffer& b, const Addr&) override {
    b.Release();
    return {};
  }
  // The connection is its own waiter, so it must be owned by a shared_ptr; shared_from_this throws
  // otherwise. It also lets a test see options set through the waiter on the connection itself.
  platform::bufio::PacketReadWaiterPtr CreateReadWaiter() override { return shared_from_this(); }
  bool InitializeReadWaiter(const platform::bufio::ReadWaitOptions& o) override {
    options = o;
    return false;
  }
  platform::bufio::WaitPacketResult WaitReadPacket() override {
    platform::buf::Buffer b = platform::buf::NewSize(64);
    PacketResult r = ReadPacket(b);
    return {std::move(b), r.addr, r.err};
  }
};

// The first wait gives up after 20 ms, but its read stays blocked in the inner waiter. The
// datagram sent afterwards completes that read, and the second wait has to pick it up even though
// the deadline has been cleared by then.
TEST(NetPacketConn, ReadWaiterSharesTheDeadline) {
  auto inner = std::make_shared<waitingPacketConn>();
  auto c = NewNetPacketConn(inner);
  auto creator = std::dynamic_pointer_cast<platform::bufio::PacketReadWaitCreator>(c);
  ASSERT_NE(creator, nullptr);
  auto waiter = creator->CreateReadWaiter();
  ASSERT_NE(waiter, nullptr);
  EXPECT_FALSE(waiter->InitializeReadWaiter({.frontHeadroom = 4, .rearHeadroom = 0, .mtu = 0}));
  EXPECT_EQ(inner->options.frontHeadroom, 4u) << "options reach the wrapped waiter";

  ASSERT_FALSE(c->SetReadDeadline(runtime::Now() + 20ms));
  EXPECT_TRUE(waiter->WaitReadPacket().err.IsTimeout());
  inner->in.Send("waited");
  ASSERT_FALSE(c->SetReadDeadline(runtime::kNoDeadline));
  auto r = waiter->WaitReadPacket();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(r.buffer.Bytes().begin(), r.buffer.Bytes().end()), "waited");
  c->Close();
}

TEST(NetPacketConn, ShapeFollowsTheWrappedConnection) {
  auto plain = NewNetPacketConn(std::make_shared<chanPacketConn>());
  EXPECT_EQ(std::dynamic_pointer_cast<BufferPacketConn>(plain), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<packet::EnhancePacketConn>(plain), nullptr);

  auto buffers = NewNetPacketConn(std::make_shared<bufferPacketConn>());
  EXPECT_NE(std::dynamic_pointer_cast<BufferPacketConn>(buffers), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<packet::EnhancePacketConn>(buffers), nullptr);

  // The buffer connection is first extended, then wrapped, so the result has to keep both
  // abilities. The returned pointer type already proves the extended one; only the buffer side
  // needs a cast.
  auto both = NewEnhancePacketConn(packet::NewEnhancePacketConn(std::make_shared<bufferPacketConn>()));
  ASSERT_NE(both, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<BufferPacketConn>(both), nullptr);
  // The cast can be dereferenced because withBuffers adds the creator together with
  // BufferPacketConn. Having the creator does not promise a waiter: the result is null when the
  // wrapped connection cannot make one.
  EXPECT_EQ(std::dynamic_pointer_cast<platform::bufio::PacketReadWaitCreator>(both)->CreateReadWaiter(),
            nullptr)
      << "no waiter below, none here";
}

TEST(NetPacketConn, TimedOutDatagramGoesToTheNextReadCutToItsArea) {
  auto inner = std::make_shared<chanPacketConn>();
  auto c = NewNetPacketConn(inner);
  auto rr = std::dynamic_pointer_cast<platform::bufio::ReaderWithUpstream>(c);
  ASSERT_FALSE(c->SetReadDeadline(runtime::Now() + 20ms));
  uint8_t big[64];
  PacketResult r = c->ReadFrom(big);
  EXPECT_TRUE(r.err.IsTimeout());
  // Bypassing the wrapper now would lose the datagram that the pending background read is going to
  // take.
  EXPECT_FALSE(rr->ReaderReplaceable());

  inner->in.Send(std::string(25, 'd'));
  inner->in.Send("second");
  // A deadline far enough away not to pass, yet still set, so these reads keep to the emulated
  // path.
  ASSERT_FALSE(c->SetReadDeadline(runtime::Now() + 10s));
  uint8_t small[10];
  r = c->ReadFrom(small);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(r.addr.String(), "peer:1");
  r = c->ReadFrom(big);
  EXPECT_EQ(std::string(big, big + r.n), "second") << "the other 15 bytes are gone";
  // Three ReadFrom calls cost two inner reads: the first inner read serves both the call that
  // timed out and the 10-byte one, the second brings "second".
  EXPECT_EQ(inner->reads.load(), 2);

  ASSERT_FALSE(c->SetReadDeadline(runtime::kNoDeadline));
  EXPECT_TRUE(rr->ReaderReplaceable());
  c->Close();
}

// The timed-out ReadFrom leaves a read that takes the first datagram and caches it under its own
// kind. ReadPacket must then time out instead of taking it, and the second datagram stays queued
// in the channel until the cached one has been collected.
TEST(NetPacketConn, CachedResultWaitsForAReadOfItsOwnKind) {
  auto inner = std::make_shared<bufferPacketConn>();
  auto c = NewNetPacketConn(inner);
  auto bpc = std::dynamic_pointer_cast<BufferPacketConn>(c);
  ASSERT_FALSE(c->SetReadDeadline(runtime::Now() + 20ms));
  uint8_t p[16];
  EXPECT_TRUE(c->ReadFrom(p).err.IsTimeout());
  inner->in.Send("for ReadFrom");
  inner->in.Send("for ReadPacket");

  // A ReadPacket does not take the datagram cached for ReadFrom; it waits
  // until its deadline (no spinning) and leaves it there.
  ASSERT_FALSE(c->SetReadDeadline(runtime::Now() + 30ms));
  platform::buf::Buffer b = platform::buf::NewSize(32);
  EXPECT_TRUE(bpc->ReadPacket(b).err.IsTimeout());
  // The same buffer is used again below, so bytes left by the timed-out call would spoil the later
  // comparison.
  EXPECT_EQ(b.Len(), 0u);

  ASSERT_FALSE(c->SetReadDeadline(runtime::Now() + 10s));
  PacketResult r = c->ReadFrom(p);
  EXPECT_EQ(std::string(p, p + r.n), "for ReadFrom");
  r = bpc->ReadPacket(b);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "for ReadPacket");
  c->Close();
}

}  // namespace
}  // namespace zantor::common::net::deadline
