// The answer cache of the DNS client, keyed by the text form of a question.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/arc/arc.h"
#include "common/lru/lrucache.h"
#include "platform/dnsmsg/msg.h"

namespace zantor::dns {

using ExpireTime = std::chrono::system_clock::time_point;
using MsgPtr = std::shared_ptr<const platform::dnsmsg::Msg>;

class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  virtual std::optional<std::pair<MsgPtr, ExpireTime>> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, MsgPtr msg, ExpireTime expires) = 0;
};

// The ARC cache as a dnsCache.
class arcCache : public dnsCache {
 public:
  explicit arcCache(int size) : c_({common::arc::WithSize(size)}) {}
  void Clear() override { c_.Clear(); }
  std::optional<std::pair<MsgPtr, ExpireTime>> GetWithExpire(const std::string& key) override {
    return c_.GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, MsgPtr msg, ExpireTime expires) override {
    c_.SetWithExpire(key, std::move(msg), expires);
  }

 private:
  common::arc::ARC<std::string, MsgPtr> c_;
};

// The LRU cache as a dnsCache, with stale return: entries leave only by
// size, and their expiry times are only reported.
class lruCache : public dnsCache {
 public:
  explicit lruCache(int size) : c_(common::lru::WithSize(size), common::lru::WithStale(true)) {}
  void Clear() override { c_.Clear(); }
  std::optional<std::pair<MsgPtr, ExpireTime>> GetWithExpire(const std::string& key) override {
    auto [v, t, ok] = c_.GetWithExpire(key);
    if (!ok) return std::nullopt;
    return std::make_pair(std::move(v), ExpireTime(t));
  }
  void SetWithExpire(const std::string& key, MsgPtr msg, ExpireTime expires) override {
    c_.SetWithExpire(key, std::move(msg), std::chrono::floor<std::chrono::seconds>(expires));
  }

 private:
  common::lru::LruCache<std::string, MsgPtr> c_;
};

}  // namespace zantor::dns
