/*
 * Exercises the buffer's window arithmetic, its storage handling and its reads and writes, using
 * small hand-made readers, a writer and a packet connection. The storage tests compare the shared
 * pool's count of idle blocks before and after a release; they look at the difference because the
 * pool serves the whole process. Claims that must stop the process run as death tests.
 */
#include "platform/buf/buf.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace zantor::platform::buf {
namespace {

using runtime::ErrEOF;
using runtime::ErrShortBuffer;

std::string str(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

// cls picks one of the pool's size classes: the tests use 8 for 16384 bytes, 3 for requests of 400
// and 500, and 1 for 100. The cast throws if the shared allocator is of another type.
size_t idle(int cls) {
  return dynamic_cast<pool::defaultAllocator&>(pool::Shared()).IdleCount(cls);
}

// A reader that hands out the given chunks one per call, then an error.
class chunkReader : public runtime::Reader {
 public:
  chunkReader(std::vector<std::string> chunks, Error end = ErrEOF)
      : chunks_(chunks.begin(), chunks.end()), end_(end) {}
  IoResult Read(std::span<uint8_t> p) override {
    // The final error comes alone, after the last chunk, and repeats on each further call.
    if (chunks_.empty()) return {0, end_};
    std::string& c = chunks_.front();
    size_t n = std::min(p.size(), c.size());
    std::copy_n(c.begin(), n, p.begin());
    // What did not fit stays for the next call: "abcdef" read into 4 bytes leaves "ef".
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return {n, {}};
  }

 private:
  std::deque<std::string> chunks_;
  Error end_;
};

class recordWriter : public runtime::Writer {
 public:
  IoResult Write(std::span<const uint8_t> p) override {
    ++calls;
    got += str(p);
    return {p.size(), {}};
  }
  int calls = 0;
  std::string got;
};

TEST(Buffer, NewSizeChoosesStorage) {
  struct Case {
    size_t size;
    bool managed;
    size_t storageCap;
  } cases[] = {{0, false, 0},        {1, true, 64},         {1500, true, 2048},
               {65535, true, 65536}, {65536, false, 65536}, {100000, false, 100000}};
  // 65535 and 65536 sit on either side of the limit for managed storage. Pool blocks are rounded
  // up (1 to 64, 1500 to 2048) while length and capacity stay at the size asked for.
  for (const auto& c : cases) {
    Buffer b = NewSize(c.size);
    EXPECT_EQ(b.Managed(), c.managed) << c.size;
    EXPECT_EQ(b.Cap(), c.size) << c.size;
    EXPECT_EQ(b.Storage().len, c.size) << c.size;
    EXPECT_EQ(b.Storage().cap, c.storageCap) << c.size;
    EXPECT_EQ(b.Len(), 0u);
    EXPECT_EQ(b.FreeLen(), c.size);
    EXPECT_EQ(b.IsFull(), c.size == 0);
  }
}

TEST(Buffer, PacketReleaseReturnsStorageOnce) {
  Buffer b = NewPacket();
  EXPECT_TRUE(b.Managed());
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_EQ(b.Storage().cap, 16384u);
  size_t before = idle(8);
  b.Release();
  EXPECT_EQ(idle(8), before + 1);
  EXPECT_FALSE(b.Managed());
  EXPECT_EQ(b.Cap(), 0u);
  EXPECT_EQ(b.Storage().ptr, nullptr);
  // The record was cleared by the first call, so the count must not rise again; a block returned
  // twice could be handed to two owners.
  b.Release();
  EXPECT_EQ(idle(8), before + 1);
}

TEST(Buffer, ReleaseLeavesUnmanagedAndReferencedRecords) {
  uint8_t raw[300] = {};
  std::vector<Buffer> records;
  records.push_back(As(raw));
  records.push_back(With(raw));
  records.push_back(NewSize(70000));
  // None of the three came from the pool, so Release must leave each as it was.
  for (auto& b : records) {
    size_t cap = b.Cap();
    b.Release();
    EXPECT_EQ(b.Cap(), cap);
    EXPECT_NE(b.Storage().ptr, nullptr);
  }

  Buffer held = NewSize(500);
  // One reference is enough to turn Release into a no-op until DecRef brings the count back to
  // zero.
  held.IncRef();
  size_t before = idle(3);
  held.Release();
  EXPECT_TRUE(held.Managed());
  EXPECT_EQ(idle(3), before);
  held.DecRef();
  std::vector<Buffer> list;
  list.push_back(std::move(held));
  list.push_back(NewSize(400));
  ReleaseMulti(list);
  // Requests of 400 and 500 bytes share a class, so both records show up in this one count.
  EXPECT_EQ(idle(3), before + 2);
  for (auto& b : list) EXPECT_FALSE(b.Managed());
}

TEST(Buffer, WriteFillsFreeRoom) {
  Buffer b = NewSize(8);
  EXPECT_EQ(b.Write({}).n, 0u);
  auto r = b.WriteString("hello");
  EXPECT_EQ(r.n, 5u);
  EXPECT_FALSE(r.err);
  r = b.WriteString("world");  // partial: no error
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.WriteString("x").err, ErrShortBuffer);
  EXPECT_EQ(b.WriteByte('x'), ErrShortBuffer);
  // Zero bytes fit even into a full buffer.
  EXPECT_FALSE(b.WriteZeroN(0));
  EXPECT_EQ(str(b.Bytes()), "hellowor");
  EXPECT_EQ(str(b.To(3)), "hel");

  Buffer z = NewSize(4);
  EXPECT_FALSE(z.WriteByte('a'));
  // Three bytes are free, so four are refused as a whole and the calls below still find all three.
  EXPECT_EQ(z.WriteZeroN(4), ErrShortBuffer);
  EXPECT_FALSE(z.WriteZeroN(2));
  EXPECT_EQ(z.WriteRandom(2), ErrShortBuffer);  // only one byte left
  EXPECT_FALSE(z.WriteRandom(1));
  EXPECT_EQ(z.Len(), 4u);
  EXPECT_EQ(z.Bytes()[1], 0);
  EXPECT_EQ(z.Bytes()[2], 0);
}

TEST(Buffer, HeadroomAndRearRoom) {
  Buffer b = NewSize(32);
  b.Advance(8);  // leave room for a header
  EXPECT_EQ(b.Start(), 8u);
  EXPECT_EQ(b.Len(), 0u);
  b.WriteString("body");
  // Start moves from 8 down to 5, and the header lands directly before the body without a copy of
  // it.
  auto h = b.ExtendHeader(3);
  std::copy_n("hdr", 3, h.begin());
  EXPECT_EQ(str(b.Bytes()), "hdrbody");
  EXPECT_EQ(b.Start(), 5u);

  b.Reserve(16);  // keep a trailer's room back
  EXPECT_EQ(b.Cap(), 16u);
  // The capacity drops from 32 to 16 and the content ends at 12, which leaves 4 of the 10 digits
  // below room to fit.
  EXPECT_EQ(b.FreeLen(), 4u);
  EXPECT_EQ(b.WriteString("0123456789").n, 4u);
  // The capacity is 32 again; without this, the buffer would be full at 16 and Extend would abort.
  b.OverCap(16);
  auto t = b.Extend(2);
  t[0] = '!';
  t[1] = '?';
  EXPECT_EQ(str(b.Bytes()), "hdrbody0123!?");

  b.Truncate(3);
  EXPECT_EQ(str(b.Bytes()), "hdr");
  b.Advance(10);  // past the end: end follows start
  EXPECT_TRUE(b.IsEmpty());
  // Start was 5 and end 8; start moves to 15 and pulls end along, so the length is zero and not
  // negative.
  EXPECT_EQ(b.Start(), 15u);
  b.Reset();
  EXPECT_EQ(b.Start(), 0u);
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Cap(), 32u);
}

