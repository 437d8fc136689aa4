// ARC: an adaptive replacement cache (two resident lists for keys seen once
// and keys seen again, two ghost lists of recently evicted keys, and a
// target size for the first list that moves with ghost hits), with an
// expiry time stored beside each value. Expiry is only stored and reported,
// never enforced: the DNS cache above it serves stale answers on purpose.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zantor::common::arc {

struct Settings {
  int size = 1;
};
using Option = std::function<void(Settings&)>;

// The capacity in resident entries (at least 1).
inline Option WithSize(int n) {
  return [n](Settings& s) { s.size = n; };
}

using ExpireTime = std::chrono::system_clock::time_point;

template <class K, class V, class Hash = std::hash<K>>
class ARC {
 public:
  explicit ARC(std::initializer_list<Option> opts = {}) {
    Settings s;
    for (const auto& o : opts) o(s);
    // A capacity below 1 would leave the replacement step nothing to evict.
    c_ = std::max(1, s.size);
    Clear();
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  std::optional<V> Get(const K& key) {
    std::lock_guard lk(mu_);
    Entry* e = get(key);
    if (!e) return std::nullopt;
    return *e->value;
  }

  // The value and its expiry (whole seconds); also when that time has passed.
  std::optional<std::pair<V, ExpireTime>> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    Entry* e = get(key);
    if (!e) return std::nullopt;
    return std::pair<V, ExpireTime>{*e->value, ExpireTime(std::chrono::seconds(e->expires))};
  }

  void SetWithExpire(const K& key, V value, ExpireTime expires) {
    std::lock_guard lk(mu_);
    int64_t secs = std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count();
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Entry* e = it->second.get();
      if (e->ghost) ++len_;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = secs;
      req(e);
      return;
    }
    ++len_;
    auto owned = std::make_unique<Entry>();
    Entry* e = owned.get();
    e->key = key;
    e->value = std::move(value);
    e->expires = secs;
    req(e);
    cache_.emplace(key, std::move(owned));
  }

  void Clear() {
    std::lock_guard lk(mu_);
    p_ = 0;
    t1_.clear();
    b1_.clear();
    t2_.clear();
    b2_.clear();
    len_ = 0;
    cache_.clear();
  }

  // The number of entries that hold a value.
  int Len() {
    std::lock_guard lk(mu_);
    return len_;
  }

  // The lists' keys, most recent first, and the target size: for tests and
  // diagnostics.
  struct Snapshot {
    std::vector<K> t1, b1, t2, b2;
    size_t p = 0;
    int valued = 0;  // entries holding a value
  };
  Snapshot Inspect() {
    std::lock_guard lk(mu_);
    Snapshot s;
    for (auto [from, to] :
         {std::pair{&t1_, &s.t1}, std::pair{&b1_, &s.b1}, std::pair{&t2_, &s.t2}, std::pair{&b2_, &s.b2}}) {
      for (Entry* e : *from) {
        to->push_back(e->key);
        s.valued += e->value ? 1 : 0;
      }
    }
    s.p = p_;
    return s;
  }

 private:
  struct Entry;
  using List = std::list<Entry*>;
  struct Entry {
    K key;
    std::optional<V> value;
    List* ll = nullptr;
    typename List::iterator el;
    bool ghost = false;
    int64_t expires = 0;
  };

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = it->second.get();
    req(e);
    return e->ghost ? nullptr : e;
  }

  static size_t sz(const List& l) { return l.size(); }

  void req(Entry* e) {
    const size_t c = static_cast<size_t>(c_);
    if (e->ll == &t1_ || e->ll == &t2_) {
      setMRU(e, t2_);
    } else if (e->ll == &b1_) {
      size_t d = sz(b1_) >= sz(b2_) ? 1 : sz(b2_) / sz(b1_);
      p_ = std::min(p_ + d, c);
      replace(e);
      setMRU(e, t2_);
    } else if (e->ll == &b2_) {
      size_t d = sz(b2_) >= sz(b1_) ? 1 : sz(b1_) / sz(b2_);
      p_ = p_ > d ? p_ - d : 0;
      replace(e);
      setMRU(e, t2_);
    } else {
      size_t l1 = sz(t1_) + sz(b1_);
      if (l1 == c) {
        if (sz(t1_) < c) {
          delLRU(b1_);
          replace(e);
        } else {
          delLRU(t1_);
        }
      } else if (l1 < c) {
        size_t total = sz(t1_) + sz(t2_) + sz(b1_) + sz(b2_);
        if (total >= c) {
          if (total == 2 * c) delLRU(b2_);
          replace(e);
        }
      }
      setMRU(e, t1_);
    }
  }

  void setMRU(Entry* e, List& to) {
    if (e->ll) {
      to.splice(to.begin(), *e->ll, e->el);
    } else {
      to.push_front(e);
    }
    e->ll = &to;
    e->el = to.begin();
  }

  // Turns the least recently used entry of t1 or t2 into a ghost.
  void replace(Entry* e) {
    bool fromT1 = !t1_.empty() && (sz(t1_) > p_ || (e->ll == &b2_ && sz(t1_) == p_));
    // The lists' bounds keep t2 non-empty whenever t1 is not chosen; should
    // that ever fail, take t1 rather than touch an empty list.
    if (!fromT1 && t2_.empty()) fromT1 = !t1_.empty();
    if (fromT1) {
      demote(t1_, b1_);
    } else if (!t2_.empty()) {
      demote(t2_, b2_);
    }
  }

  void demote(List& from, List& ghosts) {
    Entry* old = from.back();
    if (!old->ghost) --len_;
    old->value.reset();
    old->ghost = true;
    setMRU(old, ghosts);
  }

  // Forgets the least recently used entry of a list altogether.
  void delLRU(List& l) {
    if (l.empty()) return;
    Entry* old = l.back();
    l.pop_back();
    if (!old->ghost) --len_;
    cache_.erase(old->key);
  }

  std::mutex mu_;
  size_t p_ = 0;
  int c_ = 1;
  List t1_, b1_, t2_, b2_;
  int len_ = 0;
  std::unordered_map<K, std::unique_ptr<Entry>, Hash> cache_;
};

}  // namespace zantor::common::arc
