/*
 * Exercises the lazy answer over an in-memory pipe. The first test writes before any answer, then
 * lets four threads ask at once and checks that the response function ran a single time; the
 * second makes that function fail and checks that both kinds of read return its error.
 */
#include "common/net/early.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/net/deadline/pipe.h"
#include "platform/net/nettest/wait.h"

namespace zantor::common::net {
namespace {

TEST(EarlyConn, WritesGoAheadAndTheAnswerIsReadOnce) {
  namespace nettest = platform::net::nettest;
  auto [a, b] = deadline::Pipe();
  std::atomic<int> calls{0};
  // Each slot starts at zero and is filled by its thread just before it calls Response(), so the
  // response function can look for the askers held up behind it.
  std::array<std::atomic<pid_t>, 4> askers{};
  auto ec = NewEarlyConn(a, [&] {
    ++calls;
    // The answer comes only once every other asker waits for it.
    EXPECT_TRUE(nettest::OthersBlocked(askers, "the other askers"));
    return Error{};
  });
  EXPECT_FALSE(ec->ReaderReplaceable());
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  // The peer replies only after reading the request, so the later Read succeeds only if the write
  // really went out first.
  auto peer = std::async(std::launch::async, [b = b] {
    uint8_t p[8];
    IoResult r = b->Read(p);
    b->Write(runtime::AsBytes("reply"));
    return std::string(p, p + r.n);
  });
  EXPECT_EQ(ec->Write(runtime::AsBytes("req")).n, 3u) << "no wait for the answer";
  EXPECT_EQ(calls.load(), 0);

  std::vector<std::thread> ts;
  for (auto& id : askers) {
    ts.emplace_back([&] {
      id = nettest::ThreadId();
      EXPECT_FALSE(ec->Response());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ec->ReaderReplaceable());
  uint8_t p[8];
  IoResult r = ec->Read(p);
  EXPECT_EQ(std::string(p, p + r.n), "reply");
  EXPECT_EQ(peer.get(), "req");
}

TEST(EarlyConn, AFailedAnswerFailsEveryRead) {
  auto [a, b] = deadline::Pipe();
  const Error bad = Error::New("bad upgrade answer");
  auto ec = NewEarlyConn(a, [&] { return bad; });
  uint8_t p[4];
  // The first pass runs the function, the second returns the stored error.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ec->Read(p).err, bad);
  platform::buf::Buffer buffer = platform::buf::NewSize(8);
  EXPECT_EQ(ec->ReadBuffer(buffer), bad);
  EXPECT_FALSE(ec->ReaderReplaceable());
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
}

}  // namespace
}  // namespace zantor::common::net
