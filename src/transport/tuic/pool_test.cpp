#include "transport/tuic/pool.h"

#include <gtest/gtest.h>

namespace zantor::transport::tuic {
namespace {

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

}  // namespace
}  // namespace zantor::transport::tuic
