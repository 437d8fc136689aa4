#include "transport/tuic/pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace zantor::transport::tuic {
namespace {

namespace net = platform::net;

// Clients whose dials all fail: the pool's bookkeeping without a server.
std::shared_ptr<PoolClient> failingPool(std::atomic<int>& dials) {
  auto opt = std::make_shared<v5::ClientOption>();
  return std::make_shared<PoolClient>(nullptr, opt, [&dials](const runtime::Context&) -> runtime::Result<types::QuicConnPtr> {
    ++dials;
    return runtime::Error::New("no server");
  });
}

TEST(TuicPool, ListsApartAndFailedDialsKeepTheClient) {
  std::atomic<int> dials{0};
  auto pool = failingPool(dials);
  constant::Metadata m;
  m.Host = "example.com";
  m.DstPort = 80;
  EXPECT_EQ(pool->DialContext(runtime::Background(), m).error().Text(), "no server");
  EXPECT_EQ(pool->DialContext(runtime::Background(), m).error().Text(), "no server");
  EXPECT_FALSE(pool->ListenPacket(runtime::Background(), m));
  EXPECT_EQ(dials.load(), 3);
  auto tcp = pool->Clients(false);
  auto udp = pool->Clients(true);
  ASSERT_EQ(tcp.size(), 1u);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_NE(tcp[0], udp[0]);
}

TEST(TuicPool, TheChosenIdleClientStays) {
  runtime::ManualClock clock;
  std::atomic<int> dials{0};
  auto pool = failingPool(dials);
  constant::Metadata m;
  m.Host = "example.com";
  m.DstPort = 80;
  pool->DialContext(runtime::Background(), m);
  auto first = pool->Clients(false);
  ASSERT_EQ(first.size(), 1u);
  clock.Advance(kIdleLimit + std::chrono::minutes(1));
  // An idle client that is itself the choice stays and is revisited.
  pool->DialContext(runtime::Background(), m);
  EXPECT_EQ(pool->Clients(false).size(), 1u);
  EXPECT_EQ(pool->Clients(false)[0]->LastVisited(), runtime::Now());
}

// A client with a set open-stream count and a stream limit.
class fakeClient final : public types::Client {
 public:
  explicit fakeClient(int64_t limit) : limit_(limit) {}
  void Close() override { closed = true; }
  runtime::Result<net::ConnPtr> DialContext(const runtime::Context&, const constant::Metadata&) override {
    if (open + 1 >= limit_) return types::ErrStreamLimit;
    ++open;
    ++served;
    return runtime::Error::New("served");  // the pool passes it on unchanged
  }
  runtime::Result<net::PacketConnPtr> ListenPacket(const runtime::Context&, const constant::Metadata&) override {
    ++served;
    return runtime::Error::New("served");
  }
  int64_t OpenStreams() const override { return open; }
  runtime::TimePoint LastVisited() const override { return visited; }
  void SetLastVisited(runtime::TimePoint t) override { visited = t; }

  int64_t open = 0;
  int served = 0;
  bool closed = false;
  runtime::TimePoint visited;

 private:
  int64_t limit_;
};

TEST(TuicPool, ChoiceGrowthAndRetirement) {
  runtime::ManualClock clock;
  std::vector<std::shared_ptr<fakeClient>> made;
  auto pool = std::make_shared<PoolClient>([&](bool) {
    made.push_back(std::make_shared<fakeClient>(4));
    return made.back();
  });
  constant::Metadata m;
  m.Host = "example.com";
  // The first client takes 3 streams; the 4th request meets its limit and
  // a second client, put at the front, serves it.
  for (int i = 0; i < 4; ++i) pool->DialContext(runtime::Background(), m);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->served, 3);
  EXPECT_EQ(made[1]->served, 1);
  EXPECT_EQ(pool->Clients(false).front(), made[1]);
  // The fewest open streams win; among equals the one nearest the front.
  made[1]->open = 3;
  pool->DialContext(runtime::Background(), m);
  EXPECT_EQ(made.size(), 3u);  // both full: the front one refused, a third came
  made[2]->open = 0;
  made[0]->open = 0;
  made[1]->open = 0;
  pool->DialContext(runtime::Background(), m);
  EXPECT_EQ(made[2]->served, 2);
  // Idle for more than 30 minutes: clients with no open stream other than
  // the choice are closed and removed; the choice stays.
  made[2]->open = 0;
  clock.Advance(kIdleLimit + std::chrono::minutes(1));
  made[1]->open = 1;
  pool->DialContext(runtime::Background(), m);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_FALSE(made[1]->closed);
  EXPECT_FALSE(made[2]->closed);
  EXPECT_EQ(pool->Clients(false).size(), 2u);
  // UDP requests never reach the TCP clients.
  pool->ListenPacket(runtime::Background(), m);
  EXPECT_EQ(made.size(), 4u);
  EXPECT_EQ(pool->Clients(true).size(), 1u);
}

