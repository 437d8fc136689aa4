/*
 * Drives KCP control blocks by hand and checks their return codes, queues and emitted packets.
 * Most tests use a Fixture, whose clock moves when the test changes it and whose output is kept as
 * packet copies; small helpers build raw segments and read sequence numbers back. Packets leave on
 * an explicit Flush or from within Input, so the order of sends, flushes and clock steps decides
 * what each expectation sees. The last test instead joins two blocks through queues that drop and
 * delay packets.
 */
#include "protocol/kcp/kcp.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace zantor::protocol::kcp {
namespace {

struct Packet {
  std::vector<uint8_t> bytes;
};

// One control block with a hand-driven clock and its emitted packets.
struct Fixture {
  uint32_t now = 1000;
  std::vector<Packet> out;
  // The callbacks capture this and use out and now, so both are declared first: they exist before
  // kcp is built and outlive it.
  KCP kcp{7, [this](const uint8_t* b, size_t n) { out.push_back({{b, b + n}}); }, [this] { return now; }};
};

// Builds one raw segment: a 24-byte header with little-endian integers, then the payload. For
// example, wnd 300 becomes the bytes 44 and 1. The length field comes from data.size(), so a wrong
// one has to be produced afterwards.
std::vector<uint8_t> seg(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t ts = 0,
                         std::vector<uint8_t> data = {}, uint32_t una = 0, uint16_t wnd = 32,
                         uint8_t frg = 0) {
  std::vector<uint8_t> b(24);
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = uint8_t(v >> (8 * i));
  };
  put(0, conv);
  b[4] = cmd;
  b[5] = frg;
  b[6] = uint8_t(wnd);
  b[7] = uint8_t(wnd >> 8);
  put(8, ts);
  put(12, sn);
  put(16, una);
  put(20, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Drops the last byte but leaves the length field alone, so the header promises one byte more than
// follows. The input must not be empty.
std::vector<uint8_t> truncated(std::vector<uint8_t> a) {
  a.pop_back();
  return a;
}

// Reads the sn of the segment starting at off. The top byte is widened before its shift because
// 128 or more shifted by 24 does not fit a signed int.
uint32_t snOf(const std::vector<uint8_t>& p, size_t off = 0) {
  return p[off + 12] | p[off + 13] << 8 | p[off + 14] << 16 | uint32_t(p[off + 15]) << 24;
}

TEST(KCP, SendLimitsAndFragmentNumbers) {
  Fixture f;
  // Exactly 255 full segments, 255 * 1376 = 350880 bytes. Fragment numbers count down, so the
  // first is 254 and the last is 0.
  std::vector<uint8_t> big(255 * f.kcp.mss_);
  EXPECT_EQ(f.kcp.Send({}), -1);
  ASSERT_EQ(f.kcp.Send(big), 0);
  ASSERT_EQ(f.kcp.snd_queue_.Len(), 255u);
  EXPECT_EQ(f.kcp.snd_queue_.Front().frg, 254);
  EXPECT_EQ(f.kcp.snd_queue_.Back().frg, 0);
  // One more byte would need a 256th fragment. The refusal must leave the queue as it was, with no
  // part of the message added.
  big.push_back(0);
  EXPECT_EQ(f.kcp.Send(big), -2);
  EXPECT_EQ(f.kcp.snd_queue_.Len(), 255u);

  Fixture s;
  s.kcp.SetStreamMode(true);
  std::vector<uint8_t> ten(10, 1);
  s.kcp.Send(ten);
  // In stream mode this joins the segment already queued, since 10 + 10 bytes are well below mss_.
  s.kcp.Send(ten);
  ASSERT_EQ(s.kcp.snd_queue_.Len(), 1u);
  EXPECT_EQ(s.kcp.snd_queue_.Front().data.size(), 20u);
  EXPECT_EQ(s.kcp.snd_queue_.Front().frg, 0);
}

TEST(KCP, ReassemblyAndShortBuffers) {
  Fixture f;
  // A three-segment message with its middle segment missing is not ready.
  f.kcp.Input(cat(seg(7, cmdPush, 0, 0, {1, 2}, 0, 32, 2), seg(7, cmdPush, 2, 0, {5}, 0, 32, 0)), false,
              false);
  EXPECT_EQ(f.kcp.PeekSize(), -1);
  f.kcp.Input(seg(7, cmdPush, 1, 0, {3, 4}, 0, 32, 1), false, false);
  ASSERT_EQ(f.kcp.PeekSize(), 5);
  // One byte too short: Recv must refuse without consuming anything, so that the retry with 5
  // bytes still gets the whole message.
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(f.kcp.Recv(buf), -2);
  buf.resize(5);
  ASSERT_EQ(f.kcp.Recv(buf), 5);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(f.kcp.Recv(buf), -1);
}

TEST(KCP, MalformedInputKeepsEarlierSegments) {
  Fixture f;
  EXPECT_EQ(f.kcp.Input(std::vector<uint8_t>(23), false, false), -1);
  // Each second segment breaks a different rule: a foreign conv, an unknown command, and a payload
  // shorter than its length field. The error code is returned although the first segment has
  // already taken effect.
  struct Case {
    std::vector<uint8_t> second;
    int want;
  } cases[] = {
      {seg(8, cmdPush, 1), -1},
      {seg(7, 99, 1), -3},
      {truncated(seg(7, cmdPush, 1, 0, {1, 2, 3})), -2},
  };
  for (auto& c : cases) {
    Fixture g;
    EXPECT_EQ(g.kcp.Input(cat(seg(7, cmdPush, 0, 0, {9}), c.second), false, true), c.want);
    EXPECT_EQ(g.kcp.PeekSize(), 1);  // the first segment was stored
    EXPECT_EQ(g.kcp.acklist_.size(), 1u);
    EXPECT_TRUE(g.out.empty());  // no flush, even with ackNoDelay
  }
}

TEST(KCP, ReceiveWindowEdges) {
  Fixture f;
  f.kcp.Input(seg(7, cmdPush, 0, 0, {1}), false, false);  // rcv_nxt becomes 1
  // Forgets the acknowledgement owed for segment 0, so the sizes below count later input alone.
  f.kcp.acklist_.clear();
  f.kcp.Input(seg(7, cmdPush, 1 + 32, 0, {1}), false, false);
  EXPECT_TRUE(f.kcp.acklist_.empty());  // at the window end: ignored
  f.kcp.Input(seg(7, cmdPush, 0, 0, {1}), false, false);
  EXPECT_EQ(f.kcp.acklist_.size(), 1u);  // below rcv_nxt: acknowledged again
  // Both copies of 5 owe an acknowledgement, which makes 1 + 2 = 3. Segment 1 is still absent, so
  // 5 stays in rcv_buf_.
  f.kcp.Input(seg(7, cmdPush, 5, 0, {1}), false, false);
  f.kcp.Input(seg(7, cmdPush, 5, 0, {1}), false, false);
  EXPECT_EQ(f.kcp.acklist_.size(), 3u);
  EXPECT_EQ(f.kcp.rcv_buf_.Len(), 1u);  // stored once
}

TEST(KCP, AcknowledgementBatching) {
  Fixture f;
  // The default window of 32 would turn away the higher numbers used here.
  f.kcp.WndSize(128, 128);
  // 60 segments ahead of rcv_nxt: the 58th owed ack triggers a kind-1 flush.
  for (uint32_t sn = 1; sn <= 60; sn++) f.kcp.Input(seg(7, cmdPush, sn, sn, {1}), false, false);
  f.kcp.Flush(1);
  ASSERT_EQ(f.out.size(), 2u);
  // 58 headers of 24 bytes take 1392 of the 1400-byte mtu; a 59th would need 1416. The other two
  // wait for the explicit flush.
  EXPECT_EQ(f.out[0].bytes.size(), 58u * 24);
  EXPECT_EQ(f.out[1].bytes.size(), 2u * 24);

  // In-order data: the una of the template covers all but the last entry.
  Fixture g;
  for (uint32_t sn = 0; sn < 5; sn++) g.kcp.Input(seg(7, cmdPush, sn, sn, {1}), false, false);
  g.kcp.Flush(1);
  ASSERT_EQ(g.out.size(), 1u);
  ASSERT_EQ(g.out[0].bytes.size(), 24u);
  EXPECT_EQ(snOf(g.out[0].bytes), 4u);
}

TEST(KCP, SlowStartAndRetransmissionTimers) {
  for (int nodelay : {0, 1}) {
    Fixture f;
    f.kcp.NoDelay(nodelay, -1, -1, -1);
    f.kcp.Send(std::vector<uint8_t>(10, 1));
    f.kcp.Flush(2);
    EXPECT_TRUE(f.out.empty()) << "cwnd starts at 0";
    f.kcp.Flush(2);
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].bytes.size(), 34u);
    // Lets the initial rx_rto_ of 200 run out. The resend then doubles the segment's rto to 400,
    // or adds only half, giving 300, with nodelay.
    f.now += 200;
    f.kcp.Flush(2);
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_EQ(f.kcp.snd_buf_.Front().rto, nodelay ? 300u : 400u);
  }
}

