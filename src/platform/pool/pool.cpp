#include "platform/pool/pool.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

namespace zantor::platform::pool {

const Error ErrIncorrectBufferSize = Error::New("allocator Put() incorrect buffer size");

namespace {

// Each thread scans the slot tables from its own starting point, eight slots
// (one cache line of pointers) apart from the next thread's.
size_t threadHint() {
  static std::atomic<size_t> next{0};
  thread_local size_t hint = next.fetch_add(1, std::memory_order_relaxed) * 8;
  return hint;
}

defaultAllocator* sharedAllocator = nullptr;

}  // namespace

// The shared allocator keeps a few arrays per class in front of its slot
// tables for each thread, so the common take-and-return on one thread costs
// no atomic operation. A thread that ends hands its arrays to the tables.
struct threadCache {
  static constexpr int kDepth = 4;
  std::array<std::array<uint8_t*, kDepth>, kClassCount> items{};
  std::array<int, kClassCount> count{};

  // Large classes keep fewer idle arrays per thread.
  static int depth(int cls) { return cls >= 8 ? 2 : kDepth; }

  ~threadCache() {
    for (int cls = 0; cls < kClassCount; ++cls) {
      while (count[cls] > 0) sharedAllocator->give(cls, items[cls][--count[cls]]);
    }
  }
};

namespace {

threadCache& localCache() {
  thread_local threadCache cache;
  return cache;
}

}  // namespace

int ClassOf(size_t size) {
  if (size <= kMinClassSize) return 0;
  // ceil(log2(size)) - 6, with one count-leading-zeros.
  return static_cast<int>(std::bit_width(size - 1)) - 6;
}

size_t defaultAllocator::SlotCount(int cls) {
  // About 2 MiB of idle arrays per class at most, between 32 and 128 arrays
  // (always a power of two, so a scan wraps with a mask).
  size_t classSize = kMinClassSize << cls;
  return std::clamp<size_t>((2u << 20) / classSize, 32, kMaxSlots);
}

defaultAllocator::defaultAllocator() {
  for (int i = 0; i < kClassCount; ++i) buffers[i].count = SlotCount(i);
}

defaultAllocator::~defaultAllocator() {
  for (auto& pool : buffers) {
    for (auto& slot : pool.slots) delete[] slot.exchange(nullptr, std::memory_order_acquire);
  }
}

uint8_t* defaultAllocator::take(int cls) {
  Pool& pool = buffers[cls];
  size_t mask = pool.count - 1;
  size_t start = threadHint();
  for (size_t i = 0; i <= mask; ++i) {
    auto& slot = pool.slots[(start + i) & mask];
    // Look before taking, so scanning empty slots does not bounce cache lines.
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (uint8_t* p = slot.exchange(nullptr, std::memory_order_acquire)) return p;
  }
  return nullptr;
}

void defaultAllocator::give(int cls, uint8_t* p) {
  Pool& pool = buffers[cls];
  size_t mask = pool.count - 1;
  size_t start = threadHint();
  for (size_t i = 0; i <= mask; ++i) {
    auto& slot = pool.slots[(start + i) & mask];
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    uint8_t* expected = nullptr;
    if (slot.compare_exchange_strong(expected, p, std::memory_order_release, std::memory_order_relaxed))
      return;
  }
  // The class holds as many idle arrays as it may: let this one go.
  delete[] p;
}

Slice defaultAllocator::Get(size_t size) {
  if (size == 0) return {};
  if (size > kMaxClassSize) return {new uint8_t[size](), size, size};
  int cls = ClassOf(size);
  size_t classSize = kMinClassSize << cls;
  if (cached_) {
    threadCache& c = localCache();
    if (c.count[cls] > 0) return {c.items[cls][--c.count[cls]], size, classSize};
  }
  if (uint8_t* p = take(cls)) return {p, size, classSize};
  return {new uint8_t[classSize](), size, classSize};
}

Error defaultAllocator::Put(Slice s) {
  size_t cap = s.cap;
  if (cap == 0) return {};
  if (cap > kMaxClassSize) {
    // Storage above the classes was made fresh by Get; it is simply dropped.
    delete[] s.ptr;
    return {};
  }
  if (!std::has_single_bit(cap)) return ErrIncorrectBufferSize;
  if (cap < kMinClassSize) return {};
  int cls = std::countr_zero(cap) - 6;
  if (cached_) {
    threadCache& c = localCache();
    if (c.count[cls] < threadCache::depth(cls)) {
      c.items[cls][c.count[cls]++] = s.ptr;
      return {};
    }
  }
  give(cls, s.ptr);
  return {};
}

size_t defaultAllocator::IdleCount(int cls) const {
  size_t idle = cached_ ? static_cast<size_t>(localCache().count[cls]) : 0;
  for (const auto& slot : buffers[cls].slots) idle += slot.load(std::memory_order_relaxed) != nullptr;
  return idle;
}

std::unique_ptr<defaultAllocator> NewAllocator() {
  return std::make_unique<defaultAllocator>();
}

Allocator& Shared() {
  static defaultAllocator* shared = [] {
    defaultAllocator* a = NewAllocator().release();
    a->cached_ = true;
    sharedAllocator = a;
    return a;
  }();
  return *shared;
}

Slice Get(size_t size) {
  return Shared().Get(size);
}

Error Put(Slice s) {
  return Shared().Put(s);
}

runtime::IoResult BytesBuffer::Read(std::span<uint8_t> p) {
  if (Len() == 0) {
    Reset();
    if (p.empty()) return {};
    return {0, runtime::ErrEOF};
  }
  size_t n = std::min(p.size(), Len());
  std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  lastRead_ = n > 0;
  return {n, {}};
}

Error BytesBuffer::UnreadByte() {
  static const Error errUnread = Error::New("UnreadByte: previous operation was not a successful read");
  if (!lastRead_) return errUnread;
  lastRead_ = false;
  --off_;
  return {};
}

namespace {

// The text-buffer pool: a bounded stack of idle buffers under a mutex. Its
// storage is reserved up front, so taking and returning never allocates;
// buffers that grew large are dropped rather than kept idle.
class textBufferPool {
 public:
  static constexpr size_t kMaxIdle = 64;
  static constexpr size_t kMaxKeptCap = 64 * 1024;

  textBufferPool() { idle_.reserve(kMaxIdle); }

  std::unique_ptr<BytesBuffer> Take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto b = std::move(idle_.back());
        idle_.pop_back();
        return b;
      }
    }
    return std::make_unique<BytesBuffer>();
  }

  void Give(std::unique_ptr<BytesBuffer> b) {
    if (!b || b->Cap() > kMaxKeptCap) return;
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<BytesBuffer>> idle_;
};

textBufferPool& textPool() {
  static auto* pool = new textBufferPool();
  return *pool;
}

}  // namespace

std::unique_ptr<BytesBuffer> GetBuffer() {
  return textPool().Take();
}

void PutBuffer(std::unique_ptr<BytesBuffer> b) {
  if (!b) return;
  b->Reset();
  textPool().Give(std::move(b));
}

}  // namespace zantor::platform::pool
