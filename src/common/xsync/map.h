// Map: the engine's concurrent hash map.
//
// Lookups take no lock and never wait, not even during a resize; a write
// locks only the chain of buckets that holds its key. Each bucket is one
// 64-byte cache line: a tag word with one byte per slot, five slot pointers,
// the overflow link and an 8-byte chain lock. A lookup compares the five
// one-byte tags at once (a SWAR byte match) and compares keys only on a tag
// match. The table doubles when an insertion finds its chain full while the
// map holds more than 0.75 of five entries per bucket, and halves when a
// removal empties a bucket while at most 1/128 of the slots are used. Writers
// that meet a resize help move buckets, up to ResizeHelperLimit() of them at
// once; the others sleep until it ends. The entry count lives in 8 to 32
// cache-line-sized stripes, chosen from the table length when a table is
// built.
//
// Every wait in a resize (the resizer waiting for its helpers to leave, a
// writer that meets a resize whose new table is not published yet, the end
// of a resize) sleeps on one condition variable per map rather than spinning
// with yields: a resize of a large table takes long enough that spinning
// writers would steal the processors its helpers need.
//
// Entries never change once published: a new value is a new entry. A resize
// moves entry pointers into a new table that readers cannot see until it is
// complete, and leaves the old table untouched, so a reader that still holds
// the old one sees a complete, consistent map.
//
// Memory: there is no garbage collector, so replaced and removed entries,
// and whole replaced tables with their overflow buckets, are retired to the
// epoch-based reclamation of epoch.h and freed once no thread that was
// pinned when they were unlinked is still pinned. Every operation pins its
// thread for its whole run. A replaced table is freed without its entries
// (they moved to the new table by pointer); entries are retired one by one
// when they are replaced or removed. A value's destructor may therefore run
// a little later, on another thread that collects.
//
// Range pins for its whole walk (it keeps the table it started with), so a
// long-running callback delays reclamation but never blocks anybody.
//
// The map needs no set-up: its first operation of any kind builds the first
// table. It is not copyable or movable; owners embed it.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/maphash/maphash.h"
#include "common/xsync/epoch.h"

namespace zantor::common::xsync {

// The number of processors the process may run on at once: the smaller of
// its CPU affinity set and the logical CPUs.
int parallelism();

// The most writers that may help with one resize: parallelism() - 1, raised
// to 1 and capped at 31 (the helper count has 5 bits). Computed once.
int32_t ResizeHelperLimit();

// The verdict of a compute function.
enum class ComputeOp : uint8_t {
  Keep = 0,    // leave the map unchanged
  Store = 1,   // put the returned value under the key
  Delete = 2,  // remove the key
};

enum class mapResizeHint : uint8_t {
  Grow = 0,
  Shrink = 1,
};

namespace detail {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr int64_t kDefaultMinTableLen = 32;
inline constexpr uint64_t kMetaMask = 0x8080808080ULL;  // the top bit of slots 0..4
inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kResizingBit = 1ULL << 5;
inline constexpr uint64_t kHelperMask = 31;

// The integer key hash: widen, XOR the seed, then two multiply-and-fold
// rounds (128-bit product, low half XOR high half).
inline uint64_t HashUint64(uint64_t seed, uint64_t v) {
  uint64_t x = v ^ seed;
  x = maphash::detail::Mix(x, 0x2d358dccaa6c78a5ULL);
  return maphash::detail::Mix(x, 0x8bb84b93962eacc9ULL);
}

template <class K>
uint64_t HashKey(uint64_t seed, const K& key) {
  if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
    return HashUint64(seed, static_cast<uint64_t>(key));
  } else {
    return maphash::Comparable(seed, key);
  }
}

// Bits 0-6 of the hash with the top bit set: a used slot's tag is never 0.
inline uint8_t TagOf(uint64_t h) {
  return static_cast<uint8_t>((h & 0xff) | 0x80);
}

inline size_t IndexOf(uint64_t h, size_t len) {
  return static_cast<size_t>(h >> 7) & (len - 1);
}

// Sets the top bit of each of the five slot bytes of w that are zero (and
// perhaps of a byte next to a real one; the key comparison sorts those out).
inline uint64_t MarkZeroBytes(uint64_t w) {
  return (w - kByteOnes) & ~w & kMetaMask;
}

inline uint64_t SetByte(uint64_t w, uint8_t b, int idx) {
  int shift = idx * 8;
  return (w & ~(0xffULL << shift)) | (static_cast<uint64_t>(b) << shift);
}

inline int FirstMarkedByte(uint64_t w) {
  return std::countr_zero(w) >> 3;
}

// Stripes for a table of len buckets: len/1024, within 8..32 (a power of two
// for the power-of-two lengths of tables).
inline size_t StripesFor(size_t len) {
  return std::clamp<size_t>(len / 1024, 8, 32);
}

// An insertion into a full chain grows the table above this many entries.
inline int64_t GrowThreshold(size_t len) {
  return static_cast<int64_t>(5.0 * static_cast<double>(len) * 0.75);
}

// A shrink goes ahead only at or below this many entries.
inline int64_t ShrinkThreshold(size_t len) {
  return static_cast<int64_t>((len * kEntriesPerBucket) >> 7);
}

// An 8-byte lock that sleeps in the kernel (futex, ulock) when contended, so
// that a bucket stays one cache line: 0 free, 1 held, 2 held with sleepers.
class alignas(8) ChainLock {
 public:
  void lock() {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};
};
static_assert(sizeof(ChainLock) == 8);

}  // namespace detail

