/*
 * Drives the read-deadline wrapper over a scripted stream whose reads block until a test feeds a
 * step, so each test decides when a wrapped read ends. The stream's counters show whether a read
 * or a deadline reached it directly or was served by the background read and its cached result.
 * startBackgroundRead prepares the cached cases and has to come before other reads in a test,
 * because it expects the stream's first read to be its own.
 */
#include "common/net/deadline/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/net/nettest/wait.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

namespace zantor::common::net::deadline {
namespace {

using namespace std::chrono_literals;
using runtime::ErrEOF;

// A stream without deadlines of its own: reads take scripted results from a
// channel and block until one comes. It records where reads ran and what
// deadlines reached it.
class scriptConn : public platform::net::Conn {
 public:
  struct step {
    std::string data;
    Error err;
  };
  // Room for steps lets a test feed data before any read is waiting, on the same thread.
  runtime::Chan<step> steps{16};
  std::atomic<int> reads{0};
  std::atomic<int> readDeadlines{0};
  std::thread::id lastReader;
  std::mutex mu;

  void Feed(std::string data, Error err = {}) { steps.Send(step{std::move(data), err}); }

  IoResult Read(std::span<uint8_t> p) override {
    // Counted before the blocking Recv, so a test that sees the count rise knows the read has
    // begun.
    ++reads;
    {
      std::lock_guard lk(mu);
      lastReader = std::this_thread::get_id();
    }
    step s;
    if (steps.Recv(s) != runtime::ChanStatus::Ok) return {0, runtime::ErrClosed};
    // The part of a step that does not fit p is lost, so a test that wants a whole step cached
    // must start a background read at least that large.
    size_t n = std::min(p.size(), s.data.size());
    std::copy_n(s.data.begin(), n, p.begin());
    return {n, s.err};
  }
  IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override {
    steps.Close();
    return {};
  }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override {
    ++readDeadlines;
    return {};
  }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

struct Fixture : ::testing::Test {
  std::shared_ptr<scriptConn> inner = std::make_shared<scriptConn>();
  ConnPtr c = NewConn(inner);
  // Closing ends a background read still blocked in Recv; that task holds the stream itself and
  // would otherwise stay blocked after the test.
  ~Fixture() override { c->Close(); }

  std::string read(size_t n, Error* err = nullptr) {
    std::string p(n, '\0');
    IoResult r = c->Read(std::span(reinterpret_cast<uint8_t*>(p.data()), n));
    if (err) *err = r.err;
    p.resize(r.n);
    return p;
  }