TEST(BufferDeathTest, ClaimsBeyondTheStorageStop) {
  // This style runs the test program anew for each child instead of continuing from a bare fork,
  // which is the sounder choice once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Start is 4, end 8 and capacity 16: 4 bytes of headroom, 4 of content, 8 free, 12 from start to
  // capacity and none reserved. Each claim below asks for exactly one byte more than its limit.
  auto fresh = [] {
    Buffer b = NewSize(16);
    b.Advance(4);
    b.WriteString("abcd");
    return b;
  };
  EXPECT_DEATH(fresh().Extend(9), "");
  EXPECT_DEATH(fresh().ExtendHeader(5), "");
  EXPECT_DEATH(fresh().Reserve(9), "");
  EXPECT_DEATH(fresh().OverCap(1), "");
  EXPECT_DEATH(fresh().Advance(13), "");
  EXPECT_DEATH(fresh().Truncate(13), "");
  EXPECT_DEATH(fresh().To(5), "");
}

TEST(Buffer, ReadConsumesContent) {
  Buffer b = NewSize(16);
  b.WriteString("abc");
  uint8_t two[2];
  auto r = b.Read(two);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(str(two), "ab");
  auto c = b.ReadByte();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 'c');
  EXPECT_EQ(b.Read(two).err, ErrEOF);
  EXPECT_EQ(b.ReadByte().error(), ErrEOF);
}