template <class K, class V>
class Map {
 public:
  Map() = default;
  ~Map();
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value stored under key and true, or the empty value and false.
  // Takes no lock.
  std::pair<V, bool> Load(const K& key);
  // Stores value under key, replacing any earlier value.
  void Store(const K& key, V value);
  // The present value and true, changing nothing; otherwise stores value and
  // returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value);
  // Removes key and returns its value and true; the empty value and false
  // when absent.
  std::pair<V, bool> LoadAndDelete(const K& key);
  // Calls f(key, value) until it returns false. Every entry present for the
  // whole call is visited exactly once; entries added or removed meanwhile
  // may or may not be. f runs with no lock held and may use this map.
  template <class F>
  void Range(F&& f);
  // The number of entries; exact while no write runs.
  int64_t Size();

 private:
  friend struct MapTestAccess;

  struct entry {
    K key;
    [[no_unique_address]] V value;
  };

  struct alignas(64) bucketPadded {
    std::atomic<uint64_t> meta{0};
    std::atomic<entry*> entries[detail::kEntriesPerBucket]{};
    std::atomic<bucketPadded*> next{nullptr};
    detail::ChainLock mu;  // only a chain's root lock is used
  };
  static_assert(sizeof(bucketPadded) == 64);

  struct alignas(64) counterStripe {
    std::atomic<int64_t> c{0};
  };
  static_assert(sizeof(counterStripe) == 64);

  struct mapTable {
    mapTable(size_t n, uint64_t s)
        : buckets(new bucketPadded[n]),
          len(n),
          size(new counterStripe[detail::StripesFor(n)]),
          stripes(detail::StripesFor(n)),
          seed(s) {}
    std::unique_ptr<bucketPadded[]> buckets;
    const size_t len;
    std::unique_ptr<counterStripe[]> size;
    const size_t stripes;
    const uint64_t seed;

    void addSize(size_t bucketIdx, int64_t delta) {
      size[bucketIdx & (stripes - 1)].c.fetch_add(delta, std::memory_order_seq_cst);
    }
    int64_t sumSize() const {
      int64_t sum = 0;
      for (size_t i = 0; i < stripes; i++) sum += size[i].c.load(std::memory_order_seq_cst);
      return sum;
    }
  };

  enum class probeKind { none, returnIfPresent, returnIfAbsent };

  mapTable* loadTable();
  void init();
  static entry* findEntry(mapTable* t, uint64_t h, const K& key);
  template <class Fn>
  std::pair<V, bool> doCompute(const K& key, Fn&& fn, probeKind kind);
  void resize(mapTable* t, mapResizeHint hint);
  void helpResize(uint64_t seq);
  void waitForResize();
  void helpersLeft();
  void transfer(mapTable* oldT, mapTable* newT);
  static int64_t transferBucketUnsafe(bucketPadded* root, mapTable* newT);
  static void appendToBucket(uint8_t tag, entry* e, bucketPadded* root);
  bool newerTableExists(mapTable* t) const { return table_.load() != t; }
  // Frees a table's overflow buckets and the table, not its entries.
  static void destroyTable(void* p);

