#include "transport/kestrav/packet.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/encoding/hex.h"
#include "platform/net/nettest/contract.h"
#include "runtime/signal.h"

namespace zantor::transport::kestrav::kestrav_packet_test {
namespace {

using Bytes = std::vector<uint8_t>;
using W = KestravPacketWire;
namespace net = platform::net;

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + i / 251);
  return b;
}

Bytes encodeAll(W w, uint32_t flowID, const Bytes& p, uint32_t& packetID, size_t limit = kKestravDatagramLimit) {
  std::vector<Bytes> out;
  Error e = encodeKestravDatagrams(w, flowID, limit, packetID, p, [&](Bytes d) {
    out.push_back(std::move(d));
    return Error{};
  });
  EXPECT_FALSE(e) << e.Text();
  // Flattened with a 2-byte length per datagram, so tables compare one value.
  Bytes flat;
  for (auto& d : out) {
    flat.push_back(uint8_t(d.size() >> 8));
    flat.push_back(uint8_t(d.size()));
    flat.insert(flat.end(), d.begin(), d.end());
  }
  return flat;
}

std::vector<Bytes> datagramsOf(W w, uint32_t flowID, const Bytes& p, uint32_t packetID = 1,
                               size_t limit = kKestravDatagramLimit) {
  std::vector<Bytes> out;
  Error e = encodeKestravDatagrams(w, flowID, limit, packetID, p, [&](Bytes d) {
    out.push_back(std::move(d));
    return Error{};
  });
  EXPECT_FALSE(e) << e.Text();
  return out;
}

// ---- wire forms ----

TEST(KestravPacketWire, ExactFormsPerVersion) {
  const Bytes p{0xAA, 0xBB};
  struct Case {
    W w;
    uint32_t flow;
    std::string single, fragmentHead, close;
  };
  // Fragment head: the first fragment's header of a 1,300-byte packet with
  // packet id 7 (index 0 of 2, length 0x0514).
  const Case cases[] = {
      {W::V1, 0x01020304, "0001020304aabb", "01010203040000000700020514", "0201020304"},
      {W::V2, 0x01020304, "01020304aabb", "410203040000000700020514", "81020304"},
      {W::V3, 1, "00000001aabb", "400000010000000700020514", "80000001"},
      // A V2 flow id is 30 bits: the top bits are the kind's alone.
      {W::V2, 0x3FFFFFFF, "3fffffffaabb", "7fffffff0000000700020514", "bfffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.w));
    auto single = datagramsOf(c.w, c.flow, p);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(platform::encoding::HexEncode(single[0]), c.single);
    auto frags = datagramsOf(c.w, c.flow, pattern(1300), 7);
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_EQ(platform::encoding::HexEncode(std::span(frags[0]).first(kestravFragmentHeader(c.w))), c.fragmentHead);
    EXPECT_EQ(platform::encoding::HexEncode(encodeKestravCloseDatagram(c.w, c.flow)), c.close);
  }
}

TEST(KestravPacketWire, SizesAndFragmentCuts) {
  struct Case {
    W w;
    size_t len;
    std::vector<size_t> datagrams;  // sizes
  };
  std::vector<size_t> sixty(60, 13 + 1100);
  sixty.back() = 13 + 635;
  std::vector<size_t> sixtyV2(60, 12 + 1100);
  sixtyV2.back() = 12 + 635;
  const Case cases[] = {
      {W::V1, 1195, {1200}},
      {W::V1, 1196, {13 + 1100, 13 + 96}},
      {W::V2, 1196, {1200}},
      {W::V2, 1197, {12 + 1100, 12 + 97}},
      {W::V3, 1196, {1200}},
      {W::V3, 1197, {12 + 1100, 12 + 97}},
      {W::V1, 0, {5}},
      {W::V2, 0, {4}},
      {W::V1, 65535, sixty},
      {W::V2, 65535, sixtyV2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << int(c.w) << " len " << c.len);
    auto ds = datagramsOf(c.w, 9, pattern(c.len));
    std::vector<size_t> sizes;
    for (auto& d : ds) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.datagrams);
    // And back: the fragments in reverse order give the packet.
    KestravFragmentMap m;
    Bytes got;
    for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
      auto r = decodeKestravDatagram(c.w, 9, m, *it, runtime::Now());
      if (r.kind == KestravDecoded::Packet) got.assign(r.packet().begin(), r.packet().end());
    }
    if (c.len > 0 || c.w != W::V1) EXPECT_TRUE(got == pattern(c.len));
    EXPECT_TRUE(m.empty());
  }
}

