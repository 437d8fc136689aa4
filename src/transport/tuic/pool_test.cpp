#include "transport/tuic/pool.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zantor::transport::tuic