  std::once_flag initOnce_;
  std::atomic<int64_t> totalGrowths_{0};
  std::atomic<int64_t> totalShrinks_{0};
  std::atomic<mapTable*> table_{nullptr};
  std::atomic<mapTable*> nextTable_{nullptr};
  std::atomic<uint64_t> resizeCtl_{0};
  std::mutex resizeMu_;
  std::condition_variable resizeCond_;
  std::atomic<int64_t> resizeIdx_{0};
  int64_t minTableLen_ = 0;
  bool growOnly_ = false;
};

// ---------------------------------------------------------------------------

template <class K, class V>
Map<K, V>::~Map() {
  mapTable* t = table_.load(std::memory_order_acquire);
  if (!t) return;
  for (size_t i = 0; i < t->len; i++) {
    for (bucketPadded* b = &t->buckets[i]; b; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
    }
  }
  destroyTable(t);
}

template <class K, class V>
void Map<K, V>::destroyTable(void* p) {
  auto* t = static_cast<mapTable*>(p);
  for (size_t i = 0; i < t->len; i++) {
    bucketPadded* b = t->buckets[i].next.load(std::memory_order_relaxed);
    while (b) {
      bucketPadded* next = b->next.load(std::memory_order_relaxed);
      delete b;
      b = next;
    }
  }
  delete t;
}

template <class K, class V>
void Map<K, V>::init() {
  if (minTableLen_ == 0) minTableLen_ = detail::kDefaultMinTableLen;
  auto* t = new mapTable(static_cast<size_t>(minTableLen_), maphash::MakeSeed());
  minTableLen_ = static_cast<int64_t>(t->len);
  table_.store(t);
}

template <class K, class V>
typename Map<K, V>::mapTable* Map<K, V>::loadTable() {
  mapTable* t = table_.load();
  if (!t) [[unlikely]] {
    std::call_once(initOnce_, [this] { init(); });
    t = table_.load();
  }
  return t;
}

