#include "platform/pool/pool.h"
#include "platform/pool/owned.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace zantor::platform::pool {
namespace {

TEST(Allocator, GetChoosesTheClassBySize) {
  struct Case {
    size_t size, cap;
  } cases[] = {
      {1, 64},        {63, 64},       {64, 64},       {65, 128},    {128, 128},
      {129, 256},     {1000, 1024},   {1500, 2048},   {4096, 4096}, {16384, 16384},
      {16385, 32768}, {65535, 65536}, {65536, 65536},
  };
  auto a = NewAllocator();
  for (const auto& c : cases) {
    Slice s = a->Get(c.size);
    EXPECT_EQ(s.len, c.size) << c.size;
    EXPECT_EQ(s.cap, c.cap) << c.size;
    ASSERT_NE(s.ptr, nullptr);
    // Fresh arrays are zero-filled over their whole capacity.
    for (size_t i = 0; i < s.cap; ++i) ASSERT_EQ(s.ptr[i], 0) << c.size;
    EXPECT_FALSE(a->Put(s)) << c.size;
  }
}

TEST(Allocator, GetZeroAndAboveTheClasses) {
  auto a = NewAllocator();
  Slice zero = a->Get(0);
  EXPECT_EQ(zero.ptr, nullptr);
  EXPECT_EQ(zero.len, 0u);
  EXPECT_EQ(zero.cap, 0u);

  Slice big = a->Get(65537);
  EXPECT_EQ(big.len, 65537u);
  EXPECT_EQ(big.cap, 65537u);
  EXPECT_FALSE(a->Put(big));  // freed, not pooled
  Slice huge = a->Get(131072);
  EXPECT_FALSE(a->Put(huge));
  for (int c = 0; c < kClassCount; ++c) EXPECT_EQ(a->IdleCount(c), 0u) << c;
}

TEST(Allocator, PutJudgesByCapacity) {
  auto a = NewAllocator();
  uint8_t stack[64];
  struct Case {
    size_t cap;
    bool fails;
  } cases[] = {{0, false}, {1, false}, {32, false}, {48, true}, {63, true}, {33, true}};
  for (const auto& c : cases) {
    Error err = a->Put({stack, 0, c.cap});
    EXPECT_EQ(err == ErrIncorrectBufferSize, c.fails) << c.cap;
    if (err) {
      EXPECT_EQ(err.Text(), "allocator Put() incorrect buffer size");
    }
  }
  for (int c = 0; c < kClassCount; ++c) EXPECT_EQ(a->IdleCount(c), 0u) << c;
}

TEST(Allocator, ReusesTheSameArrayWithItsBytes) {
  auto a = NewAllocator();
  Slice s = a->Get(200);
  ASSERT_EQ(s.cap, 256u);
  std::memset(s.ptr, 0xAB, s.cap);
  s.len = 10;  // the length may change; the capacity decides the class
  ASSERT_FALSE(a->Put(s));
  EXPECT_EQ(a->IdleCount(2), 1u);

  Slice again = a->Get(200);
  EXPECT_EQ(again.ptr, s.ptr);
  EXPECT_EQ(again.len, 200u);
  EXPECT_EQ(again.cap, 256u);
  EXPECT_EQ(again.ptr[255], 0xAB);  // pooled storage is not cleared
  EXPECT_EQ(a->IdleCount(2), 0u);
  ASSERT_FALSE(a->Put(again));
}

TEST(Allocator, IdleArraysPerClassAreBounded) {
  auto a = NewAllocator();
  for (int cls : {0, 8, 10}) {
    size_t limit = defaultAllocator::SlotCount(cls);
    std::vector<Slice> out;
    for (size_t i = 0; i < limit + 10; ++i) out.push_back(a->Get(kMinClassSize << cls));
    for (auto& s : out) ASSERT_FALSE(a->Put(s));
    EXPECT_EQ(a->IdleCount(cls), limit) << cls;
  }
}

TEST(Allocator, ClassOfMatchesTheTable) {
  EXPECT_EQ(ClassOf(1), 0);
  EXPECT_EQ(ClassOf(64), 0);
  EXPECT_EQ(ClassOf(65), 1);
  for (int c = 0; c < kClassCount; ++c) {
    size_t size = kMinClassSize << c;
    EXPECT_EQ(ClassOf(size), c);
    if (c > 0) {
      EXPECT_EQ(ClassOf(size / 2 + 1), c);
    }
  }
}

// Many threads take, fill and return arrays of every class at once: an array
// handed to two owners at the same time shows up as a changed fill pattern.
// Threads end along the way, so the shared allocator's per-thread caches are
// handed back while others still use the tables.
void hammer(Allocator& a) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        size_t size = size_t{1} << (i % 17);
        Slice s = a.Get(size);
        uint8_t mark = static_cast<uint8_t>(t * 31 + i);
        std::memset(s.ptr, mark, s.len);
        std::this_thread::yield();
        for (size_t k = 0; k < s.len; ++k) {
          if (s.ptr[k] != mark) {
            faults.fetch_add(1);
            break;
          }
        }
        if (a.Put(s)) faults.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
}