TEST(KCP, FastRetransmitOncePerTimeout) {
  Fixture f;
  // A resend value of 2 asks for retransmission after two skips, and nc 1 lets the first flush
  // send all three segments. The clock stands still here, so no timer can cause the resend.
  f.kcp.NoDelay(1, 10, 2, 1);
  for (int i = 0; i < 3; i++) f.kcp.Send(std::vector<uint8_t>{uint8_t(i)});
  f.kcp.Flush(2);
  f.out.clear();
  // Acks for 1 and 2 skip segment 0 twice: resent by the flush ending Input.
  f.kcp.Input(cat(seg(7, cmdAck, 1, f.now), seg(7, cmdAck, 2, f.now)), false, false);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(snOf(f.out[0].bytes), 0u);
  f.out.clear();
  f.kcp.Flush(2);
  EXPECT_TRUE(f.out.empty());
}

TEST(KCP, RtoBounds) {
  Fixture f;
  f.kcp.Send(std::vector<uint8_t>{1});
  f.kcp.Flush(2);
  f.kcp.Flush(2);
  // A 70-second round trip would push the timeout past its upper bound, so rx_rto_ must stop at
  // 60000.
  f.now += 70000;
  f.kcp.Input(seg(7, cmdAck, 0, f.now - 70000, {}, 1), false, false);
  EXPECT_EQ(f.kcp.rx_rto_, 60000u);

  Fixture g;
  g.kcp.NoDelay(1, 10, -1, -1);
  // Twenty acknowledgements with a ts 5 ms old pull the estimate down to the nodelay floor of 30,
  // below the initial rx_minrto_ of 100.
  for (int i = 0; i < 20; i++) {
    g.kcp.Send(std::vector<uint8_t>{1});
    g.kcp.Flush(2);
    g.now += 5;
    g.kcp.Input(seg(7, cmdAck, uint32_t(i), g.now - 5, {}, uint32_t(i + 1)), false, false);
  }
  EXPECT_EQ(g.kcp.rx_rto_, 30u);
}