template <class K, class V>
typename Map<K, V>::entry* Map<K, V>::findEntry(mapTable* t, uint64_t h, const K& key) {
  const uint64_t tagWord = detail::kByteOnes * detail::TagOf(h);
  bucketPadded* b = &t->buckets[detail::IndexOf(h, t->len)];
  do {
    uint64_t marked = detail::MarkZeroBytes(b->meta.load() ^ tagWord);
    while (marked) {
      entry* e = b->entries[detail::FirstMarkedByte(marked)].load();
      if (e && e->key == key) return e;
      marked &= marked - 1;
    }
    b = b->next.load();
  } while (b);
  return nullptr;
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::Load(const K& key) {
  epoch::Guard g;
  mapTable* t = loadTable();
  if (entry* e = findEntry(t, detail::HashKey(t->seed, key), key)) return {e->value, true};
  return {V{}, false};
}

template <class K, class V>
void Map<K, V>::Store(const K& key, V value) {
  epoch::Guard g;
  // Built before the lock is taken; published only once stored.
  std::unique_ptr<entry> ne(new entry{key, std::move(value)});
  for (;;) {
    mapTable* t = loadTable();
    const uint64_t h = detail::HashKey(t->seed, key);
    const size_t idx = detail::IndexOf(h, t->len);
    const uint8_t tag = detail::TagOf(h);
    bucketPadded* root = &t->buckets[idx];
    std::unique_lock<detail::ChainLock> lk(root->mu);
    if (uint64_t c = resizeCtl_.load(); c & detail::kResizingBit) {
      lk.unlock();
      helpResize(c >> 5);
      continue;
    }
    if (newerTableExists(t)) continue;

    const uint64_t tagWord = detail::kByteOnes * tag;
    bucketPadded* emptyBucket = nullptr;
    int emptyIdx = 0;
    bucketPadded* last = root;
    for (bucketPadded* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      const uint64_t meta = b->meta.load(std::memory_order_relaxed);
      for (uint64_t marked = detail::MarkZeroBytes(meta ^ tagWord); marked; marked &= marked - 1) {
        const int i = detail::FirstMarkedByte(marked);
        entry* e = b->entries[i].load(std::memory_order_relaxed);
        if (e && e->key == key) {
          b->entries[i].store(ne.release());
          lk.unlock();
          epoch::Retire(e);
          return;
        }
      }
      if (!emptyBucket) {
        if (uint64_t free = ~meta & detail::kMetaMask) {
          emptyBucket = b;
          emptyIdx = detail::FirstMarkedByte(free);
        }
      }
    }
    if (emptyBucket) {
      emptyBucket->meta.store(
          detail::SetByte(emptyBucket->meta.load(std::memory_order_relaxed), tag, emptyIdx));
      emptyBucket->entries[emptyIdx].store(ne.release());
      lk.unlock();
      t->addSize(idx, 1);
      return;
    }
    if (t->sumSize() > detail::GrowThreshold(t->len)) {
      lk.unlock();
      resize(t, mapResizeHint::Grow);
      continue;
    }
    auto* nb = new bucketPadded;
    nb->meta.store(detail::SetByte(0, tag, 0), std::memory_order_relaxed);
    nb->entries[0].store(ne.release(), std::memory_order_relaxed);
    last->next.store(nb);
    lk.unlock();
    t->addSize(idx, 1);
    return;
  }
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::LoadOrStore(const K& key, V value) {
  epoch::Guard g;
  return doCompute(
      key,
      [&value](const V& old, bool loaded) -> std::pair<V, ComputeOp> {
        if (loaded) return {old, ComputeOp::Keep};
        return {std::move(value), ComputeOp::Store};
      },
      probeKind::returnIfPresent);
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::LoadAndDelete(const K& key) {
  epoch::Guard g;
  return doCompute(
      key,
      [](const V&, bool) -> std::pair<V, ComputeOp> {
        return {V{}, ComputeOp::Delete};
      },
      probeKind::returnIfAbsent);
}

// The shared write path. fn(old value, loaded) -> (new value, op) runs under
// the chain lock, at most once, and must not use this map.
template <class K, class V>
template <class Fn>
std::pair<V, bool> Map<K, V>::doCompute(const K& key, Fn&& fn, probeKind kind) {
  for (;;) {
    mapTable* t = loadTable();
    const uint64_t h = detail::HashKey(t->seed, key);
    if (kind != probeKind::none) {
      entry* e = findEntry(t, h, key);
      if (kind == probeKind::returnIfPresent && e) return {e->value, true};
      if (kind == probeKind::returnIfAbsent && !e) return {V{}, false};
    }
    const size_t idx = detail::IndexOf(h, t->len);
    const uint8_t tag = detail::TagOf(h);
    bucketPadded* root = &t->buckets[idx];
    std::unique_lock<detail::ChainLock> lk(root->mu);
    if (uint64_t c = resizeCtl_.load(); c & detail::kResizingBit) {
      lk.unlock();
      helpResize(c >> 5);
      continue;
    }
    if (newerTableExists(t)) continue;

    const uint64_t tagWord = detail::kByteOnes * tag;
    bucketPadded* emptyBucket = nullptr;
    int emptyIdx = 0;
    bucketPadded* last = root;
    for (bucketPadded* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      const uint64_t meta = b->meta.load(std::memory_order_relaxed);
      for (uint64_t marked = detail::MarkZeroBytes(meta ^ tagWord); marked; marked &= marked - 1) {
        const int i = detail::FirstMarkedByte(marked);
        entry* e = b->entries[i].load(std::memory_order_relaxed);
        if (!e || !(e->key == key)) continue;
        auto [nv, op] = fn(e->value, true);
        switch (op) {
          case ComputeOp::Keep:
            return {e->value, true};
          case ComputeOp::Store: {
            b->entries[i].store(new entry{key, std::move(nv)});
            lk.unlock();
            // e stays valid while this thread is pinned.
            std::pair<V, bool> out{e->value, true};
            epoch::Retire(e);
            return out;
          }
          case ComputeOp::Delete: {
            const uint64_t newMeta = detail::SetByte(meta, 0, i);
            b->meta.store(newMeta);
            b->entries[i].store(nullptr);
            lk.unlock();
            t->addSize(idx, -1);
            std::pair<V, bool> out{e->value, true};
            epoch::Retire(e);
            // The bucket that held it may be an overflow bucket.
            if (newMeta == 0) resize(t, mapResizeHint::Shrink);
            return out;
          }
        }
      }
      if (!emptyBucket) {
        if (uint64_t free = ~meta & detail::kMetaMask) {
          emptyBucket = b;
          emptyIdx = detail::FirstMarkedByte(free);
        }
      }
    }
    if (emptyBucket) {
      auto [nv, op] = fn(V{}, false);
      if (op != ComputeOp::Store) return {V{}, false};
      auto* ne = new entry{key, std::move(nv)};
      emptyBucket->meta.store(
          detail::SetByte(emptyBucket->meta.load(std::memory_order_relaxed), tag, emptyIdx));
      emptyBucket->entries[emptyIdx].store(ne);
      lk.unlock();
      t->addSize(idx, 1);
      return {ne->value, false};
    }
    if (t->sumSize() > detail::GrowThreshold(t->len)) {
      lk.unlock();
      resize(t, mapResizeHint::Grow);
      continue;
    }
    auto [nv, op] = fn(V{}, false);
    if (op != ComputeOp::Store) return {V{}, false};
    auto* ne = new entry{key, std::move(nv)};
    auto* nb = new bucketPadded;
    nb->meta.store(detail::SetByte(0, tag, 0), std::memory_order_relaxed);
    nb->entries[0].store(ne, std::memory_order_relaxed);
    last->next.store(nb);
    lk.unlock();
    t->addSize(idx, 1);
    return {ne->value, false};
  }
}

template <class K, class V>
void Map<K, V>::resize(mapTable* t, mapResizeHint hint) {
  const int64_t len = static_cast<int64_t>(t->len);
  if (hint == mapResizeHint::Shrink &&
      (growOnly_ || len == minTableLen_ || t->sumSize() > detail::ShrinkThreshold(t->len))) {
    return;
  }
  const uint64_t c = resizeCtl_.load();
  if (c & detail::kResizingBit) {
    helpResize(c >> 5);
    return;
  }
  uint64_t expected = c & ~detail::kHelperMask;
  if (!resizeCtl_.compare_exchange_strong(expected, ((c >> 5) + 1) << 5)) {
    helpResize(c >> 5);
    return;
  }
  // This thread is the resizer; s is the even sequence it started from.
  const uint64_t s = c >> 5;
  auto callOff = [&] {
    {
      std::lock_guard lk(resizeMu_);
      resizeCtl_.store((s + 2) << 5);
    }
    resizeCond_.notify_all();
  };
  // The caller saw t before it let go of its chain lock; another resize may
  // have replaced t since. Building from a replaced table would bring back
  // its frozen contents and drop every write made after it, so such a
  // request is called off and the caller retries on the current table.
  if (newerTableExists(t)) {
    callOff();
    return;
  }
  size_t newLen = 0;
  switch (hint) {
    case mapResizeHint::Grow:
      totalGrowths_.fetch_add(1);
      newLen = t->len * 2;
      break;
    case mapResizeHint::Shrink:
      if (!(minTableLen_ < len && t->sumSize() <= detail::ShrinkThreshold(t->len))) {
        callOff();
        return;
      }
      totalShrinks_.fetch_add(1);
      newLen = t->len / 2;
      break;
    default:
      // "unexpected resize hint": a programming error.
      std::abort();
  }
  auto* nt = new mapTable(newLen, t->seed);
  resizeIdx_.store(0);
  {
    std::lock_guard lk(resizeMu_);
    nextTable_.store(nt);
  }
  resizeCond_.notify_all();
  transfer(t, nt);
  {
    // Wait (asleep) for the helpers still moving their chunks.
    std::unique_lock lk(resizeMu_);
    resizeCond_.wait(lk, [&] { return (resizeCtl_.load() & detail::kHelperMask) == 0; });
  }
  table_.store(nt);
  nextTable_.store(nullptr);
  epoch::Retire(t, &destroyTable, 64);
  {
    // A late helper may join (and find nothing left to move) between the
    // wait above and this exchange; wait for it and try again.
    std::unique_lock lk(resizeMu_);
    for (;;) {
      uint64_t running = (s + 1) << 5;
      if (resizeCtl_.compare_exchange_strong(running, (s + 2) << 5)) break;
      resizeCond_.wait(lk, [&] { return (resizeCtl_.load() & detail::kHelperMask) == 0; });
    }
  }
  resizeCond_.notify_all();
}

template <class K, class V>
void Map<K, V>::helpersLeft() {
  { std::lock_guard lk(resizeMu_); }
  resizeCond_.notify_all();
}

template <class K, class V>
void Map<K, V>::helpResize(uint64_t seq) {
  for (;;) {
    mapTable* t = table_.load();
    mapTable* n = nextTable_.load();
    uint64_t c = resizeCtl_.load();
    if ((c >> 5) != seq) return;
    if (!n || n == t) {
      // The new table is not published yet, or the switch is under way:
      // sleep until that changes or the resize ends.
      std::unique_lock lk(resizeMu_);
      resizeCond_.wait(lk, [&] {
        if ((resizeCtl_.load() >> 5) != seq) return true;
        mapTable* nn = nextTable_.load();
        return nn != nullptr && nn != table_.load();
      });
      continue;
    }
    for (;;) {
      c = resizeCtl_.load();
      if ((c >> 5) != seq || static_cast<int64_t>(c & detail::kHelperMask) >= ResizeHelperLimit()) break;
      if (resizeCtl_.compare_exchange_weak(c, c + 1)) {
        transfer(t, n);
        if (((resizeCtl_.fetch_sub(1) - 1) & detail::kHelperMask) == 0) helpersLeft();
        break;
      }
    }
    waitForResize();
    return;
  }
}

template <class K, class V>
void Map<K, V>::waitForResize() {
  std::unique_lock lk(resizeMu_);
  resizeCond_.wait(lk, [&] { return (resizeCtl_.load() & detail::kResizingBit) == 0; });
}

template <class K, class V>
void Map<K, V>::transfer(mapTable* oldT, mapTable* newT) {
  const int64_t oldLen = static_cast<int64_t>(oldT->len);
  const int64_t chunk = std::max<int64_t>(64, (oldLen / 8) / ResizeHelperLimit());
  const int64_t minLen = std::min(oldLen, static_cast<int64_t>(newT->len));
  for (;;) {
    const int64_t end = resizeIdx_.fetch_add(chunk) + chunk;
    const int64_t start = std::max<int64_t>(end - chunk, 0);
    if (start >= minLen) return;
    int64_t moved = 0;
    for (int64_t i = start; i < std::min(end, minLen); i++) {
      for (int64_t j = i; j < oldLen; j += minLen) moved += transferBucketUnsafe(&oldT->buckets[j], newT);
    }
    newT->addSize(static_cast<size_t>(start), moved);
  }
}

template <class K, class V>
int64_t Map<K, V>::transferBucketUnsafe(bucketPadded* root, mapTable* newT) {
  std::lock_guard<detail::ChainLock> lk(root->mu);
  int64_t n = 0;
  for (bucketPadded* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
    for (auto& slot : b->entries) {
      entry* e = slot.load(std::memory_order_relaxed);
      if (!e) continue;
      const uint64_t h = detail::HashKey(newT->seed, e->key);
      appendToBucket(detail::TagOf(h), e, &newT->buckets[detail::IndexOf(h, newT->len)]);
      n++;
    }
  }
  return n;
}

// The new table is not visible to readers yet and no other transfer step
// writes this bucket, so plain (relaxed) writes do.
template <class K, class V>
void Map<K, V>::appendToBucket(uint8_t tag, entry* e, bucketPadded* root) {
  bucketPadded* b = root;
  for (;;) {
    for (int i = 0; i < detail::kEntriesPerBucket; i++) {
      if (!b->entries[i].load(std::memory_order_relaxed)) {
        b->meta.store(detail::SetByte(b->meta.load(std::memory_order_relaxed), tag, i),
                      std::memory_order_relaxed);
        b->entries[i].store(e, std::memory_order_relaxed);
        return;
      }
    }
    bucketPadded* next = b->next.load(std::memory_order_relaxed);
    if (!next) {
      auto* nb = new bucketPadded;
      nb->meta.store(detail::SetByte(0, tag, 0), std::memory_order_relaxed);
      nb->entries[0].store(e, std::memory_order_relaxed);
      b->next.store(nb, std::memory_order_relaxed);
      return;
    }
    b = next;
  }
}

template <class K, class V>
template <class F>
void Map<K, V>::Range(F&& f) {
  epoch::Guard g;
  // One table for the whole walk; a resize that starts meanwhile leaves it
  // complete and unchanged.
  mapTable* t = loadTable();
  std::vector<entry*> copied;
  copied.reserve(16 * detail::kEntriesPerBucket);
  for (size_t i = 0; i < t->len; i++) {
    bucketPadded* root = &t->buckets[i];
    {
      std::lock_guard<detail::ChainLock> lk(root->mu);
      for (bucketPadded* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
        for (auto& slot : b->entries) {
          if (entry* e = slot.load(std::memory_order_relaxed)) copied.push_back(e);
        }
      }
    }
    for (entry* e : copied) {
      if (!f(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
    }
    copied.clear();
  }
}

template <class K, class V>
int64_t Map<K, V>::Size() {
  epoch::Guard g;
  return loadTable()->sumSize();
}

}  // namespace zantor::common::xsync