TEST(KestravPacketWire, PacketIDsSkipZeroAndAdvanceOnlyForFragments) {
  uint32_t id = 0xFFFFFFFF;
  auto first = datagramsOf(W::V2, 1, pattern(1300), id);
  EXPECT_EQ(platform::encoding::HexEncode(std::span(first[0]).subspan(4, 4)), "ffffffff");
  encodeAll(W::V2, 1, pattern(1300), id);
  EXPECT_EQ(id, 1u);  // 0xFFFFFFFF was used; 0 is skipped
  encodeAll(W::V2, 1, pattern(10), id);
  EXPECT_EQ(id, 1u);  // singles take no id
}

// ---- reassembly ----

// One fragment of the given fields; payload n bytes of value fill.
Bytes fragment(W w, uint32_t flow, uint32_t id, uint8_t index, uint8_t count, uint16_t total, size_t n,
               uint8_t fill = 0x55) {
  Bytes d;
  if (w == W::V1) {
    d = {1, uint8_t(flow >> 24), uint8_t(flow >> 16), uint8_t(flow >> 8), uint8_t(flow)};
  } else {
    uint32_t word = flow | 0x40000000u;
    d = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
  }
  Bytes rest{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id), index, count,
             uint8_t(total >> 8), uint8_t(total)};
  d.insert(d.end(), rest.begin(), rest.end());
  d.insert(d.end(), n, fill);
  return d;
}

// Feeds datagrams in order at time now; returns what came out: "P<len>"
// per packet, "C" per close, and the states left, e.g. "P5|0".
std::string feed(W w, KestravFragmentMap& m, const std::vector<Bytes>& ds, runtime::TimePoint now,
                 uint32_t flow = 7) {
  std::string out;
  for (const auto& d : ds) {
    auto r = decodeKestravDatagram(w, flow, m, d, now);
    if (r.kind == KestravDecoded::Packet) out += "P" + std::to_string(r.packet().size());
    if (r.kind == KestravDecoded::Close) out += "C";
  }
  return out + "|" + std::to_string(m.size());
}

