/*
 * Pins down the contracts that Session and the schedule controller's callers rely on. The segment
 * tree cases follow one tree from full to empty, checking results and wake-up signals together, so
 * the order of statements matters: each TryTake consumes a signal that a later check would
 * otherwise see. The remaining cases cover fragment sizing, the checks a server makes on incoming
 * segments, and controller states driven by a manual clock.
 */
#include "protocol/mieru/protocol/segment.h"

#include <gtest/gtest.h>

#include "protocol/mieru/common/panic.h"
#include "protocol/mieru/protocol/scheduler.h"
#include "protocol/mieru/protocol/values.h"
#include "protocol/mieru/stderror/stderror.h"

namespace zantor::protocol::mieru::protocol {
namespace {

using namespace std::chrono_literals;

// Builds the least a tree needs: metadata with a protocol and a sequence number, which serves as
// the key. The payload stays empty unless a test fills it.
segmentPtr dataSeg(uint32_t seq, protocolType t = protocolType::dataClientToServer) {
  auto s = std::make_shared<segment>();
  auto d = std::make_unique<dataAckStruct>();
  d->base.protocol = t;
  d->seq = seq;
  s->meta = std::move(d);
  return s;
}

TEST(MieruSegmentTree, CapacityReplacementAndSignals) {
  segmentTree t(2);
  EXPECT_TRUE(t.Insert(dataSeg(5)));
  EXPECT_TRUE(t.NotEmptyEvent().TryTake());
  EXPECT_TRUE(t.Insert(dataSeg(3)));
  // Drains the signal without checking it, so the one taken after the refused insert below can't
  // be left over from this insert.
  t.NotEmptyEvent().TryTake();

  // A same-numbered segment replaces the old one silently.
  ASSERT_FALSE(t.Insert(dataSeg(9)));  // full: refused...
  EXPECT_TRUE(t.NotEmptyEvent().TryTake());  // ...and still signalled
  EXPECT_EQ(t.Len(), 2u);
  EXPECT_FALSE(t.Insert(dataSeg(3)));  // a full tree refuses even a replacement

  segmentTree r(4);
  auto a = dataSeg(1);
  auto b = dataSeg(1);
  b->payload = {7};
  r.Insert(a);
  // With the signal for a taken, one seen after inserting b could come only from the replacement.
  // Comparing pointers at DeleteMin then proves that b, not a, was kept.
  r.NotEmptyEvent().TryTake();
  EXPECT_TRUE(r.Insert(b));
  EXPECT_FALSE(r.NotEmptyEvent().TryTake());
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(r.DeleteMin(), b);
  EXPECT_TRUE(r.EmptyEvent().TryTake());

  EXPECT_EQ(*t.MinSeq(), 3u);
  // A predicate that declines the minimum removes nothing and yields null, the same result as
  // DeleteMin on an empty tree.
  EXPECT_EQ(t.DeleteMinIf([](const segment&) { return false; }), nullptr);
  EXPECT_TRUE(t.NotEmptyEvent().TryTake());
  EXPECT_EQ(t.Len(), 2u);
  EXPECT_EQ(*t.DeleteMin()->Seq(), 3u);
  EXPECT_EQ(*t.DeleteMinIf([](const segment& s) { return *s.Seq() == 5; })->Seq(), 5u);
  EXPECT_TRUE(t.EmptyEvent().TryTake());
  auto empty = t.MinSeq();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(runtime::Is(empty.error(), stderror::Empty));
  EXPECT_EQ(t.DeleteMin(), nullptr);
  EXPECT_EQ(t.Remaining(), 2u);

  // Acks (8, 9) never enter a tree.
  EXPECT_THROW(t.Insert(dataSeg(1, protocolType::ackClientToServer)), common::ProgrammingError);
  EXPECT_THROW(t.Insert(nullptr), common::ProgrammingError);
}

// As a signed number 0xfffffff0 would be -16 and come first; unsigned, it sorts after 1 and 2. The
// callback returns false once two values are collected, which ends the walk before the third.
TEST(MieruSegmentTree, OrderedByUnsignedSeq) {
  segmentTree t(8);
  for (uint32_t s : {0xfffffff0u, 2u, 1u}) t.Insert(dataSeg(s));
  std::vector<uint32_t> seen;
  t.Ascend([&](segment& s) {
    seen.push_back(*s.Seq());
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
}

// Over UDP, MTU 1400 gives 1312, which is 88 less, and mode 1 halves that to 656. MTU 80 is below
// 88, yet the result is a successful 0 and not an error, so a caller must test for it, as
// Session::writeChunk does.
TEST(MieruSegment, MaxFragmentSize) {
  struct Case {
    int mtu;
    TransportProtocol t;
    int mode;
    int want;
    const char* err;
  } cases[] = {
      {1400, TransportProtocol::UDPTransport, 0, 1312, ""},
      {1400, TransportProtocol::TCPTransport, 0, 32768, ""},
      {1400, TransportProtocol::UDPTransport, 1, 656, ""},
      {1400, TransportProtocol::TCPTransport, 1, 32764, ""},
      {1400, TransportProtocol::TCPTransport, 4, 32768, ""},
      {90, TransportProtocol::UDPTransport, 1, 0, "MTU 90 has no capacity for a low entropy payload chunk"},
      {80, TransportProtocol::UDPTransport, 0, 0, ""},
      {1400, TransportProtocol::TCPTransport, 5, 0, "invalid low entropy mode 5"},
  };
  for (const auto& c : cases) {
    auto got = maxFragmentSize(c.mtu, c.t, c.mode);
    // For rows that expect an error, want is not checked.
    if (*c.err) {
      ASSERT_FALSE(got) << c.mtu;
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got) << c.mtu << " " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.mtu << " " << c.mode;
    }
  }
}

TEST(MieruSegment, ServerChecks) {
  auto open = std::make_shared<segment>();
  auto m = std::make_unique<sessionStruct>();
  m->base.protocol = protocolType::openSessionRequest;
  m->sessionID = 0;
  open->meta = std::move(m);
  EXPECT_EQ(validateNewServerSessionSegment(open.get()).Text(), "reserved session ID 0 is used");
  toSessionStruct(open->meta.get())->sessionID = 9;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the segment was
  // accepted.
  EXPECT_FALSE(validateNewServerSessionSegment(open.get()));
  EXPECT_EQ(validateNewServerSessionSegment(dataSeg(1).get()).Text(),
            "protocol dataClientToServer can't create a server session");
  EXPECT_EQ(validateNewServerSessionSegment(nullptr).Text(), "new server session segment is nil");

  auto closeResp = std::make_shared<segment>();
  auto cr = std::make_unique<sessionStruct>();
  cr->base.protocol = protocolType::closeSessionResponse;
  closeResp->meta = std::move(cr);
  EXPECT_FALSE(validateServerSegmentDirection(closeResp.get()));
  EXPECT_EQ(validateServerSegmentDirection(dataSeg(1, protocolType::dataServerToClient).get()).Text(),
            "protocol dataServerToClient has the wrong direction for a server");
}

TEST(MieruScheduler, States) {
  runtime::ManualClock clock;
  ScheduleController fresh;
  EXPECT_TRUE(fresh.IncPending());
  EXPECT_EQ(fresh.Pending(), 1);
  EXPECT_FALSE(fresh.IsDisabled());
  EXPECT_FALSE(fresh.Idle());
  EXPECT_FALSE(fresh.TryDisableIdle());  // a dial is pending

  ScheduleController never;
  EXPECT_TRUE(never.TryDisableIdle());
  // Moves time past the instant of disabling, so that the check does not depend on how equal times
  // compare.
  clock.Advance(1ms);
  EXPECT_TRUE(never.IsDisabled());
  EXPECT_FALSE(never.IncPending());

  ScheduleController c;
  // A negative remaining time is ignored: the disable time keeps its default value. Zero, by
  // contrast, disables from the current instant.
  c.SetRemainingTime(-1s);
  EXPECT_EQ(c.DisableTime(), runtime::TimePoint{});
  c.SetRemainingTime(0s);
  clock.Advance(1ms);
  EXPECT_TRUE(c.IsDisabled());
  c.SetRemainingTime(60s);  // never reopens
  EXPECT_TRUE(c.IsDisabled());
  // Disabled is not yet idle: idleness also needs idleUnderlayTimeout to pass, hence the larger
  // advance next.
  EXPECT_FALSE(c.Idle());
  clock.Advance(idleUnderlayTimeout() + 1s);
  EXPECT_TRUE(c.Idle());

  ScheduleController open;
  clock.Advance(1000s);
  EXPECT_FALSE(open.Idle());  // an open controller is never idle
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
