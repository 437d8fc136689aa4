#include "platform/quic/stream_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zantor::platform::quic {
namespace {

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + 3);
  return b;
}

TransportErrorCode BufferCodeOf(const runtime::Error& err) {
  auto* d = runtime::As<TransportErrorDetail>(err);
  return d ? d->code : TransportErrorCode::NoError;
}

// Overlapping, duplicated and reordered pieces reassemble to the original,
// and the bytes held never exceed what is distinct.
TEST(RecvBuffer, ReassemblesShuffledOverlappingPieces) {
  const Bytes src = Pattern(5000);
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    struct Piece {
      uint64_t off;
      size_t len;
    };
    std::vector<Piece> pieces;
    for (uint64_t off = 0; off < src.size();) {
      size_t len = 1 + rng() % 300;
      len = std::min<size_t>(len, src.size() - off);
      pieces.push_back({off, len});
      // An overlapping copy now and then.
      if (rng() % 3 == 0 && off > 50) pieces.push_back({off - 50, std::min<size_t>(len + 100, src.size() - off + 50)});
      off += len;
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    RecvBuffer rb(src.size(), TransportErrorCode::FlowControlError);
    Bytes got;
    for (const auto& p : pieces) {
      bool fin = p.off + p.len == src.size();
      ASSERT_FALSE(rb.Push(p.off, ByteView(src).subspan(p.off, p.len), fin));
      uint8_t tmp[97];
      while (size_t n = rb.Read(tmp)) got.insert(got.end(), tmp, tmp + n);
    }
    EXPECT_EQ(got, src);
    EXPECT_TRUE(rb.Finished());
    EXPECT_EQ(rb.Segments(), 0u);
  }
}