TEST(KestravPacketReassembly, CasesPerVersion) {
  auto t0 = runtime::Now();
  for (W w : {W::V1, W::V2, W::V3}) {
    SCOPED_TRACE(int(w));
    auto f = [w](uint32_t id, uint8_t index, uint8_t count, uint16_t total, size_t n, uint8_t fill = 0x55) {
      return fragment(w, 7, id, index, count, total, n, fill);
    };
    Bytes emptySingle = w == W::V1 ? Bytes{0, 0, 0, 0, 7} : Bytes{0, 0, 0, 7};
    Bytes close = encodeKestravCloseDatagram(w, 7);
    Bytes longClose = close;
    longClose.push_back(0);
    Bytes kind3 = w == W::V1 ? Bytes{3, 0, 0, 0, 7, 1} : Bytes{0xC0, 0, 0, 7, 1};
    Bytes kind4 = Bytes{4, 0, 0, 0, 7, 1};
    Bytes otherFlow = datagramsOf(w, 8, pattern(3))[0];
    struct Case {
      const char* name;
      std::vector<Bytes> in;
      std::string want;  // V1 and V2
      std::string wantV3 = "";  // when V3 differs
    };
    const std::vector<Case> cases = {
        {"in order", {f(1, 0, 2, 5, 3), f(1, 1, 2, 5, 2)}, "P5|0"},
        {"reversed", {f(1, 1, 2, 5, 2), f(1, 0, 2, 5, 3)}, "P5|0"},
        {"exact repeat ignored", {f(1, 0, 2, 5, 3), f(1, 0, 2, 5, 3), f(1, 1, 2, 5, 2)}, "P5|0"},
        {"same index, other bytes", {f(1, 0, 2, 5, 3), f(1, 0, 2, 5, 3, 0x66), f(1, 1, 2, 5, 2)}, "|1"},
        {"same index, other length", {f(1, 0, 2, 5, 3), f(1, 0, 2, 5, 2)}, "|0"},
        {"other count", {f(1, 0, 2, 5, 3), f(1, 1, 3, 5, 2)}, "|0"},
        {"other total", {f(1, 0, 2, 5, 3), f(1, 1, 2, 6, 2)}, "|0"},
        {"bytes short of the total", {f(1, 0, 2, 9, 3), f(1, 1, 2, 9, 2)}, "|0"},
        {"bytes past the total", {f(1, 0, 2, 4, 3), f(1, 1, 2, 4, 2)}, "|0"},
        {"packet id 0", {f(0, 0, 2, 5, 3)}, "|0"},
        {"count 1", {f(1, 0, 1, 5, 5)}, "|0"},
        {"index beyond count", {f(1, 2, 2, 5, 3)}, "|0"},
        {"total 0", {f(1, 0, 2, 0, 3)}, "|0"},
        {"no payload", {f(1, 0, 2, 5, 0)}, "|0"},
        // Counts above what a sender cuts are consistent packets still.
        {"count 200", {f(1, 0, 200, 400, 2)}, "|1"},
        {"empty single", {emptySingle}, w == W::V1 ? "|0" : "P0|0"},
        {"close", {close}, "C|0"},
        {"close of wrong length", {longClose}, "|0"},
        {"kind 3", {kind3}, "|0"},
        {"kind byte 4", {kind4}, "|0"},
        {"other flow", {otherFlow}, "|0"},
        {"short datagram", {Bytes{0, 0, 7}}, "|0"},
        // Version 3 wants at least one byte per fragment.
        {"total below count", {f(1, 0, 3, 2, 1)}, "|1", "|0"},
        {"fragment leaves no byte for the rest", {f(1, 0, 3, 5, 4)}, "|1", "|0"},
        {"stored bytes leave none for the missing", {f(1, 0, 3, 5, 3), f(1, 1, 3, 5, 2)}, "|1", "|0"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      KestravFragmentMap m;
      std::string want = w == W::V3 && !c.wantV3.empty() ? c.wantV3 : c.want;
      EXPECT_EQ(feed(w, m, c.in, t0), want);
    }
  }
}

TEST(KestravPacketReassembly, SixtyFourPacketsAtMostUntilOneExpires) {
  for (W w : {W::V1, W::V2, W::V3}) {
    SCOPED_TRACE(int(w));
    KestravFragmentMap m;
    auto t0 = runtime::Now();
    for (uint32_t id = 1; id <= 64; ++id) feed(w, m, {fragment(w, 7, id, 0, 2, 4, 2)}, t0);
    ASSERT_EQ(m.size(), 64u);
    // A 65th packet is refused whole, while the 64 can still finish.
    EXPECT_EQ(feed(w, m, {fragment(w, 7, 65, 1, 2, 4, 2), fragment(w, 7, 65, 0, 2, 4, 2)}, t0), "|64");
    EXPECT_EQ(feed(w, m, {fragment(w, 7, 64, 1, 2, 4, 2)}, t0 + std::chrono::seconds(9)), "P4|63");
    EXPECT_EQ(feed(w, m, {fragment(w, 7, 66, 0, 2, 4, 2)}, t0 + std::chrono::seconds(9)), "|64");
    // At 10 s the first 63 are due but not past; after that any arriving
    // fragment clears them, and expiry is never renewed by later fragments.
    EXPECT_EQ(feed(w, m, {fragment(w, 7, 65, 0, 2, 4, 2)}, t0 + std::chrono::seconds(10)), "|64");
    EXPECT_EQ(feed(w, m, {fragment(w, 7, 65, 0, 2, 4, 2)},
                   t0 + std::chrono::seconds(10) + std::chrono::milliseconds(1)),
              "|2");
    EXPECT_EQ(feed(w, m, {fragment(w, 7, 65, 1, 2, 4, 2)}, t0 + std::chrono::seconds(11)), "P4|1");
    // A dropped fragment (malformed) clears nothing.
    EXPECT_EQ(feed(w, m, {fragment(w, 7, 0, 0, 2, 4, 2)}, t0 + std::chrono::seconds(30)), "|1");
  }
}

// ---- datagram direction over an in-memory link ----

// One end of an in-memory datagram link; send puts into the other end.
class memLink final : public KestravDatagramLink {
 public:
  memLink() { std::tie(done_, cancel_) = runtime::WithCancel(runtime::Background()); }
  std::weak_ptr<memLink> other;
  std::atomic<size_t> maxPayload{1236};
  std::vector<Bytes> sent;  // a copy of every send, for the tests

  Error Send(std::span<const uint8_t> d) override {
    if (done_.Err()) return runtime::ErrClosed;
    if (d.size() > maxPayload) return Error::New("datagram too large");
    {
      std::lock_guard lk(sentMu_);
      sent.emplace_back(d.begin(), d.end());
    }
    if (auto o = other.lock()) o->deliver(Bytes(d.begin(), d.end()));
    return {};
  }
  void deliver(Bytes d) {
    std::lock_guard lk(mu_);
    inbox_.push_back(std::move(d));
    cv_.notify_all();
  }
  Result<Bytes> Receive(const runtime::Context& ctx) override {
    runtime::CvWaker a(ctx.Done(), mu_, cv_), b(done_.Done(), mu_, cv_);
    std::unique_lock lk(mu_);
    ++receives_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !inbox_.empty() || done_.Err() || ctx.Err(); });
    if (done_.Err()) return runtime::ErrClosed;
    if (!inbox_.empty()) {
      Bytes d = std::move(inbox_.front());
      inbox_.pop_front();
      return d;
    }
    return ctx.Err();
  }
  size_t MaxPayload() const override { return maxPayload; }
  const runtime::Context& Done() const override { return done_; }
  void close() { cancel_(); }
  // True once the n-th Receive since the link's making has begun: a receive
  // with nothing to take is then waiting, as it holds the lock until it waits.
  bool awaitReceives(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return receives_ >= n; });
  }
  size_t receives() {
    std::lock_guard lk(mu_);
    return receives_;
  }
  std::vector<Bytes> sentCopy() {
    std::lock_guard lk(sentMu_);
    return sent;
  }

 private:
  runtime::Context done_;
  runtime::CancelFunc cancel_;
  std::mutex mu_, sentMu_;
  std::condition_variable cv_;
  std::deque<Bytes> inbox_;
  size_t receives_ = 0;
};

