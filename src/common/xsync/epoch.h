// Epoch-based reclamation for the lock-free readers of the concurrent map.
//
// Readers of the map take no lock, so an entry, overflow bucket or table
// that a writer unlinks may still be in a reader's hands. Such an object is
// "retired" instead of deleted, and freed only once no thread can still hold
// it. The scheme is the classic three-epoch one:
//
//  - A global epoch number only grows.
//  - A thread "pins" itself (Guard) before it loads any shared pointer: it
//    announces the global epoch it read in its own record, with a
//    sequentially consistent exchange, and clears the record when done.
//    Guards nest; only the outermost one announces.
//  - A retired object is tagged with the global epoch read after it was
//    unlinked.
//  - The global epoch moves from g to g+1 only when every pinned thread has
//    announced g.
//  - An object tagged e is freed once the global epoch is at least e+2.
//
// The announcements, the checks, the tag reads and the map's own stores and
// lock-free loads of shared pointers are all sequentially consistent
// operations (no bare fences), so they fall into one total order and the
// argument below can reason about "before" and "after" plainly; the acquire
// and release pairs among them also give ThreadSanitizer the happens-before
// edges from a reader's last use of an object to its deletion.
//
// Why this is safe: let R be a thread pinned at point P, and g_P the global
// epoch at P. Any advance that begins its check after P sees R's
// announcement a <= g_P, so at most one advance (one that had begun before P,
// or one from a == g_P) completes while R stays pinned: the epoch stays
// <= g_P + 1. An object R can still reach was unlinked after P, so its tag e
// is >= g_P, and freeing it needs the epoch at e+2 >= g_P+2: not before R
// unpins. Freeing never waits for anyone, and no thread ever blocks on an
// epoch; a long pin only delays frees.
//
// Each thread keeps its retired objects in a private list, sealed into tagged
// bags of about 64; a thread collects its own expired bags when it seals one
// and now and then when it unpins. A thread that ends hands its bags to a
// shared orphan list that the others collect.
//
// Deleters run on whichever thread collects, with no lock of the map held,
// outside any pin of that thread's own map operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zantor::common::xsync::epoch {

namespace detail {

// The part of a thread's record that the pin fast path touches; it has a
// cache line of its own so that pinning never disturbs another thread.
struct alignas(64) PinState {
  // 0 when not pinned, else (epoch << 1) | 1.
  std::atomic<uint64_t> state{0};
  uint32_t nesting = 0;
  // True when this thread holds retired objects not yet freed.
  bool hasGarbage = false;
  uint32_t unpinsSinceCollect = 0;
};

struct alignas(64) GlobalEpoch {
  std::atomic<uint64_t> value{1};
};

inline GlobalEpoch globalEpoch;
constinit inline thread_local PinState* tlsPin = nullptr;

PinState* AcquireRecord();
void UnpinSlow(PinState* p);

inline PinState* Pin() {
  PinState* p = tlsPin;
  if (!p) [[unlikely]]
    p = AcquireRecord();
  if (p->nesting++ == 0) {
    uint64_t g = globalEpoch.value.load(std::memory_order_relaxed);
    // The exchange is a full barrier: the announcement is visible before any
    // pointer this thread loads next.
    p->state.exchange((g << 1) | 1, std::memory_order_seq_cst);
  }
  return p;
}

inline void Unpin(PinState* p) {
  if (--p->nesting == 0) {
    p->state.store(0, std::memory_order_release);
    if (p->hasGarbage) [[unlikely]]
      UnpinSlow(p);
  }
}

}  // namespace detail

// Guard pins the calling thread for its lifetime: nothing retired after the
// guard began is freed before it ends.
class Guard {
 public:
  Guard() : p_(detail::Pin()) {}
  ~Guard() { detail::Unpin(p_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  detail::PinState* p_;
};

// Retire hands over an object that is no longer reachable from shared
// memory; del(p) runs once no pinned thread can still hold it. weight counts
// how much memory it stands for (1 for a small object), so that large
// objects are sealed and collected sooner.
void Retire(void* p, void (*del)(void*), size_t weight = 1);

template <class T>
void Retire(T* p, size_t weight = 1) {
  Retire(
      p, [](void* q) { delete static_cast<T*>(q); }, weight);
}

// Flush seals the calling thread's retired objects, tries to advance the
// epoch and frees whatever has expired (also among the orphans of ended
// threads). It returns the number of objects freed. Maps never need it; it
// is for tests and for code that wants memory back at a quiet point.
size_t Flush();

}  // namespace zantor::common::xsync::epoch
