#include "protocol/kcp/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/net/nettest/lossy.h"
#include "platform/net/udp.h"
#include "runtime/clock.h"

namespace zantor::protocol::kcp {
namespace {

using platform::net::AddrPort;
using platform::net::ListenUdp;
using platform::net::UdpConn;

struct Sockets {
  std::shared_ptr<UdpConn> a, b;
};

Sockets sockets() {
  auto a = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  auto b = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  EXPECT_TRUE(a && b);
  return {*a, *b};
}

struct Pair {
  std::shared_ptr<UDPSession> a, b;
  ~Pair() {
    if (a) a->Close();
    if (b) b->Close();
  }
};

Pair makePair(std::shared_ptr<BlockCrypt> crypt, int d, int p) {
  auto s = sockets();
  Addr aAddr = s.a->LocalAddr(), bAddr = s.b->LocalAddr();
  auto a = UDPSession::New(42, d, p, s.a, bAddr, crypt);
  auto b = UDPSession::New(42, d, p, s.b, aAddr, crypt);
  EXPECT_TRUE(a && b);
  Pair out{*a, *b};
  for (auto& x : {out.a, out.b}) {
    x->SetStreamMode(true);
    x->SetNoDelay(1, 10, 2, 1);
    x->SetWindowSize(256, 256);
  }
  return out;
}

// A packet cipher that lives as long as the test binary. Sessions hold
// their cipher until their tasks end, which may be after the test that
// made them; a cipher whose last holder is such a task is freed on the
// task's thread, and ThreadSanitizer cannot follow the library's own
// locking across that hand-over.
std::shared_ptr<BlockCrypt> lastingAes(uint8_t fill) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<BlockCrypt>> kept;
  std::lock_guard lk(mu);
  kept.push_back(*NewBlockCrypt(platform::crypto::CfbCipher::Aes, std::vector<uint8_t>(32, fill)));
  return kept.back();
}

TEST(UDPSession, MtuRuleLeavesRoomForEveryHeader) {
  std::vector<uint8_t> key(32, 1);
  struct Case {
    std::shared_ptr<BlockCrypt> crypt;
    int d, p;
    size_t header;
    uint32_t mtu;
  } cases[] = {
      {nullptr, 0, 0, 0, 1400},
      {nullptr, 10, 3, 8, 1392},
      {*NewBlockCrypt(platform::crypto::CfbCipher::Aes, key), 0, 0, 20, 1380},
      {*NewBlockCrypt(platform::crypto::CfbCipher::Aes, key), 10, 3, 28, 1372},
      {*NewAESGCMCrypt(std::span(key).first(16)), 0, 0, 12, 1372},
      {*NewAESGCMCrypt(std::span(key).first(16)), 10, 3, 20, 1364},
  };
  for (auto& c : cases) {
    auto s = sockets();
    auto sess = UDPSession::New(1, c.d, c.p, s.a, s.b->LocalAddr(), c.crypt);
    ASSERT_TRUE(sess);
    EXPECT_EQ((*sess)->HeaderSize(), c.header);
    EXPECT_EQ((*sess)->KcpMtu(), c.mtu);
    if (c.header == 28) {
      EXPECT_TRUE((*sess)->SetMtu(1600));
      EXPECT_EQ((*sess)->KcpMtu(), 1500u - 28);
      EXPECT_FALSE((*sess)->SetMtu(70));
      EXPECT_EQ((*sess)->KcpMtu(), 1500u - 28);
    }
    (*sess)->Close();
  }
}

// Both directions at once, for the packet-cipher kinds with and without FEC.
TEST(UDPSession, TransfersBothWaysOverLoopback) {
  std::vector<uint8_t> key(32, 3);
  struct Case {
    const char* name;
    std::shared_ptr<BlockCrypt> crypt;
    int d, p;
  } cases[] = {
      {"null", nullptr, 0, 0},
      {"aes+fec", *NewBlockCrypt(platform::crypto::CfbCipher::Aes, key), 10, 3},
      {"gcm+fec", *NewAESGCMCrypt(std::span(key).first(16)), 10, 3},
      {"salsa20", *NewSalsa20BlockCrypt(key), 0, 0},
  };
  for (auto& c : cases) {
    Pair pr = makePair(c.crypt, c.d, c.p);
    constexpr size_t total = 1 << 20;
    auto pattern = [](size_t i, int dir) { return uint8_t(i * 31 + size_t(dir) * 7 + (i >> 11)); };
    auto pump = [&](std::shared_ptr<UDPSession> from, std::shared_ptr<UDPSession> to, int dir) {
      std::thread w([&, from] {
        std::vector<uint8_t> chunk(7000);
        for (size_t off = 0; off < total; off += chunk.size()) {
          size_t n = std::min(chunk.size(), total - off);
          for (size_t i = 0; i < n; i++) chunk[i] = pattern(off + i, dir);
          ASSERT_FALSE(from->Write(std::span(chunk.data(), n)).err);
        }
      });
      to->SetReadDeadline(runtime::Now() + std::chrono::seconds(60));
      std::vector<uint8_t> buf(3000);
      size_t got = 0;
      while (got < total) {
        auto r = to->Read(buf);
        ASSERT_FALSE(r.err) << c.name << " " << r.err.Text() << " after " << got;
        for (size_t i = 0; i < r.n; i++) ASSERT_EQ(buf[i], pattern(got + i, dir)) << c.name;
        got += r.n;
      }
      w.join();
    };
    std::thread back([&] { pump(pr.b, pr.a, 1); });
    pump(pr.a, pr.b, 0);
    back.join();
  }
}

// 4 MiB over a link that loses 5 % of the datagrams each way, reorders
// 5 % and duplicates 1 %, with and without FEC: the bytes arrive whole and
// in order, and the link did lose datagrams.
TEST(UDPSession, FourMebibytesCrossALossyLinkIntact) {
  for (auto [d, p] : {std::pair{0, 0}, std::pair{10, 3}}) {
    SCOPED_TRACE(d ? "with FEC" : "without FEC");
    auto s = sockets();
    Addr aAddr = s.a->LocalAddr(), bAddr = s.b->LocalAddr();
    auto la = std::make_shared<platform::net::nettest::LossyPacketConn>(
        s.a, platform::net::nettest::Lossy{.drop = 0.05, .reorder = 0.05, .duplicate = 0.01, .seed = 11});
    auto lb = std::make_shared<platform::net::nettest::LossyPacketConn>(
        s.b, platform::net::nettest::Lossy{.drop = 0.05, .reorder = 0.05, .duplicate = 0.01, .seed = 12});
    auto crypt = lastingAes(5);
    Pair pr;
    {
      auto a = UDPSession::New(7, d, p, la, bAddr, crypt);
      auto b = UDPSession::New(7, d, p, lb, aAddr, crypt);
      ASSERT_TRUE(a && b);
      pr.a = *a;
      pr.b = *b;
    }
    for (auto& x : {pr.a, pr.b}) {
      x->SetStreamMode(true);
      x->SetNoDelay(1, 10, 2, 1);
      x->SetWindowSize(512, 512);
    }
    constexpr size_t total = 4 << 20;
    auto pattern = [](size_t i) { return uint8_t(i * 131 + (i >> 13)); };
    std::thread w([&] {
      std::vector<uint8_t> chunk(16384);
      for (size_t off = 0; off < total; off += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = pattern(off + i);
        ASSERT_FALSE(pr.a->Write(chunk).err);
      }
    });
    pr.b->SetReadDeadline(runtime::Now() + std::chrono::seconds(120));
    std::vector<uint8_t> buf(8192);
    size_t got = 0;
    while (got < total) {
      auto r = pr.b->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Text() << " after " << got;
      for (size_t i = 0; i < r.n; i++) ASSERT_EQ(buf[i], pattern(got + i)) << "at " << got + i;
      got += r.n;
    }
    w.join();
    // The sender's first 3000 or so datagrams alone meet the seeded
    // generator's drops; how many acknowledgements go back depends on
    // timing, so only the data direction is counted.
    EXPECT_GT(la->Dropped(), 100u);
  }
}

// With a rate limit the output queue fills while the sender waits for
// tokens, so batches reach their 64 datagrams plus parity; with 1500-byte
// datagrams such a batch is larger than the 96,000-byte token bucket. It
// must still go out, in bucket-sized parts, rather than wait for tokens
// that never fit.
TEST(UDPSession, RateLimitedBatchesLargerThanTheBucketGoOut) {
  Pair pr = makePair(lastingAes(6), 10, 3);
  ASSERT_TRUE(pr.a->SetMtu(1500));
  pr.a->SetRateLimit(2'000'000);
  pr.a->SetWindowSize(1024, 1024);
  pr.b->SetWindowSize(1024, 1024);
  constexpr size_t total = 2 << 20;
  std::thread w([&] {
    std::vector<uint8_t> chunk(total, 0x6b);
    pr.a->Write(chunk);
  });
  pr.b->SetReadDeadline(runtime::Now() + std::chrono::seconds(60));
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  while (got < total) {
    auto r = pr.b->Read(buf);
    if (r.err) {
      ADD_FAILURE() << r.err.Text() << " after " << got;
      pr.a->Close();  // ends a writer stuck behind the bucket
      break;
    }
    got += r.n;
  }
  w.join();
}

TEST(UDPSession, DeadlinesCloseAndBufferedData) {
  Pair pr = makePair(nullptr, 0, 0);
  uint8_t buf[100];
  pr.b->SetReadDeadline(runtime::Now() - std::chrono::seconds(1));
  EXPECT_EQ(pr.b->Read(buf).err, runtime::ErrDeadlineExceeded);
  pr.b->SetReadDeadline(runtime::kNoDeadline);

  // A 1000-byte message read 100 bytes at a time; still readable after Close.
  pr.a->SetStreamMode(false);
  pr.b->SetStreamMode(false);
  std::vector<uint8_t> msg(1000);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i);
  ASSERT_FALSE(pr.a->Write(msg).err);
  auto first = pr.b->Read(buf);
  ASSERT_FALSE(first.err);
  ASSERT_EQ(first.n, 100u);
  EXPECT_FALSE(pr.b->Close());
  EXPECT_EQ(pr.b->Close(), runtime::ErrClosed);
  size_t got = first.n;
  for (;;) {
    auto r = pr.b->Read(buf);
    if (r.err) {
      EXPECT_EQ(r.err, runtime::ErrClosed);
      break;
    }
    for (size_t i = 0; i < r.n; i++) ASSERT_EQ(buf[i], uint8_t(got + i));
    got += r.n;
  }
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(pr.b->Write(msg).err, runtime::ErrClosed);
}