std::pair<std::shared_ptr<memLink>, std::shared_ptr<memLink>> memLinkPair() {
  auto a = std::make_shared<memLink>(), b = std::make_shared<memLink>();
  a->other = b;
  b->other = a;
  return {a, b};
}

TEST(KestravDatagramDirection, PacketsOfEverySizeTravelAndShortBuffersTruncate) {
  for (W w : {W::V1, W::V2, W::V3}) {
    SCOPED_TRACE(int(w));
    auto [la, lb] = memLinkPair();
    KestravDatagramDirection a(w, la, 42), b(w, lb, 42);
    b.SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
    Bytes buf(70000);
    for (size_t n : {1, 1195, 1196, 1197, 5000, 65535}) {
      auto p = pattern(n, uint8_t(n));
      auto wr = a.WritePacket(p);
      ASSERT_FALSE(wr.err) << wr.err.Text();
      EXPECT_EQ(wr.n, n);
      auto r = b.ReadPacket(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_EQ(r.n, n);
      EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
    }
    EXPECT_EQ(b.pendingPackets(), 0u);
    // A short buffer keeps the packet's head; the rest is gone.
    ASSERT_FALSE(a.WritePacket(pattern(3000)).err);
    ASSERT_FALSE(a.WritePacket(pattern(2, 9)).err);
    Bytes small(10);
    EXPECT_EQ(b.ReadPacket(small).n, 10u);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), pattern(3000).begin()));
    EXPECT_EQ(b.ReadPacket(small).n, 2u);
    // Too big: refused before anything is sent.
    size_t before = la->sentCopy().size();
    auto big = a.WritePacket(Bytes(65536));
    EXPECT_EQ(big.err.Text(), w == W::V1 ? "Kestrav UDP packet exceeds 65535 bytes"
                                         : "KestravV2 UDP packet exceeds 65535 bytes");
    EXPECT_EQ(la->sentCopy().size(), before);
    // The peer's close ends the reader; foreign datagrams before it do not.
    lb->deliver(datagramsOf(w, 43, pattern(4))[0]);
    a.CloseSignal();
    auto r = b.ReadPacket(buf);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
  }
}

