#include "transport/snell/pool.h"

#include <gtest/gtest.h>

#include "platform/net/nettest/scripted_peer.h"
#include "transport/snell/snelltest.h"

namespace zantor::transport::snell {
namespace {

using namespace std::chrono_literals;
using snelltest::B;
using snelltest::MemConn;
using snelltest::ServerBytes;

const Bytes kPoolPsk = B("pool-psk");

// Counts what goes out on the client's TCP connection, write by write.
class wireCounter final : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    sizes.push_back(p.size());
    return inner_->Write(p);
  }
  std::mutex mu;
  std::vector<size_t> sizes;
};

// A version 2 server: request after request on one connection, each
// answered "reply N" and ended with a zero chunk; it reads the client's
// zero chunk before the next header.
void serveV2(net::nettest::PeerSession& s) {
  shadowaead::Conn c(s.Conn(), NewCipher(kPoolPsk, 2));
  for (int n = 1;; ++n) {
    uint8_t head[4];
    if (runtime::ReadFull(c, head).err) return;
    std::vector<uint8_t> rest(head[3] + 2);
    if (runtime::ReadFull(c, rest).err) return;
    if (head[1] != CommandConnectV2) return;
    std::string answer = std::string(1, '\0') + "reply " + std::to_string(n);
    if (c.Write(runtime::AsBytes(answer)).err || c.WriteEndOfStream()) return;
    uint8_t b[64];
    for (;;) {
      auto r = c.Read(b);
      if (r.err == shadowaead::ErrZeroChunk) break;
      if (r.err) return;
    }
    c.ResumeAfterZeroChunk();
  }
}

TEST(SnellPool, RequestsShareOneConnectionWithoutANewSalt) {
  net::nettest::ScriptedPeer server(serveV2);
  std::vector<std::shared_ptr<wireCounter>> dialled;
  Pool pool([&](const runtime::Context& ctx) -> Result<std::shared_ptr<Snell>> {
    auto c = net::DialTcp(ctx, server.Addr());
    if (!c) return c.error();
    dialled.push_back(std::make_shared<wireCounter>(*c));
    return std::make_shared<Snell>(std::make_shared<shadowaead::Conn>(dialled.back(), NewCipher(kPoolPsk, 2)));
  });
  for (int n = 1; n <= 3; ++n) {
    auto pc = pool.Get();
    ASSERT_TRUE(pc.ok());
    ASSERT_FALSE(WriteHeaderWithReuse(**pc, "example.test", 80, 2, false));
    (*pc)->SetReadDeadline(runtime::DeadlineAfter(10s));
    std::string got;
    uint8_t buf[64];
    for (;;) {
      auto r = (*pc)->Read(buf);
      if (r.err) {
        EXPECT_EQ(r.err, runtime::ErrEOF) << r.err.Text();
        break;
      }
      got.append(buf, buf + r.n);
    }
    EXPECT_EQ(got, "reply " + std::to_string(n));
    EXPECT_FALSE((*pc)->Close());
    EXPECT_EQ((*pc)->Read(buf).err, runtime::ErrClosed);
    EXPECT_EQ(pool.Idle(), 1u);
  }
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_EQ(server.Accepted(), 1);
  // Salt alone, then per request a header chunk (18 + 12 + 4 + 2 + 16) and
  // a zero chunk: the later requests carry no salt.
  std::lock_guard lk(dialled[0]->mu);
  EXPECT_EQ(dialled[0]->sizes, (std::vector<size_t>{16, 52, 18, 52, 18, 52, 18}));
}

// A connection whose server has answered and ended (or not yet ended) its
// response; it records whether it was closed.
struct fakeConn {
  std::shared_ptr<MemConn> wire;
  std::shared_ptr<Snell> snell;
};
fakeConn answered(bool ended) {
  std::vector<Bytes> server = {Bytes{0}, B("body")};
  if (ended) server.push_back({});
  fakeConn f;
  f.snell = snelltest::ClientOver(kPoolPsk, 2, ServerBytes(kPoolPsk, 2, server), &f.wire);
  return f;
}
void readAll(net::Conn& c) {
  uint8_t buf[64];
  while (!c.Read(buf).err) {
  }
}

TEST(SnellPool, OnlyAConnectionWhoseResponseEndedGoesBack) {
  std::vector<fakeConn> made;
  bool ended = true;
  Pool pool([&](const runtime::Context&) -> Result<std::shared_ptr<Snell>> {
    made.push_back(answered(ended));
    return made.back().snell;
  });
  // Read to the end: back in the pool, the zero chunk sent.
  auto a = pool.Get();
  readAll(**a);
  ASSERT_FALSE((*a)->Close());
  EXPECT_EQ(pool.Idle(), 1u);
  EXPECT_FALSE(made[0].wire->closed);
  EXPECT_EQ(made[0].wire->writes.size(), 2u);  // salt, zero chunk
  // Closed before the server's end marker: the response's tail would be
  // the next request's reply, so the connection is closed.
  ended = false;
  auto b = pool.Get();  // the idle one
  auto c = pool.Get();  // a new one
  ASSERT_EQ(made.size(), 2u);
  uint8_t buf[2];
  ASSERT_FALSE((*c)->Read(buf).err);
  ASSERT_FALSE((*c)->Close());
  EXPECT_TRUE(made[1].wire->closed);
  EXPECT_EQ(pool.Idle(), 0u);
  // Never used (its header refused before a byte went out): back as it
  // came, without an end marker.
  auto d = pool.Get();
  ASSERT_EQ(made.size(), 3u);
  ASSERT_FALSE((*d)->Close());
  EXPECT_EQ(pool.Idle(), 1u);
  EXPECT_TRUE(made[2].wire->writes.empty());
  // A failed end marker closes it too and is the Close result.
  EXPECT_EQ((*b)->Read(buf).err, runtime::ErrEOF);  // the server said nothing more
  made[0].wire->closed = true;
  EXPECT_EQ((*b)->Close(), runtime::ErrClosed);
  EXPECT_EQ((*b)->Close(), runtime::ErrClosed);
  EXPECT_EQ(pool.Idle(), 1u);  // d's
}

TEST(SnellPool, TheEleventhReturnIsClosedAndOldEntriesAreEvicted) {
  runtime::ManualClock clock;
  std::vector<fakeConn> made;
  Pool pool([&](const runtime::Context&) -> Result<std::shared_ptr<Snell>> {
    made.push_back(answered(true));
    return made.back().snell;
  });
  std::vector<std::shared_ptr<PoolConn>> out;
  for (int i = 0; i < 11; ++i) out.push_back(*pool.Get());
  for (auto& c : out) {
    readAll(*c);
    ASSERT_FALSE(c->Close());
  }
  EXPECT_EQ(pool.Idle(), 10u);
  EXPECT_TRUE(made[10].wire->closed);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(made[i].wire->closed);

  // 15000 ms idle: handed out; 15001 ms: closed and skipped.
  clock.Advance(15000ms);
  auto first = pool.Get();
  EXPECT_EQ((*first)->Inner(), made[0].snell);
  clock.Advance(1ms);
  auto next = pool.Get();
  EXPECT_EQ(made.size(), 12u);  // every older one evicted, a new one made
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(made[i].wire->closed) << i;
  EXPECT_EQ((*next)->Inner(), made[11].snell);
}

}  // namespace
}  // namespace zantor::transport::snell
