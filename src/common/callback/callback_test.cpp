/*
 * Checks the order and the number of callback runs when a wrapped connection is closed, first by
 * one thread and then by four at once. A fake connection and the callback write to one journal, so
 * their relative order can be compared as a list. The concurrent test holds the callback open
 * until the other closers are blocked, which makes the overlap certain instead of a matter of
 * timing.
 */
#include "common/callback/callback.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/nettest/wait.h"

namespace zantor::common::callback {
namespace {

// An engine connection that logs its closes into a shared journal.
struct journal {
  // Needed because the concurrent test lets four threads log their close at the same time.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
};

class fakeConn final : public constant::Conn {
 public:
  explicit fakeConn(journal& j) : j_(j) {}
  Error Close() override {
    j_.add("close");
    // The first close succeeds and later ones give ErrClosed, so a test can see that a second
    // Close really reached this object.
    return closes_++ == 0 ? Error{} : runtime::ErrClosed;
  }
  IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
  IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error ReadBuffer(platform::buf::Buffer&) override { return runtime::ErrEOF; }
  Error WriteBuffer(platform::buf::Buffer& b) override {
    b.Release();
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const Chain& Chains() const override { return chain_; }
  const Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return "dest"; }

 private:
  journal& j_;
  std::atomic<int> closes_{0};
  Chain chain_{"a"};
};

TEST(CloseCallbackConn, CallbackRunsOnceAndBeforeTheClose) {
  journal j;
  auto c = NewCloseCallbackConn(std::make_shared<fakeConn>(j), [&] { j.add("callback"); });
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(runtime::Is(c->Close(), runtime::ErrClosed))
      << "the wrapped connection's answer to a second close";
  // One callback against two closes: the once flag guards the callback alone.
  EXPECT_EQ(j.events, (std::vector<std::string>{"callback", "close", "close"}));
  EXPECT_EQ(c->RemoteDestination(), "dest");
  EXPECT_EQ(c->Chains(), Chain{"a"});
}

TEST(CloseCallbackConn, ConcurrentClosersWaitForTheOneCallback) {
  journal j;
  std::atomic<int> runs{0};
  // Each thread stores its id here before it calls Close, so the callback can tell which threads
  // to wait for.
  std::array<std::atomic<pid_t>, 4> closers{};
  auto c = NewCloseCallbackConn(std::make_shared<fakeConn>(j), [&] {
    // The callback ends only once every other closer waits for it.
    EXPECT_TRUE(platform::net::nettest::OthersBlocked(closers, "the other closers"));
    // Counted after the wait, so a closer that got past the once flag early would read 0 below.
    ++runs;
  });
  std::vector<std::thread> ts;
  for (auto& id : closers)
    ts.emplace_back([&] {
      id = platform::net::nettest::ThreadId();
      c->Close();
      EXPECT_EQ(runs.load(), 1) << "no close before the callback finished";
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace zantor::common::callback