// Under Morph the QUIC packet stays at 1,200 bytes, so the connection takes
// less than a 1,200-byte datagram: the packet goes as fragments instead.
TEST(KestravDatagramDirection, FragmentsWhenTheSingleFormExceedsTheConnectionsLimit) {
  auto [la, lb] = memLinkPair();
  la->maxPayload = 1156;
  KestravDatagramDirection a(W::V2, la, 5), b(W::V2, lb, 5);
  b.SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
  for (size_t n : {1152, 1153, 1196}) {
    SCOPED_TRACE(n);
    la->sent.clear();
    ASSERT_FALSE(a.WritePacket(pattern(n)).err);
    auto sent = la->sentCopy();
    ASSERT_EQ(sent.size(), n <= 1152 ? 1u : 2u);
    Bytes buf(2000);
    auto r = b.ReadPacket(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, n);
  }
}

// Every version wakes a waiting read when its read deadline moves, so a
// deadline set while a read waits is kept (the mend of versions 1 and 2).
TEST(KestravDatagramDirection, MovingTheReadDeadlineWakesAWaitingRead) {
  for (W w : {W::V1, W::V2, W::V3}) {
    SCOPED_TRACE(int(w));
    auto [la, lb] = memLinkPair();
    KestravDatagramDirection a(w, la, 3), b(w, lb, 3);
    runtime::IoResult got;
    std::thread reader([&] {
      Bytes buf(100);
      got = b.ReadPacket(buf);
    });
    EXPECT_TRUE(lb->awaitReceives(1));
    // Moved later first: the read wakes and waits on under the new deadline.
    b.SetReadDeadline(runtime::DeadlineAfter(std::chrono::hours(1)));
    const bool rewaited = lb->awaitReceives(2);
    EXPECT_TRUE(rewaited) << "the moved deadline did not wake the read";
    b.SetReadDeadline(runtime::Now());
    if (!rewaited) lb->close();
    reader.join();
    EXPECT_TRUE(runtime::Is(got.err, runtime::ErrDeadlineExceeded)) << got.err.Text();
    // A write after its deadline sends nothing.
    a.SetWriteDeadline(runtime::Now());
    EXPECT_TRUE(runtime::Is(a.WritePacket(pattern(3)).err, runtime::ErrDeadlineExceeded));
    EXPECT_TRUE(la->sentCopy().empty());
    // A passed deadline fails the next read too, until it moves; then the
    // packets come through under the new one.
    Bytes buf(100);
    EXPECT_TRUE(runtime::Is(b.ReadPacket(buf).err, runtime::ErrDeadlineExceeded));
    b.SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
    a.SetWriteDeadline(runtime::kNoDeadline);
    for (size_t n : {3, 1500}) {
      ASSERT_FALSE(a.WritePacket(pattern(n)).err);
      EXPECT_EQ(b.ReadPacket(buf).n, std::min<size_t>(n, buf.size()));
    }
    // The link's close is the read's end.
    b.SetReadDeadline(runtime::kNoDeadline);
    std::thread closer([l = lb, waiting = lb->receives() + 1] {
      l->awaitReceives(waiting);
      l->close();
    });
    EXPECT_TRUE(runtime::Is(b.ReadPacket(buf).err, runtime::ErrClosed));
    closer.join();
  }
}