// Data that arrives in order joins one segment as large as the window, and
// an application reads it in small pieces (and while more arrives): each
// read costs what it copies out, not the segment's size. The reads below
// copied hundreds of gigabytes when every partial read moved the segment's
// rest, which under the connection's lock stalled downloads for tens of
// seconds.
TEST(RecvBuffer, SmallReadsOfAWindowSizedSegmentCostWhatTheyCopy) {
  constexpr size_t kWindow = 8 << 20;
  constexpr size_t kTotal = 2 * kWindow;
  auto byteAt = [](uint64_t off) { return uint8_t(off * 7 + 3); };
  RecvBuffer rb(kWindow, TransportErrorCode::FlowControlError);
  uint64_t pushed = 0;
  auto push = [&](size_t n) {
    Bytes piece(n);
    for (size_t i = 0; i < n; i++) piece[i] = byteAt(pushed + i);
    ASSERT_FALSE(rb.Push(pushed, piece, pushed + n == kTotal));
    pushed += n;
  };
  while (pushed < kWindow) push(std::min<size_t>(1200, kWindow - pushed));
  ASSERT_EQ(rb.Segments(), 1u);
  uint64_t got = 0;
  bool intact = true;
  uint8_t buf[256];
  while (!rb.Finished()) {
    size_t n = rb.Read(buf);
    ASSERT_GT(n, 0u) << "at " << got;
    for (size_t i = 0; i < n; i++) intact &= buf[i] == byteAt(got + i);
    got += n;
    EXPECT_EQ(rb.ReadOffset(), got);
    EXPECT_EQ(rb.Readable(), pushed - got);
    // The window moves with the reads; the next bytes append to the
    // segment being read.
    rb.SetLimit(got + kWindow);
    if (pushed < kTotal && pushed - got < kWindow / 2) push(std::min<size_t>(kWindow / 4, kTotal - pushed));
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(intact);
  EXPECT_EQ(rb.Segments(), 0u);
}

// The buffers of one connection pass the storage of a piece read to its
// end on to the next piece that starts at a read offset, theirs or
// another's: what was in it never shows, out-of-order pieces and a gap
// that fills later read intact, and the storage kept stays within its
// bound after a piece larger than that was read.
TEST(RecvBuffer, StorageKeptBetweenPiecesOfAConnection) {
  SegmentBudget budget;
  constexpr uint64_t kLimit = 64 << 20;
  RecvBuffer bufs[2] = {RecvBuffer(kLimit, TransportErrorCode::FlowControlError, &budget),
                        RecvBuffer(kLimit, TransportErrorCode::FlowControlError, &budget)};
  uint64_t pushed[2] = {0, 0};
  auto byteAt = [](int which, uint64_t off) { return uint8_t(which == 0 ? off * 7 + 3 : off * 13 + 101); };
  auto piece = [&](int which, uint64_t off, size_t n) {
    Bytes p(n);
    for (size_t i = 0; i < n; i++) p[i] = byteAt(which, off + i);
    return p;
  };
  const size_t runs[] = {10000, 3000, kMaxSpareStorage + 300000, 50000, 1200, 2 * kMaxSpareStorage, 7000};
  for (size_t round = 0; round < std::size(runs); round++) {
    int which = int(round % 2);
    RecvBuffer& rb = bufs[which];
    uint64_t start = pushed[which], end = start + runs[round];
    // The run's tail first (out of order), then the rest in datagram-sized
    // pieces, which fill the gap up to it.
    uint64_t mid = end - std::min<uint64_t>(5000, runs[round] / 3);
    ASSERT_FALSE(rb.Push(mid, piece(which, mid, size_t(end - mid)), false));
    for (uint64_t off = start; off < mid;) {
      size_t n = size_t(std::min<uint64_t>(1200, mid - off));
      ASSERT_FALSE(rb.Push(off, piece(which, off, n), false));
      off += n;
    }
    pushed[which] = end;
    bool intact = true;
    uint8_t buf[65536];
    uint64_t got = start;
    while (size_t n = rb.Read(buf)) {
      for (size_t i = 0; i < n; i++) intact &= buf[i] == byteAt(which, got + i);
      got += n;
    }
    EXPECT_TRUE(intact) << "round " << round;
    EXPECT_EQ(got, end) << "round " << round;
    EXPECT_EQ(rb.Segments(), 0u);
    EXPECT_LE(budget.SpareCapacity(), kMaxSpareStorage);
  }
  EXPECT_EQ(budget.Used(), 0u);
}

TEST(RecvBuffer, EnforcesLimitAndFinalSize) {
  RecvBuffer rb(100, TransportErrorCode::FlowControlError);
  Bytes ten = Pattern(10);
  EXPECT_EQ(BufferCodeOf(rb.Push(95, ten, false)), TransportErrorCode::FlowControlError);
  ASSERT_FALSE(rb.Push(50, ten, true));  // final size 60
  EXPECT_EQ(BufferCodeOf(rb.Push(55, ten, false)), TransportErrorCode::FinalSizeError);
  EXPECT_EQ(BufferCodeOf(rb.Push(40, ten, true)), TransportErrorCode::FinalSizeError);
  EXPECT_FALSE(rb.Push(50, ten, true));  // the same final size again is fine
  EXPECT_EQ(BufferCodeOf(rb.SetFinalSize(70)), TransportErrorCode::FinalSizeError);
  EXPECT_FALSE(rb.SetFinalSize(60));

  RecvBuffer c(64, TransportErrorCode::CryptoBufferExceeded);
  EXPECT_EQ(BufferCodeOf(c.Push(60, ten, false)), TransportErrorCode::CryptoBufferExceeded);
  RecvBuffer d(100, TransportErrorCode::FlowControlError);
  ASSERT_FALSE(d.Push(0, ten, false));
  ASSERT_FALSE(d.Push(20, ten, false));
  EXPECT_EQ(BufferCodeOf(d.Push(0, Bytes(5), true)), TransportErrorCode::FinalSizeError);  // below what arrived
}

// One-byte pieces with gaps cannot pile up past the segment cap.
TEST(RecvBuffer, BoundsFragmentation) {
  RecvBuffer rb(1 << 20, TransportErrorCode::FlowControlError);
  Bytes one = {1};
  runtime::Error err;
  uint64_t off = 1;
  for (size_t i = 0; i <= kMaxRecvSegments && !err; i++, off += 2) err = rb.Push(off, one, false);
  EXPECT_EQ(BufferCodeOf(err), TransportErrorCode::ProtocolViolation);
  EXPECT_LE(rb.Segments(), kMaxRecvSegments + 1);
}

TEST(SendBuffer, ResendsOnlyWhatWasLostAndNotAcked) {
  SendBuffer sb;
  Bytes src = Pattern(3000);
  sb.Write(src);
  sb.Finish();
  std::vector<SendBuffer::Chunk> sent;
  while (auto c = sb.Next(1000, 1 << 20)) sent.push_back(*c);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].fin);
  EXPECT_FALSE(sb.HasPending(1 << 20));

  sb.OnAcked(0, 1000, false);
  EXPECT_EQ(sb.Buffered(), 2000u);
  sb.OnLost(1000, 1000, false);
  sb.OnLost(2000, 1000, true);
  sb.OnAcked(2000, 1000, true);  // a late ACK of the last chunk after all
  auto r = sb.Next(400, 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->offset, 1000u);
  EXPECT_EQ(r->data, Bytes(src.begin() + 1000, src.begin() + 1400));
  auto r2 = sb.Next(1000, 1 << 20);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->offset, 1400u);
  EXPECT_EQ(r2->data.size(), 600u);
  EXPECT_FALSE(sb.Next(1000, 1 << 20));
  sb.OnAcked(1000, 400, false);
  sb.OnAcked(1400, 600, false);
  EXPECT_TRUE(sb.AllAcked());
  EXPECT_EQ(sb.Buffered(), 0u);
}

TEST(SendBuffer, StopsAtTheFlowControlLimit) {
  SendBuffer sb;
  sb.Write(Pattern(500));
  auto c = sb.Next(1000, 200);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data.size(), 200u);
  EXPECT_FALSE(sb.HasPending(200));
  EXPECT_FALSE(sb.Next(1000, 200));
  EXPECT_TRUE(sb.HasPending(300));
  // A bare FIN after all data went out.
  auto rest = sb.Next(1000, 1000);
  ASSERT_TRUE(rest);
  sb.Finish();
  auto fin = sb.Next(1000, 1000);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->fin);
  EXPECT_TRUE(fin->data.empty());
  EXPECT_EQ(fin->offset, 500u);
}

}  // namespace
}  // namespace zantor::platform::quic
