/*
 * Checks how PipeDeadline keeps or replaces its signal, then how the pipe hands over chunks,
 * closes, times out and sizes its buffers. The pipe stores nothing, so a non-empty write stays
 * blocked until readers have taken it all or it fails; writers therefore run on other threads
 * while the test reads. Their lambdas copy the shared pointer, which keeps that end open while
 * they run. Tests of waking a blocked read first wait until the reader's thread is asleep, since
 * an earlier close or deadline would be caught by the checks at entry instead.
 */
#include "common/net/deadline/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/nettest/wait.h"

namespace zantor::common::net::deadline {
namespace {

using namespace std::chrono_literals;
using runtime::ErrEOF;

// Only a view: the characters must outlive the Write that uses them.
std::span<const uint8_t> bytes(std::string_view s) {
  return runtime::AsBytes(s);
}

TEST(PipeDeadline, PastSetsAtOnceZeroGivesAFreshSignal) {
  PipeDeadline d;
  auto first = d.Wait();
  EXPECT_FALSE(first->Fired());
  d.Set(runtime::Now() - 1s);
  EXPECT_TRUE(first->Fired());
  EXPECT_EQ(d.Wait(), first);
  d.Set(runtime::kNoDeadline);
  // Holding first keeps the old signal alive, so its address cannot be reused and the pointer
  // comparison is meaningful.
  EXPECT_NE(d.Wait(), first);
  EXPECT_FALSE(d.Wait()->Fired());
}

TEST(PipeDeadline, MovingAnArmedDeadlineKeepsTheWaitersSignal) {
  PipeDeadline d;
  d.Set(runtime::Now() + 20ms);
  auto sig = d.Wait();
  d.Set(runtime::Now() + 10s);  // moved later: the waiter keeps waiting
  EXPECT_EQ(d.Wait(), sig);
  // The 60 ms wait outlasts the original 20 ms, so a timer that Set had failed to stop would show
  // up here.
  EXPECT_FALSE(sig->Wait(runtime::Now() + 60ms));
  d.Set(runtime::Now() + 10ms);  // brought forward: the same signal fires
  // The 5 s limit is shorter than the 10 s deadline it replaced, so only the deadline brought
  // forward can make this pass.
  EXPECT_TRUE(sig->Wait(runtime::Now() + 5s));
}

// Reads of 4 bytes cut the 10-byte write into 4, 4 and 2; after each answer the writer offers the
// remaining 6, then 2.
TEST(Pipe, WriteCompletesAfterReadersTookEveryByte) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [a = a] { return a->Write(bytes("0123456789")); });
  std::vector<size_t> sizes;
  std::string got;
  while (got.size() < 10) {
    uint8_t p[4];
    IoResult r = b->Read(p);
    ASSERT_FALSE(r.err);
    sizes.push_back(r.n);
    got.append(p, p + r.n);
    // Checked only while bytes remain. Once the last one is taken the write may return at any
    // moment.
    if (got.size() < 10) {
      EXPECT_EQ(w.wait_for(20ms), std::future_status::timeout);
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(got, "0123456789");
  IoResult wr = w.get();
  EXPECT_EQ(wr.n, 10u);
  EXPECT_FALSE(wr.err);
}

TEST(Pipe, CloseGivesClosedPipeHereAndEndOfStreamThere) {
  auto [a, b] = Pipe();
  std::atomic<pid_t> reader{0};
  auto blocked = std::async(std::launch::async, [b = b, &reader] {
    reader = platform::net::nettest::ThreadId();
    uint8_t p[4];
    return b->Read(p).err;
  });
  // Without this, Close could run before the read starts, and the test would pass without a
  // sleeping reader ever being woken.
  EXPECT_TRUE(platform::net::nettest::Blocked(reader, "the read"));
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(a->Close()) << "a second close is no error";
  EXPECT_TRUE(runtime::Is(blocked.get(), ErrEOF)) << "a blocked read wakes";

  uint8_t p[4];
  // Reads check their own end before the peer's, so the closed end reports ErrClosedPipe and the
  // other end of stream. Writes fail alike on both ends, because one closed end is enough to stop
  // them.
  EXPECT_TRUE(runtime::Is(a->Read(p).err, ErrClosedPipe));
  EXPECT_TRUE(runtime::Is(b->Read(p).err, ErrEOF));
  EXPECT_TRUE(runtime::Is(a->Write(bytes("x")).err, ErrClosedPipe));
  EXPECT_TRUE(runtime::Is(b->Write(bytes("x")).err, ErrClosedPipe));
  EXPECT_TRUE(runtime::Is(b->SetReadDeadline(runtime::Now()), ErrClosedPipe));
  EXPECT_EQ(a->LocalAddr().String(), "pipe");
  EXPECT_EQ(b->RemoteAddr().network, "pipe");
}

TEST(Pipe, DeadlinesAreWrappedTimeoutsAndApplyToBlockedCalls) {
  auto [a, b] = Pipe();
  uint8_t p[4];
  ASSERT_FALSE(b->SetReadDeadline(runtime::Now() - 1s));
  Error err = b->Read(p).err;
  EXPECT_EQ(err.Text(), "read pipe: i/o timeout");
  EXPECT_TRUE(err.IsTimeout());
  EXPECT_TRUE(runtime::Is(err, runtime::ErrDeadlineExceeded));

  // A deadline set while a read waits ends that read.
  ASSERT_FALSE(b->SetReadDeadline(runtime::kNoDeadline));
  std::atomic<pid_t> reader{0};
  auto blocked = std::async(std::launch::async, [b = b, &reader] {
    reader = platform::net::nettest::ThreadId();
    uint8_t q[4];
    return b->Read(q).err;
  });
  EXPECT_TRUE(platform::net::nettest::Blocked(reader, "the read"));
  // The sleeping read holds the signal it took on entry. That signal has not fired, so Set keeps
  // it and arms the new timer on it.
  ASSERT_FALSE(b->SetReadDeadline(runtime::Now() + 20ms));
  EXPECT_TRUE(blocked.get().IsTimeout());

  // A writer nobody reads from times out, and the pipe stays usable.
  ASSERT_FALSE(a->SetWriteDeadline(runtime::Now() + 20ms));
  IoResult w = a->Write(bytes("abc"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Text(), "write pipe: i/o timeout");
  // A fired signal stays fired until Set replaces it. Both directions have timed out by now, so
  // without these two calls the next write and read would fail at once.
  ASSERT_FALSE(a->SetWriteDeadline(runtime::kNoDeadline));
  ASSERT_FALSE(b->SetReadDeadline(runtime::kNoDeadline));
  auto w2 = std::async(std::launch::async, [a = a] { return a->Write(bytes("abc")); });
  IoResult r = b->Read(p);
  EXPECT_EQ(std::string(p, p + r.n), "abc");
  EXPECT_EQ(w2.get().n, 3u);
}

TEST(Pipe, WaitReadBufferSizesAndTheShortBufferAnswer) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [a = a] { return a->Write(bytes("chunk")); });
  auto r = b->WaitReadBuffer();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.buffer.Cap(), 32768u);
  EXPECT_EQ(std::string(r.buffer.Bytes().begin(), r.buffer.Bytes().end()), "chunk");
  EXPECT_EQ(w.get().n, 5u);