TEST(KCP, ZeroWindowProbeBackoff) {
  Fixture f;
  f.kcp.Input(seg(7, cmdAck, 0, 0, {}, 0, 0), false, false);  // peer announces window 0
  ASSERT_EQ(f.kcp.rmt_wnd_, 0u);
  std::vector<uint32_t> sentAt;
  for (int t = 0; t < 6000; t += 10) {
    f.out.clear();
    f.kcp.Flush(2);
    for (auto& p : f.out) {
      if (p.bytes[4] == cmdWask) sentAt.push_back(f.now);
    }
    f.now += 10;
  }
  ASSERT_GE(sentAt.size(), 4u);
  std::vector<uint32_t> gaps;
  for (size_t i = 1; i < sentAt.size(); i++) gaps.push_back(sentAt[i] - sentAt[i - 1]);
  // The wait starts at 500 ms and grows by half each time: 500, 750, 1125.
  EXPECT_EQ(sentAt[0] - 1000, 500u);
  EXPECT_EQ(gaps[0], 750u);
  EXPECT_EQ(gaps[1], 1130u);  // 1125 rounded up to the next 10 ms flush
  f.kcp.Input(seg(7, cmdAck, 0, 0, {}, 0, 32), false, false);
  f.kcp.Flush(2);
  EXPECT_EQ(f.kcp.probe_wait_, 0u);
}