// ---- stream direction ----

TEST(KestravStreamPacketDirection, FramesOnAStream) {
  auto pair = net::nettest::TcpPair();
  ASSERT_TRUE(pair);
  KestravStreamPacketDirection a(W::V2, pair->a), b(W::V2, pair->b);
  b.SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
  Bytes buf(70000);
  for (size_t n : {0, 1, 1500, 65535}) {
    auto p = pattern(n);
    ASSERT_EQ(a.WritePacket(p).n, n);
    auto r = b.ReadPacket(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, n);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
  }
  EXPECT_EQ(a.WritePacket(Bytes(65536)).err.Text(), "KestravV2 UDP packet exceeds 65535 bytes");
  KestravStreamPacketDirection v1(W::V1, pair->a);
  EXPECT_EQ(v1.WritePacket(Bytes(65536)).err.Text(), "Kestrav UDP packet exceeds 65535 bytes");
  // Truncation drops the rest of the frame only.
  ASSERT_FALSE(a.WritePacket(pattern(100)).err);
  ASSERT_FALSE(a.WritePacket(pattern(3, 4)).err);
  Bytes small(5);
  EXPECT_EQ(b.ReadPacket(small).n, 5u);
  EXPECT_EQ(b.ReadPacket(buf).n, 3u);
  EXPECT_EQ(buf[0], pattern(3, 4)[0]);
}

TEST(KestravStreamPacketDirection, ADeadlineInsideAFrameKeepsTheFraming) {
  auto pair = net::nettest::TcpPair();
  ASSERT_TRUE(pair);
  KestravStreamPacketDirection b(W::V1, pair->b);
  auto p = pattern(300);
  Bytes frame{1, 44};
  frame.insert(frame.end(), p.begin(), p.end());
  // The length and half the packet, then a deadline, then the rest.
  ASSERT_FALSE(writeKestravFull(*pair->a, std::span(frame).first(150)));
  b.SetReadDeadline(runtime::DeadlineAfter(std::chrono::milliseconds(100)));
  Bytes buf(400);
  EXPECT_TRUE(runtime::Is(b.ReadPacket(buf).err, runtime::ErrDeadlineExceeded));
  ASSERT_FALSE(writeKestravFull(*pair->a, std::span(frame).subspan(150)));
  b.SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
  auto r = b.ReadPacket(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.n, 300u);
  EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
}

TEST(KestravStreamPacketDirection, TheStreamEndingInsideAFrameIsAnUnexpectedEnd) {
  struct Case {
    Bytes bytes;
    bool unexpected;
  };
  const Case cases[] = {{{}, false}, {{0}, true}, {{0, 9, 1, 2}, true}};
  for (const auto& c : cases) {
    auto pair = net::nettest::TcpPair();
    ASSERT_TRUE(pair);
    KestravStreamPacketDirection b(W::V2, pair->b);
    if (!c.bytes.empty()) ASSERT_FALSE(writeKestravFull(*pair->a, c.bytes));
    pair->a->Close();
    b.SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
    Bytes buf(100);
    auto r = b.ReadPacket(buf);
    EXPECT_TRUE(runtime::Is(r.err, c.unexpected ? runtime::ErrUnexpectedEOF : runtime::ErrEOF)) << r.err.Text();
  }
}

// ---- flow packet connection ----

// A lane whose stream stands for the carrier: closing it closes the link.
class linkCloser final : public net::Conn {
 public:
  explicit linkCloser(std::shared_ptr<memLink> l) : l_(std::move(l)) {}
  runtime::IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override {
    l_->close();
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr::Named("kestrav", "local"); }
  net::Addr RemoteAddr() const override { return net::Addr::Named("kestrav", "remote"); }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

 private:
  std::shared_ptr<memLink> l_;
};

KestravLanePtr laneOver(net::ConnPtr stream) {
  auto l = std::make_shared<KestravLane>();
  l->stream = std::move(stream);
  return l;
}