// The session's deadlines run on the runtime's clock: a read waits until the
// test moves time past its deadline.
TEST(UDPSession, DeadlinesFollowTheRuntimeClock) {
  Pair pr = makePair(nullptr, 0, 0);
  runtime::ManualClock clock;
  pr.b->SetReadDeadline(runtime::Now() + std::chrono::seconds(10));
  runtime::IoResult r;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint8_t buf[8];
    r = pr.b->Read(buf);
    done = true;
  });
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(done.load());  // can only miss a fault, never invent one
  clock.Advance(std::chrono::seconds(1));
  reader.join();
  EXPECT_EQ(r.err, runtime::ErrDeadlineExceeded);
}

// A peer that sends a zero-byte message before real data: the empty message
// is consumed instead of blocking the stream behind it.
TEST(UDPSession, EmptyMessageDoesNotStallTheStream) {
  auto s = sockets();
  auto sess = UDPSession::New(9, 0, 0, s.a, s.b->LocalAddr(), nullptr);
  ASSERT_TRUE(sess);
  auto segment = [](uint32_t sn, std::vector<uint8_t> data) {
    std::vector<uint8_t> b(24);
    b[0] = 9;
    b[4] = cmdPush;
    b[6] = 32;
    b[12] = uint8_t(sn);
    b[20] = uint8_t(data.size());
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  auto p = segment(0, {});
  auto q = segment(1, {'h', 'i'});
  p.insert(p.end(), q.begin(), q.end());
  ASSERT_FALSE(s.b->WriteTo(p, s.a->LocalAddr()).err);
  (*sess)->SetReadDeadline(runtime::Now() + std::chrono::seconds(10));
  uint8_t buf[10];
  auto r = (*sess)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "hi");
  (*sess)->Close();
}

// A stranger's segment reaches the session's socket before the peer's: the
// session reads only the peer's.
TEST(UDPSession, DatagramsFromOtherSourcesAreDropped) {
  auto s = sockets();
  auto stranger = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  auto sess = UDPSession::New(9, 0, 0, s.a, s.b->LocalAddr(), nullptr);
  ASSERT_TRUE(sess);
  auto segment = [](char a, char b) {
    std::vector<uint8_t> seg(26);
    seg[0] = 9;
    seg[4] = cmdPush;
    seg[6] = 32;
    seg[20] = 2;
    seg[24] = uint8_t(a);
    seg[25] = uint8_t(b);
    return seg;
  };
  ASSERT_FALSE(stranger->WriteTo(segment('x', 'y'), s.a->LocalAddr()).err);
  ASSERT_FALSE(s.b->WriteTo(segment('o', 'k'), s.a->LocalAddr()).err);
  (*sess)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
  uint8_t buf[10];
  auto r = (*sess)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "ok");
  (*sess)->Close();
  stranger->Close();
}

}  // namespace
}  // namespace zantor::protocol::kcp