  // Leaves a background read of n bytes in flight: a read of n bytes that
  // times out. Later reads get a deadline far ahead.
  void startBackgroundRead(size_t n) {
    {
      // The deadline passes only once the background read has begun, on a
      // clock the test moves.
      runtime::ManualClock clock;
      ASSERT_FALSE(c->SetReadDeadline(clock.Now() + 5ms));
      auto timedOut = std::async(std::launch::async, [&] {
        Error err;
        read(n, &err);
        return err;
      });
      // The clock moves only after the wrapped read has begun; otherwise the deadline could pass
      // first and no background read would be started.
      EXPECT_TRUE(platform::net::nettest::Eventually([&] { return inner->reads.load() == 1; },
                                                     "the background read"));
      clock.Advance(5ms);
      Error err = timedOut.get();
      ASSERT_TRUE(err.IsTimeout()) << err.Text();
    }
    ASSERT_EQ(inner->reads.load(), 1);
    // The data may be fed after this call, so the next read needs time to wait for it; the old
    // deadline has already fired.
    ASSERT_FALSE(c->SetReadDeadline(runtime::Now() + 10s));
  }
};

TEST_F(Fixture, WithoutDeadlineReadsGoStraightThrough) {
  inner->Feed("abc", {});
  EXPECT_EQ(read(8), "abc");
  std::lock_guard lk(inner->mu);
  EXPECT_EQ(inner->lastReader, std::this_thread::get_id()) << "no background task";
  EXPECT_TRUE(c->ReaderReplaceable());
}

TEST_F(Fixture, TimedOutReadLeavesItsDataForTheNextRead) {
  auto start = runtime::Now();
  ASSERT_FALSE(c->SetReadDeadline(start + 50ms));
  Error err;
  EXPECT_EQ(read(8, &err), "");
  EXPECT_TRUE(runtime::Is(err, runtime::ErrDeadlineExceeded));
  EXPECT_GE(runtime::Now() - start, 50ms) << "not before the deadline";
  EXPECT_FALSE(c->ReaderReplaceable()) << "a background read is in flight";

  inner->Feed("late");
  // Without a deadline the read still waits on the mailbox, which stays empty until the background
  // read delivers. Only the idle marker would send it directly to the stream.
  ASSERT_FALSE(c->SetReadDeadline(runtime::kNoDeadline));
  EXPECT_EQ(read(8, &err), "late");
  EXPECT_FALSE(err);
  EXPECT_EQ(inner->reads.load(), 1) << "the timed-out read's result was reused";
  EXPECT_EQ(inner->readDeadlines.load(), 0) << "emulated, not forwarded";
  EXPECT_TRUE(c->ReaderReplaceable());
}

TEST_F(Fixture, CachedResultIsHandedOutInParts) {
  startBackgroundRead(100);
  inner->Feed(std::string(100, 'z'));
  std::vector<size_t> sizes;
  // Each read copies what fits and puts the rest back: 100 bytes leave 70, 40, 10 and then none.
  for (int i = 0; i < 4; ++i) sizes.push_back(read(30).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 10}));
}

TEST_F(Fixture, DataThatCameWithAnErrorGoesOutFirst) {
  startBackgroundRead(20);
  inner->Feed(std::string(20, 'e'), ErrEOF);
  Error err;
  EXPECT_EQ(read(8, &err).size(), 8u);
  EXPECT_FALSE(err);
  EXPECT_FALSE(c->ReaderReplaceable()) << "a result is cached";
  EXPECT_EQ(read(8, &err).size(), 8u);
  EXPECT_FALSE(err);
  EXPECT_EQ(read(8, &err).size(), 4u);
  EXPECT_FALSE(err);
  // The 20 bytes went out as 8, 8 and 4. The empty result with its error stayed in the mailbox,
  // and this read takes the error and restores the idle marker.
  EXPECT_EQ(read(8, &err).size(), 0u);
  EXPECT_TRUE(runtime::Is(err, ErrEOF)) << "the error on the call after the last byte";
}

TEST_F(Fixture, ReadBufferUsesTheSameCache) {
  startBackgroundRead(10);
  inner->Feed("0123456789");
  platform::buf::Buffer b = platform::buf::NewSize(4);
  ASSERT_FALSE(c->ReadBuffer(b));
  EXPECT_EQ(b.Len(), 4u);
  // The full buffer is refused before the mailbox is touched, so the six remaining bytes are still
  // there for the next read.
  EXPECT_TRUE(runtime::Is(c->ReadBuffer(b), runtime::ErrShortBuffer)) << "a full buffer copies nothing";
  EXPECT_EQ(read(16), "456789");
}

TEST_F(Fixture, DeadlineSetDuringADirectReadBelongsToTheConnection) {
  auto pending = std::async(std::launch::async, [this] { return read(8); });
  EXPECT_TRUE(platform::net::nettest::Eventually([&] { return inner->reads.load() == 1; }, "the direct read"));
  // The direct read set inRead_ before it reached the stream, so this call turns emulation off and
  // forwards the deadline.
  ASSERT_FALSE(c->SetReadDeadline(runtime::Now() + 10ms));
  EXPECT_EQ(inner->readDeadlines.load(), 1);
  inner->Feed("x");
  EXPECT_EQ(pending.get(), "x");
  // An emulated deadline in the past would fail the next read at once. The stream only counts
  // deadlines, so getting "y" shows that the wrapper did not apply this one.
  ASSERT_FALSE(c->SetReadDeadline(runtime::Now() - 1s));
  EXPECT_EQ(inner->readDeadlines.load(), 2) << "emulation stays off";
  inner->Feed("y");
  EXPECT_EQ(read(8), "y") << "the read went to the wrapped connection";
}

TEST_F(Fixture, SetDeadlineIsNotEmulated) {
  // This goes past the wrapper's own SetReadDeadline, so deadline_ still says there is no deadline
  // and the read below goes direct.
  ASSERT_FALSE(c->SetDeadline(runtime::Now() - 1s));
  EXPECT_EQ(inner->readDeadlines.load(), 1);
  inner->Feed("ok");
  EXPECT_EQ(read(8), "ok") << "the emulated read deadline is unchanged";
}

TEST_F(Fixture, CloseEndsTheBackgroundRead) {
  ASSERT_FALSE(c->SetReadDeadline(runtime::Now() + 10ms));
  Error err;
  read(8, &err);
  EXPECT_TRUE(err.IsTimeout());
  c->Close();
  // Lifting the expired deadline lets the next read wait for the background result instead of
  // possibly timing out again before it arrives.
  ASSERT_FALSE(c->SetReadDeadline(runtime::kNoDeadline));
  read(8, &err);
  EXPECT_TRUE(runtime::Is(err, runtime::ErrClosed)) << "the background read's error reaches the next read";
}

}  // namespace
}  // namespace zantor::common::net::deadline