const net::Addr kTarget = net::Addr::Udp(*net::AddrPort::Parse("192.0.2.1:53"));
const net::Addr kClientSide = net::Addr::Udp(*net::AddrPort::Parse("198.51.100.1:4000"));

// Two flow packet connections facing each other: the client's and one
// standing for the server's end of the flow.
net::nettest::PacketPair streamFlowPair(W w) {
  auto pair = net::nettest::TcpPair();
  auto la = laneOver(pair->a), lb = laneOver(pair->b);
  auto da = std::make_shared<KestravStreamPacketDirection>(w, pair->a);
  auto db = std::make_shared<KestravStreamPacketDirection>(w, pair->b);
  auto a = std::make_shared<KestravFlowPacketConn>(da, da, kTarget, pair->a->LocalAddr(), std::vector{la});
  auto b = std::make_shared<KestravFlowPacketConn>(db, db, kClientSide, pair->b->LocalAddr(), std::vector{lb});
  return {a, b, kTarget, nullptr};
}

// Up lane and down lane apart, each over its own link, the way a pair of
// QUIC lanes carries a flow.
net::nettest::PacketPair datagramFlowPair(W w) {
  auto [upA, upB] = memLinkPair();
  auto [downA, downB] = memLinkPair();
  auto mk = [w](std::shared_ptr<memLink> wr, std::shared_ptr<memLink> rd, net::Addr target) {
    auto writer = std::make_shared<KestravDatagramDirection>(w, wr, 11);
    auto reader = std::make_shared<KestravDatagramDirection>(w, rd, 11);
    std::vector lanes{laneOver(std::make_shared<linkCloser>(wr)), laneOver(std::make_shared<linkCloser>(rd))};
    return std::make_shared<KestravFlowPacketConn>(reader, writer, target, kClientSide, lanes);
  };
  return {mk(upA, downA, kTarget), mk(downB, upB, kClientSide), kTarget, nullptr};
}

ZANTOR_PACKET_CONTRACT(KestravStreamFlowV1, [] { return Result<net::nettest::PacketPair>(streamFlowPair(W::V1)); });
ZANTOR_PACKET_CONTRACT(KestravStreamFlowV2, [] { return Result<net::nettest::PacketPair>(streamFlowPair(W::V2)); });
ZANTOR_PACKET_CONTRACT(KestravDatagramFlowV1,
                       [] { return Result<net::nettest::PacketPair>(datagramFlowPair(W::V1)); });
ZANTOR_PACKET_CONTRACT(KestravDatagramFlowV2,
                       [] { return Result<net::nettest::PacketPair>(datagramFlowPair(W::V2)); });
ZANTOR_PACKET_CONTRACT(KestravDatagramFlowV3,
                       [] { return Result<net::nettest::PacketPair>(datagramFlowPair(W::V3)); });

TEST(KestravFlowPacketConn, OneDestinationEitherWayAndCloseSignalsEveryDirection) {
  auto p = datagramFlowPair(W::V2);
  auto other = net::Addr::Udp(*net::AddrPort::Parse("203.0.113.9:9"));
  ASSERT_FALSE(p.conn->WriteTo(pattern(10), other).err);
  p.peer->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
  Bytes buf(100);
  auto r = p.peer->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  ASSERT_FALSE(p.peer->WriteTo(std::span(buf).first(r.n), other).err);
  p.conn->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
  auto back = p.conn->ReadFrom(buf);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.addr, kTarget);
  EXPECT_EQ(p.conn->LocalAddr(), kClientSide);
  // Closing the client's end sends a close on the up lane, which ends the
  // server's reader; both lanes close.
  EXPECT_FALSE(p.conn->Close());
  r = p.peer->ReadFrom(buf);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF) || runtime::Is(r.err, runtime::ErrClosed)) << r.err.Text();
  EXPECT_TRUE(runtime::Is(p.conn->WriteTo(buf, kTarget).err, runtime::ErrClosed));
}

}  // namespace
}  // namespace zantor::transport::kestrav::kestrav_packet_test