TEST(Allocator, ConcurrentUseNeverSharesAnArray) {
  auto a = NewAllocator();
  hammer(*a);
  hammer(Shared());
}

// Arrays taken on one thread and returned on another, as a reader task hands
// its buffers to a writer task.
TEST(Shared, ArraysMoveBetweenThreads) {
  std::vector<Slice> handed(4000);
  std::atomic<size_t> ready{0};
  std::thread producer([&] {
    for (size_t i = 0; i < handed.size(); ++i) {
      handed[i] = Get(1 + i % 3000);
      std::memset(handed[i].ptr, static_cast<int>(i & 0xff), handed[i].len);
      ready.store(i + 1, std::memory_order_release);
    }
  });
  std::thread consumer([&] {
    for (size_t i = 0; i < handed.size(); ++i) {
      while (ready.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      EXPECT_EQ(handed[i].ptr[handed[i].len - 1], static_cast<uint8_t>(i & 0xff));
      EXPECT_FALSE(Put(handed[i]));
    }
  });
  producer.join();
  consumer.join();
}

TEST(Shared, PackageGetAndPutUseOneAllocator) {
  Slice s = Get(1000);
  EXPECT_EQ(s.cap, 1024u);
  EXPECT_FALSE(Put(s));
  EXPECT_EQ(&Shared(), &Shared());
}

// An owner gives its array back once, when the last owner it moved to goes:
// the next Get of that class on this thread hands the same array out again.
// 65536 bytes, the largest class, is pooled as well; a size above the
// classes is plain storage.
TEST(Shared, OwnedGivesItsArrayBackOnce) {
  for (size_t size : {size_t(100), size_t(65536), size_t(65537)}) {
    SCOPED_TRACE(size);
    // Taking a few arrays first empties this thread's cache of the class,
    // so the array given back is the one the next Get finds there.
    std::vector<Slice> held;
    for (int i = 0; i < 4 && size <= kMaxClassSize; ++i) held.push_back(Get(size));
    uint8_t* first = nullptr;
    {
      Owned a(size);
      ASSERT_EQ(a.Len(), size);
      first = a.Span().data();
      Owned b(std::move(a));
      EXPECT_EQ(a.Len(), 0u);
      EXPECT_EQ(b.Span().data(), first);
      Owned c;
      c = std::move(b);
      c.Truncate(10);
      EXPECT_EQ(c.Len(), 10u);
    }
    if (size > kMaxClassSize) continue;
    Slice again = Get(size);
    EXPECT_EQ(again.ptr, first);
    Slice other = Get(size);
    EXPECT_NE(other.ptr, first) << "given back twice";
    ASSERT_FALSE(Put(other));
    ASSERT_FALSE(Put(again));
    for (auto& h : held) ASSERT_FALSE(Put(h));
  }
}

TEST(TextBuffer, PutEmptiesAndKeepsCapacity) {
  auto b = GetBuffer();
  ASSERT_NE(b, nullptr);
  b->WriteString("hello ");
  b->WriteByte('w');
  b->Write(runtime::AsBytes("orld"));
  EXPECT_EQ(b->String(), "hello world");

  uint8_t two[2];
  auto r = b->Read(two);
  EXPECT_EQ(r.n, 2u);
  EXPECT_FALSE(b->UnreadByte());
  EXPECT_TRUE(b->UnreadByte());  // only one step back
  EXPECT_EQ(b->String(), "ello world");

  size_t cap = b->Cap();
  BytesBuffer* raw = b.get();
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  // The pool is shared with the rest of the process, so only check reuse when
  // this buffer came back.
  if (again.get() == raw) {
    EXPECT_EQ(again->Len(), 0u);
    EXPECT_EQ(again->Cap(), cap);
    EXPECT_TRUE(again->UnreadByte());
  }
  EXPECT_EQ(again->Len(), 0u);
  PutBuffer(std::move(again));
}

TEST(TextBuffer, ReadAtTheEndIsEOF) {
  auto b = GetBuffer();
  uint8_t x[4];
  EXPECT_TRUE(runtime::Is(b->Read(x).err, runtime::ErrEOF));
  PutBuffer(std::move(b));
}

}  // namespace
}  // namespace zantor::platform::pool