// A client counts as visited when it is added, not only when it is chosen:
// read as the zero time, its last visit would lie past the idle limit on
// any machine up for more than 30 minutes, and a client added a moment ago
// would be closed at the next request while idle.
TEST(TuicPool, AClientIsVisitedWhenAdded) {
  runtime::ManualClock clock;
  clock.Advance(2 * kIdleLimit);  // the zero time is then well past the limit
  std::vector<std::shared_ptr<fakeClient>> made;
  auto pool = std::make_shared<PoolClient>(
      [&](bool) {
        made.push_back(std::make_shared<fakeClient>(100));
        return made.back();
      },
      2);
  constant::Metadata m;
  m.Host = "example.com";
  // One stream a client: the second request finds the first client full
  // and adds another in front, without choosing (visiting) the first.
  pool->DialContext(runtime::Background(), m);
  pool->DialContext(runtime::Background(), m);
  ASSERT_EQ(made.size(), 2u);
  made[0]->open = 0;
  made[1]->open = 0;
  // The front one is chosen; the first, idle since it was added, stays.
  pool->DialContext(runtime::Background(), m);
  EXPECT_FALSE(made[0]->closed);
  EXPECT_EQ(pool->Clients(false).size(), 2u);
  // Past the idle limit it is retired.
  made[1]->open = 0;
  clock.Advance(kIdleLimit + std::chrono::minutes(1));
  pool->DialContext(runtime::Background(), m);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_EQ(pool->Clients(false).size(), 1u);
}

// A client whose connection is up only once the gate opens, as a dial in
// progress: requests that come meanwhile wait, then count against the limit.
struct dialGate {
  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  int arrived = 0;
};

class gatedClient final : public types::Client {
 public:
  gatedClient(dialGate& g, int64_t limit) : gate_(g), limit_(limit) {}
  void Close() override {}
  runtime::Result<net::ConnPtr> DialContext(const runtime::Context&, const constant::Metadata&) override {
    {
      std::unique_lock lk(gate_.mu);
      ++gate_.arrived;
      gate_.cv.notify_all();
      gate_.cv.wait(lk, [&] { return gate_.up; });
    }
    if (open.fetch_add(1) + 1 >= limit_) {
      open.fetch_sub(1);
      return types::ErrStreamLimit;
    }
    return runtime::Error::New("served");
  }
  runtime::Result<net::PacketConnPtr> ListenPacket(const runtime::Context&, const constant::Metadata&) override {
    return runtime::Error::New("served");
  }
  int64_t OpenStreams() const override { return open.load(); }
  runtime::TimePoint LastVisited() const override { return {}; }
  void SetLastVisited(runtime::TimePoint) override {}

  std::atomic<int64_t> open{0};

 private:
  dialGate& gate_;
  int64_t limit_;
};

TEST(TuicPool, RequestsDuringADialSpreadByTheLimit) {
  // 30 requests while the connections are still being dialled, 3 streams
  // a client: each client is handed 3 of them, so 10 clients serve all 30
  // (not one client taking 3 and a client of its own for each of the
  // other 27, nor a request failing on a second refusal).
  dialGate gate;
  std::mutex madeMu;
  std::vector<std::shared_ptr<gatedClient>> made;
  auto pool = std::make_shared<PoolClient>(
      [&](bool) {
        std::lock_guard lk(madeMu);
        made.push_back(std::make_shared<gatedClient>(gate, 4));
        return made.back();
      },
      4);
  constant::Metadata m;
  m.Host = "example.com";
  constexpr int kRequests = 30;
  std::vector<std::string> results(kRequests);
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.emplace_back([&, i] { results[i] = pool->DialContext(runtime::Background(), m).error().Text(); });
  {
    std::unique_lock lk(gate.mu);
    bool all = gate.cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate.arrived == kRequests; });
    gate.up = true;
    gate.cv.notify_all();
    EXPECT_TRUE(all) << gate.arrived << " requests reached a client";
  }
  for (auto& t : requests) t.join();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(results[i], "served") << "request " << i;
  EXPECT_EQ(made.size(), 10u);
  for (auto& c : made) EXPECT_EQ(c->open.load(), 3);
}

}  // namespace
}  // namespace zantor::transport::tuic