  // The buffer holds 3 + 8 + 4 = 15 bytes; with both headrooms set aside, 3 are left for data.
  // "chunk" therefore arrives as "chu" and "nk", and the write returns after the second read.
  EXPECT_FALSE(b->InitializeReadWaiter({.frontHeadroom = 8, .rearHeadroom = 4, .mtu = 3}));
  w = std::async(std::launch::async, [a = a] { return a->Write(bytes("chunk")); });
  r = b->WaitReadBuffer();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.buffer.Start(), 8u);
  EXPECT_EQ(r.buffer.Len(), 3u) << "the MTU bounds one read";
  EXPECT_EQ(r.buffer.FreeLen(), 4u) << "the rear headroom is given back";
  r = b->WaitReadBuffer();
  EXPECT_EQ(r.buffer.Len(), 2u);
  EXPECT_EQ(w.get().n, 5u);

  // Options that leave no room: both sides get the short-buffer error and
  // the writer is not left waiting.
  b->InitializeReadWaiter({.frontHeadroom = 32768, .rearHeadroom = 0, .mtu = 0});
  // The front headroom fills the default 32768-byte buffer, so receive answers the offer with 0
  // bytes taken and ErrShortBuffer, which each side wraps under its own operation name.
  w = std::async(std::launch::async, [a = a] { return a->Write(bytes("chunk")); });
  r = b->WaitReadBuffer();
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrShortBuffer));
  EXPECT_EQ(r.err.Text(), "read pipe: short buffer");
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  IoResult wr = w.get();
  EXPECT_EQ(wr.n, 0u);
  EXPECT_EQ(wr.err.Text(), "write pipe: short buffer");
}

TEST(Pipe, WritesOfOneEndNeverInterleave) {
  auto [a, b] = Pipe();
  static constexpr int kWrites = 200;
  static constexpr size_t kSize = 1000;
  auto writer = [a = a](char c) {
    std::string s(kSize, c);
    // ASSERT_EQ returns from the enclosing function, so a failure ends only this writer; it
    // compiles here because the lambda returns void.
    for (int i = 0; i < kWrites; ++i) ASSERT_EQ(a->Write(bytes(s)).n, kSize);
  };
  std::thread t1(writer, 'x'), t2(writer, 'y');
  std::string got;
  got.reserve(2 * kWrites * kSize);
  // Smaller than a write on purpose: each 1000-byte write needs hand-offs of 300, 300, 300 and
  // 100, which gives the other writer openings to cut in if wrMu_ were not held for the whole
  // write.
  uint8_t p[300];
  while (got.size() < 2 * kWrites * kSize) {
    IoResult r = b->Read(p);
    ASSERT_FALSE(r.err);
    got.append(p, p + r.n);
  }
  t1.join();
  t2.join();
  // Writes are whole, so the stream is a sequence of uniform 1000-byte runs.
  for (size_t i = 0; i < got.size(); i += kSize) {
    // The first byte of each run decides which letter is expected, as the order of the two
    // writers' runs is not fixed.
    EXPECT_EQ(std::string_view(got).substr(i, kSize), std::string(kSize, got[i])) << "mixed write at " << i;
  }
}

// Runs on one thread with no partner, so a call that tried to hand off would block here.
TEST(Pipe, EmptyCallsDoNotHandOff) {
  auto [a, b] = Pipe();
  EXPECT_EQ(a->Write({}).n, 0u);
  EXPECT_FALSE(a->Write({}).err);
  EXPECT_FALSE(b->Read({}).err);
}

TEST(Pipe, DroppingAnEndClosesIt) {
  auto [a, b] = Pipe();
  // Drops the last owner, so the destructor closes this end. The shared state lives on through b,
  // whose read then finds the peer closed.
  a.reset();
  uint8_t p[1];
  EXPECT_TRUE(runtime::Is(b->Read(p).err, ErrEOF));
}

}  // namespace
}  // namespace zantor::common::net::deadline