// Two control blocks over a lossy, reordering in-memory channel.
TEST(KCP, LossyChannelDeliversTenMegabytes) {
  struct InFlight {
    uint32_t due;
    std::vector<uint8_t> bytes;
  };
  uint32_t now = 0;
  // The fixed seed repeats the same losses and delays on each run.
  std::mt19937 rng(29);
  std::deque<InFlight> toB, toA;
  auto link = [&](std::deque<InFlight>& q) {
    // Binds q to the deque itself, since the returned callback outlives this call. Delays range
    // from 10 to 39 ms.
    return [&, &q = q](const uint8_t* b, size_t n) {
      if (rng() % 100 < 5) return;                                 // 5 % loss
      q.push_back({now + 10 + uint32_t(rng() % 30), {b, b + n}});  // jitter reorders
    };
  };
  auto clock = [&] { return now; };
  KCP a(1, link(toB), clock), b(1, link(toA), clock);
  for (KCP* k : {&a, &b}) {
    k->NoDelay(1, 10, 2, 1);
    k->WndSize(256, 256);
  }
  constexpr size_t total = 10 * 1000 * 1000;
  // The product alone repeats every 256 bytes; mixing in i >> 9 stretches the period to 131072, so
  // misplaced data is far likelier to show.
  auto byteAt = [](size_t i) { return uint8_t((i * 131) ^ (i >> 9)); };
  size_t sent = 0, received = 0;
  std::vector<uint8_t> chunk(4000), rbuf(1 << 16);
  auto deliver = [&](std::deque<InFlight>& q, KCP& k) {
    // Scans the whole queue, because jitter leaves due times unsorted. Packets emitted by Input go
    // to the opposite queue, so the iterator stays valid.
    for (auto it = q.begin(); it != q.end();) {
      if (TimeDiff(now, it->due) >= 0) {
        ASSERT_EQ(k.Input(it->bytes, false, false), 0);
        it = q.erase(it);
      } else {
        ++it;
      }
    }
  };
  // The step limit, 2000 simulated seconds, ends a stalled transfer, which then fails the final
  // check.
  for (int step = 0; received < total && step < 200000; step++) {
    // Each 4000-byte chunk takes three segments, so the backlog peaks at 514, about twice the send
    // window.
    while (sent < total && a.WaitSnd() < 512) {
      size_t n = std::min(chunk.size(), total - sent);
      for (size_t i = 0; i < n; i++) chunk[i] = byteAt(sent + i);
      ASSERT_EQ(a.Send({chunk.data(), n}), 0);
      sent += n;
    }
    deliver(toB, b);
    deliver(toA, a);
    a.Flush(2);
    b.Flush(2);
    for (int n; (n = b.Recv(rbuf)) > 0;) {
      for (int i = 0; i < n; i++)
        ASSERT_EQ(rbuf[size_t(i)], byteAt(received + size_t(i))) << received + size_t(i);
      received += size_t(n);
    }
    now += 10;
  }
  EXPECT_EQ(received, total);
}

}  // namespace
}  // namespace zantor::protocol::kcp
