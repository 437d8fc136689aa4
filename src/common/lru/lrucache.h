// LruCache: a least-recently-used cache with optional per-entry expiry.
//
// It bounds the number of entries (maxSize), can age entries out a fixed
// number of seconds after they were stored or last read (maxAge), or can
// keep expired entries and only report their expiry (stale return), leaving
// the caller to decide what an old entry is still good for. Time is read in
// whole Unix seconds.
//
// One mutex serialises every operation. The constructor of GetOrStore and the
// eviction callback run with it held, so they must not use the same cache.
//
//   auto c = lru::New<std::string, Msg>(lru::WithSize(4096), lru::WithStale(true));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace zantor::common::lru {

// Options, applied in the order given.
struct WithSize {  // maximum number of entries; 0 or less: unlimited
  explicit WithSize(int n) : maxSize(n) {}
  int maxSize;
};
struct WithAge {  // lifetime of entries stored without an explicit expiry
  explicit WithAge(int64_t seconds) : maxAge(seconds) {}
  int64_t maxAge;
};
struct WithUpdateAgeOnGet {};  // a read renews the entry's lifetime
struct WithStale {             // expired entries are still returned
  explicit WithStale(bool on) : stale(on) {}
  bool stale;
};
// Called with every entry removed by expiry, by size or by Delete.
template <class F>
struct WithEvict {
  explicit WithEvict(F fn) : onEvict(std::move(fn)) {}
  F onEvict;
};
// The clock, in Unix seconds; the wall clock unless a test sets another.
struct WithClock {
  explicit WithClock(std::function<int64_t()> fn) : now(std::move(fn)) {}
  std::function<int64_t()> now;
};

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;
  using TimePoint = std::chrono::sys_seconds;

  template <class... Opts>
  explicit LruCache(Opts&&... opts) {
    (apply(std::forward<Opts>(opts)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (entry* e = get(key)) return {e->value, true};
    return {V{}, false};
  }

  // The value, its expiry (the Unix epoch for an entry stored without one)
  // and true; zero values and false when absent.
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (entry* e = get(key)) return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
    return {V{}, TimePoint{}, false};
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lk(mu_);
    setWithExpire(key, std::move(value), expires.time_since_epoch().count());
  }

  // The cached value and true, or the constructor's new value, stored with
  // the cache's lifetime, and false.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    std::lock_guard lk(mu_);
    if (entry* e = get(key)) return {e->value, true};
    V v = constructor();
    setWithExpire(key, v, maxAge_ > 0 ? now_() + maxAge_ : 0);
    return {std::move(v), false};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) remove(it->second);
  }

  // Drops every entry without calling the eviction callback; settings stay.
  void Clear() {
    std::lock_guard lk(mu_);
    cache_.clear();
    lru_.clear();
  }

 private:
  struct entry {
    K key;
    V value;
    int64_t expires;  // Unix seconds; 0 when stored without a lifetime
  };
  using iterator = typename std::list<entry>::iterator;

  void apply(const WithSize& o) { maxSize_ = o.maxSize; }
  void apply(const WithAge& o) { maxAge_ = o.maxAge; }
  void apply(const WithUpdateAgeOnGet&) { updateAgeOnGet_ = true; }
  void apply(const WithStale& o) { staleReturn_ = o.stale; }
  template <class F>
  void apply(WithEvict<F> o) {
    onEvict_ = std::move(o.onEvict);
  }
  void apply(WithClock o) { now_ = std::move(o.now); }

  entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    iterator e = it->second;
    if (!staleReturn_ && maxAge_ > 0 && now_() >= e->expires) {
      remove(e);
      sweep();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, e);
    if (maxAge_ > 0 && updateAgeOnGet_) e->expires = now_() + maxAge_;
    return &*e;
  }

  void setWithExpire(const K& key, V value, int64_t expires) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      iterator e = it->second;
      lru_.splice(lru_.end(), lru_, e);
      e->value = std::move(value);
      e->expires = expires;
    } else {
      lru_.push_back(entry{key, std::move(value), expires});
      cache_.emplace(key, std::prev(lru_.end()));
      if (maxSize_ > 0 && lru_.size() > static_cast<size_t>(maxSize_)) remove(lru_.begin());
    }
    sweep();
  }

  // Removes expired entries from the front, stopping at the first live one.
  void sweep() {
    if (staleReturn_ || maxAge_ < 1) return;
    const int64_t now = now_();
    while (!lru_.empty() && now >= lru_.front().expires) remove(lru_.begin());
  }

  void remove(iterator e) {
    entry gone = std::move(*e);
    cache_.erase(gone.key);
    lru_.erase(e);
    if (onEvict_) onEvict_(gone.key, gone.value);
  }

  int64_t maxAge_ = 0;
  int maxSize_ = 0;
  std::mutex mu_;
  std::unordered_map<K, iterator, Hash> cache_;
  std::list<entry> lru_;
  bool updateAgeOnGet_ = false;
  bool staleReturn_ = false;
  EvictCallback onEvict_;
  std::function<int64_t()> now_ = UnixNow;
};

// New: an empty cache with the options applied.
template <class K, class V, class Hash = std::hash<K>, class... Opts>
std::unique_ptr<LruCache<K, V, Hash>> New(Opts&&... opts) {
  return std::make_unique<LruCache<K, V, Hash>>(std::forward<Opts>(opts)...);
}

}  // namespace zantor::common::lru
