// Reassembly of datagram payloads that a QUIC-based proxy protocol splits
// into numbered fragments (TUIC version 5, Hysteria2). Bounded: a server that
// sends fragments of packets it never completes cannot grow it past kMaxBags
// partial packets or kMaxBytes of kept data; the oldest partial packet goes
// first (the engine's LRU cache, common/lru, bounds only the count, not the
// bytes a server can make us keep). A partial packet left alone for kMaxAge
// is dropped. What is joined is a UDP payload, so a packet whose fragments
// add up to more than kMaxPacketBytes is dropped as soon as they do, before
// it is joined.
//
// Packet is the protocol's fragment record: it has the members fragId,
// fragTotal (8-bit) and data (bytes), and DefragKey(const Packet&) names the
// packet it belongs to (found by argument-dependent lookup).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/clock.h"

namespace zantor::transport::tuic::types {

template <class Packet>
class Defragger {
 public:
  static constexpr size_t kMaxBags = 64;
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr runtime::Duration kMaxAge = std::chrono::seconds(10);
  static constexpr size_t kMaxPacketBytes = 65535;

  // A whole packet (fragment 0 with every payload joined in order, its
  // fragTotal 1 and fragId 0), or nothing while fragments are missing (or
  // when the fragment is dropped as out of range or a duplicate, or its
  // packet as too large for UDP). A fragment with another count than the
  // ones kept for its packet starts the packet over. A count of 0 or 1 is
  // a whole packet, whatever its fragId says.
  std::optional<Packet> Feed(Packet p) {
    if (p.data.size() > kMaxPacketBytes) return std::nullopt;
    if (p.fragTotal <= 1) {
      p.fragTotal = 1;
      p.fragId = 0;
      return p;
    }
    if (p.fragId >= p.fragTotal) return std::nullopt;
    std::lock_guard lk(mu_);
    runtime::TimePoint now = runtime::Now();
    expireLocked(now);
    auto key = DefragKey(p);
    auto it = bags_.find(key);
    if (it != bags_.end() && it->second.frags.size() != p.fragTotal) {
      dropLocked(it);
      it = bags_.end();
    }
    if (it == bags_.end()) {
      // Make room by the oldest partial packets first.
      while (!bags_.empty() && (bags_.size() >= kMaxBags || bytes_ + p.data.size() > kMaxBytes))
        dropLocked(oldestExcept(bags_.end()));
      if (p.data.size() > kMaxBytes) return std::nullopt;
      Bag b;
      b.frags.resize(p.fragTotal);
      b.order = nextOrder_++;
      it = bags_.emplace(key, std::move(b)).first;
    }
    Bag& bag = it->second;
    bag.touched = now;
    if (bag.frags[p.fragId]) return std::nullopt;
    // Its later fragments start a packet that never completes, and go with
    // the partial packets' bounds.
    if (bag.bytes + p.data.size() > kMaxPacketBytes) {
      dropLocked(it);
      return std::nullopt;
    }
    while (bytes_ + p.data.size() > kMaxBytes && bags_.size() > 1) dropLocked(oldestExcept(it));
    if (bytes_ + p.data.size() > kMaxBytes) {
      dropLocked(it);
      return std::nullopt;
    }
    bag.bytes += p.data.size();
    bytes_ += p.data.size();
    uint8_t id = p.fragId;
    bag.frags[id] = std::move(p);
    if (++bag.count < bag.frags.size()) return std::nullopt;
    Packet whole = std::move(*bag.frags[0]);
    for (size_t i = 1; i < bag.frags.size(); ++i)
      whole.data.insert(whole.data.end(), bag.frags[i]->data.begin(), bag.frags[i]->data.end());
    whole.fragTotal = 1;
    whole.fragId = 0;
    dropLocked(it);
    return whole;
  }

  size_t Bags() const {
    std::lock_guard lk(mu_);
    return bags_.size();
  }
  size_t KeptBytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  using Key = decltype(DefragKey(std::declval<const Packet&>()));
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    size_t count = 0;
    size_t bytes = 0;
    runtime::TimePoint touched;
    uint64_t order = 0;
  };
  using Iter = typename std::map<Key, Bag>::iterator;

  Iter oldestExcept(Iter keep) {
    Iter oldest = bags_.end();
    for (auto j = bags_.begin(); j != bags_.end(); ++j)
      if (j != keep && (oldest == bags_.end() || j->second.order < oldest->second.order)) oldest = j;
    return oldest;
  }
  void dropLocked(Iter it) {
    bytes_ -= it->second.bytes;
    bags_.erase(it);
  }
  void expireLocked(runtime::TimePoint now) {
    for (auto it = bags_.begin(); it != bags_.end();) {
      auto next = std::next(it);
      if (now - it->second.touched > kMaxAge) dropLocked(it);
      it = next;
    }
  }

  mutable std::mutex mu_;
  std::map<Key, Bag> bags_;
  size_t bytes_ = 0;
  uint64_t nextOrder_ = 0;
};

}  // namespace zantor::transport::tuic::types