TEST(Buffer, ReadFromReaders) {
  {
    Buffer b = NewSize(4);
    chunkReader r({"abcdef"});
    auto res = b.ReadOnceFrom(r);
    EXPECT_EQ(res.n, 4u);
    // Two bytes are still waiting in the reader, but a full buffer is reported without asking it.
    EXPECT_EQ(b.ReadOnceFrom(r).err, ErrShortBuffer);
  }
  {
    Buffer b = NewSize(10);
    chunkReader r({"ab", "cd", "ef"});
    auto res = b.ReadFullFrom(r, 5);
    EXPECT_EQ(res.n, 5u);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(str(b.Bytes()), "abcde");
    // Five bytes are free, so six are refused before the reader is touched; its "f" is still there
    // for the next call.
    EXPECT_EQ(b.ReadFullFrom(r, 6).err, ErrShortBuffer);
    res = b.ReadFullFrom(r, 3);  // one byte left, then the stream ends
    EXPECT_EQ(res.n, 1u);
    EXPECT_EQ(res.err, runtime::ErrUnexpectedEOF);
    EXPECT_EQ(str(b.Bytes()), "abcdef");
  }
  {
    Buffer b = NewSize(10);
    chunkReader r({"ab", "cd"});
    auto res = b.ReadFrom(r);  // end of stream is success
    EXPECT_EQ(res.n, 4u);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(str(b.Bytes()), "abcd");
  }
  {
    Buffer b = NewSize(3);
    chunkReader r({"ab", "cd"});
    auto res = b.ReadFrom(r);
    // "ab" and then "c" fill the three bytes; the next round finds no room and stops with the
    // count so far.
    EXPECT_EQ(res.n, 3u);
    EXPECT_EQ(res.err, ErrShortBuffer);
  }
  {
    static const Error boom = Error::New("boom");
    Buffer b = NewSize(10);
    chunkReader r({"ab"}, boom);
    auto res = b.ReadFrom(r);
    // Bytes read before a failure stay in the buffer and in the count.
    EXPECT_EQ(res.n, 2u);
    EXPECT_EQ(res.err, boom);
  }
}

TEST(Buffer, WriteToKeepsContent) {
  Buffer b = NewSize(10);
  b.WriteString("xyz");
  recordWriter w;
  auto res = b.WriteTo(w);
  EXPECT_EQ(res.n, 3u);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.got, "xyz");
  EXPECT_EQ(b.Len(), 3u);
}

TEST(Buffer, ReadPacketFromTakesOneDatagram) {
  class onePacket : public platform::net::PacketConn {
   public:
    platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override {
      ++reads;
      std::string d = "datagram";
      size_t n = std::min(p.size(), d.size());
      std::copy_n(d.begin(), n, p.begin());
      return {n, platform::net::Addr{}, {}};
    }
    IoResult WriteTo(std::span<const uint8_t>, const platform::net::Addr&) override { return {}; }
    Error Close() override { return {}; }
    platform::net::Addr LocalAddr() const override { return {}; }
    Error SetReadDeadline(runtime::TimePoint) override { return {}; }
    Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
    int reads = 0;
  } pc;
  Buffer b = NewSize(100);
  // Makes headroom first, to show that the datagram lands behind it.
  b.Advance(10);
  auto res = b.ReadPacketFrom(pc);
  EXPECT_EQ(res.n, 8u);
  EXPECT_EQ(str(b.Bytes()), "datagram");
  Buffer full = NewSize(0);
  EXPECT_EQ(full.ReadPacketFrom(pc).err, ErrShortBuffer);
  // The full buffer was refused before the connection was asked, so no datagram was used up.
  EXPECT_EQ(pc.reads, 1);
}

TEST(Buffer, AsAndWithViewCallerBytes) {
  uint8_t raw[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  Buffer a = As(raw);
  EXPECT_EQ(str(a.Bytes()), "abcdef");
  EXPECT_TRUE(a.IsFull());
  EXPECT_FALSE(a.Managed());
  Buffer w = With(raw);
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_EQ(w.FreeLen(), 6u);
  w.WriteString("XY");
  // The record writes straight into the caller's array, which a views as well.
  EXPECT_EQ(raw[0], 'X');
}

TEST(Buffer, MoveTransfersOwnership) {
  Buffer a = NewSize(100);
  a.WriteString("moved");
  Buffer b = std::move(a);
  // Reading a after the move is well defined here, because the move constructor resets its fields.
  EXPECT_FALSE(a.Managed());
  EXPECT_EQ(a.Cap(), 0u);
  EXPECT_EQ(str(b.Bytes()), "moved");
  EXPECT_TRUE(b.Managed());
  size_t before = idle(1);
  // Ten bytes come from a smaller class, so class 1 changes only by the block given back.
  b = NewSize(10);  // the old storage goes back
  EXPECT_EQ(idle(1), before + 1);
}

}  // namespace
}  // namespace zantor::platform::buf
