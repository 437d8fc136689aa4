#include "common/xsync/epoch.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zantor::common::xsync::epoch {
namespace detail {
namespace {

struct Deferred {
  void* p;
  void (*del)(void*);
};

struct Bag {
  uint64_t epoch;
  std::vector<Deferred> items;
};

// A bag is sealed once its retired objects weigh this much.
constexpr size_t kBagWeight = 64;
// A thread that holds garbage tries to collect it every this many unpins, so
// that its memory comes back even when it stops retiring.
constexpr uint32_t kUnpinsPerCollect = 64;

}  // namespace

// A thread's record: the pin state first (its own cache line), then what only
// the owning thread touches, apart from `owned` and `next`.
struct Record : PinState {
  std::atomic<bool> owned{true};
  Record* next = nullptr;  // fixed once the record is in the list
  std::vector<Deferred> pending;
  size_t pendingWeight = 0;
  std::deque<Bag> sealed;  // in epoch order
  bool collecting = false;
};

namespace {

struct Domain {
  // Records are never freed; a record whose thread ended is reused.
  std::atomic<Record*> head{nullptr};
  std::mutex orphanMu;
  std::vector<Bag> orphans;
  std::atomic<bool> hasOrphans{false};
};

// Never destroyed: threads may still retire and collect while the process
// exits.
Domain& domain() {
  static Domain* d = new Domain;
  return *d;
}

void releaseRecord(Record* r);

struct Releaser {
  Record* rec = nullptr;
  ~Releaser();
};

thread_local Releaser releaser;
thread_local bool exiting = false;

Releaser::~Releaser() {
  exiting = true;
  if (rec) releaseRecord(rec);
}

void seal(Record* r) {
  if (r->pending.empty()) return;
  // The tag must be read after the objects were unlinked: the unlinking
  // stores and this read-modify-write are all sequentially consistent.
  uint64_t e = globalEpoch.value.fetch_add(0, std::memory_order_seq_cst);
  r->sealed.push_back(Bag{e, std::move(r->pending)});
  r->pending = {};
  r->pending.reserve(kBagWeight);
  r->pendingWeight = 0;
}

void tryAdvance() {
  // Sequentially consistent throughout, like the pins' exchanges, so that a
  // pin this check misses is ordered after it (and after the unlinking the
  // pinned thread could otherwise have missed).
  uint64_t g = globalEpoch.value.load(std::memory_order_seq_cst);
  for (Record* it = domain().head.load(std::memory_order_acquire); it; it = it->next) {
    uint64_t s = it->state.load(std::memory_order_seq_cst);
    if ((s & 1) && (s >> 1) != g) return;
  }
  // Several threads may try at once; only one moves the epoch on by one.
  globalEpoch.value.compare_exchange_strong(g, g + 1, std::memory_order_acq_rel, std::memory_order_acquire);
}

size_t runDeleters(std::vector<Deferred>& items) {
  for (const Deferred& d : items) d.del(d.p);
  return items.size();
}

size_t collect(Record* r) {
  r->collecting = true;
  uint64_t g = globalEpoch.value.load(std::memory_order_acquire);
  std::vector<Deferred> expired;
  while (!r->sealed.empty() && g >= r->sealed.front().epoch + 2) {
    auto& items = r->sealed.front().items;
    expired.insert(expired.end(), items.begin(), items.end());
    r->sealed.pop_front();
  }
  Domain& d = domain();
  if (d.hasOrphans.load(std::memory_order_acquire)) {
    std::unique_lock lk(d.orphanMu, std::try_to_lock);
    if (lk.owns_lock()) {
      auto keep = d.orphans.begin();
      for (auto it = d.orphans.begin(); it != d.orphans.end(); ++it) {
        if (g >= it->epoch + 2) {
          expired.insert(expired.end(), it->items.begin(), it->items.end());
        } else {
          if (keep != it) *keep = std::move(*it);
          ++keep;
        }
      }
      d.orphans.erase(keep, d.orphans.end());
      d.hasOrphans.store(!d.orphans.empty(), std::memory_order_release);
    }
  }
  // Deleters may use maps again (pin, retire): they only add to `pending`.
  size_t n = runDeleters(expired);
  r->collecting = false;
  r->hasGarbage = !r->pending.empty() || !r->sealed.empty();
  return n;
}

void releaseRecord(Record* r) {
  seal(r);
  if (!r->sealed.empty()) {
    Domain& d = domain();
    std::lock_guard lk(d.orphanMu);
    for (Bag& b : r->sealed) d.orphans.push_back(std::move(b));
    d.hasOrphans.store(true, std::memory_order_release);
  }
  r->sealed.clear();
  r->hasGarbage = false;
  r->unpinsSinceCollect = 0;
  r->nesting = 0;
  r->state.store(0, std::memory_order_release);
  tlsPin = nullptr;
  r->owned.store(false, std::memory_order_release);
}

Record* record() {
  PinState* p = tlsPin;
  if (!p) p = AcquireRecord();
  return static_cast<Record*>(p);
}

}  // namespace

PinState* AcquireRecord() {
  Domain& d = domain();
  Record* r = nullptr;
  for (Record* it = d.head.load(std::memory_order_acquire); it; it = it->next) {
    bool expected = false;
    if (!it->owned.load(std::memory_order_relaxed) &&
        it->owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      r = it;
      break;
    }
  }
  if (!r) {
    r = new Record;
    r->pending.reserve(kBagWeight);
    Record* h = d.head.load(std::memory_order_relaxed);
    do {
      r->next = h;
    } while (!d.head.compare_exchange_weak(h, r, std::memory_order_release, std::memory_order_relaxed));
  }
  tlsPin = r;
  // A thread that uses a map while its thread-locals are being destroyed
  // keeps its record for good rather than touch a destroyed releaser.
  if (!exiting) releaser.rec = r;
  return r;
}

void UnpinSlow(PinState* p) {
  Record* r = static_cast<Record*>(p);
  if (r->collecting || ++r->unpinsSinceCollect < kUnpinsPerCollect) return;
  r->unpinsSinceCollect = 0;
  seal(r);
  tryAdvance();
  collect(r);
}

}  // namespace detail

void Retire(void* p, void (*del)(void*), size_t weight) {
  detail::Record* r = detail::record();
  r->pending.push_back(detail::Deferred{p, del});
  r->pendingWeight += weight;
  r->hasGarbage = true;
  if (r->pendingWeight >= detail::kBagWeight && !r->collecting) {
    detail::seal(r);
    detail::tryAdvance();
    detail::collect(r);
  }
}

size_t Flush() {
  detail::Record* r = detail::record();
  if (r->collecting) return 0;
  detail::seal(r);
  detail::tryAdvance();
  return detail::collect(r);
}

}  // namespace zantor::common::xsync::epoch
