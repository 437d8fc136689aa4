// An ordered map from unsigned 64-bit keys, as a skip list: the idle-session
// set of the pool, whose first entry (smallest key) is the newest session.
// Not thread-safe; the pool guards it.
#pragma once

#include <bit>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

namespace zantor::transport::anytls::session {

template <class V>
class SkipList {
  static constexpr int kMaxLevel = 40;

  struct skipListNode {
    uint64_t key = 0;
    V value{};
    std::vector<skipListNode*> next;  // one link per level of the node
  };

 public:
  class skipListIterator {
   public:
    explicit skipListIterator(skipListNode* n) : node_(n) {}
    bool IsNotEnd() const { return node_ != nullptr; }
    uint64_t Key() const { return node_->key; }
    V& Value() const { return node_->value; }
    void MoveToNext() { node_ = node_->next[0]; }

   private:
    skipListNode* node_;
  };

  SkipList() : rander_(static_cast<uint64_t>(std::time(nullptr))) { head_.next.assign(kMaxLevel, nullptr); }
  ~SkipList() {
    for (skipListNode* n = head_.next[0]; n;) {
      skipListNode* next = n->next[0];
      delete n;
      n = next;
    }
  }
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  size_t Len() const { return len_; }
  bool IsEmpty() const { return len_ == 0; }
  skipListIterator Iterate() const { return skipListIterator(head_.next[0]); }

  // Replaces the value of a key that is present.
  void Insert(uint64_t key, V value) {
    skipListNode* prev = search(key);
    if (skipListNode* n = prev->next[0]; n && n->key == key) {
      n->value = std::move(value);
      return;
    }
    int lvl = randomLevel();
    auto* node = new skipListNode{key, std::move(value), std::vector<skipListNode*>(lvl, nullptr)};
    for (int i = 0; i < std::min(lvl, level_); i++) {
      node->next[i] = prevs_[i]->next[i];
      prevs_[i]->next[i] = node;
    }
    for (int i = level_; i < lvl; i++) head_.next[i] = node;
    if (lvl > level_) level_ = lvl;
    len_++;
  }

  bool Remove(uint64_t key) {
    skipListNode* prev = search(key);
    skipListNode* n = prev->next[0];
    if (!n || n->key != key) return false;
    for (size_t i = 0; i < n->next.size(); i++) prevs_[i]->next[i] = n->next[i];
    delete n;
    while (level_ > 1 && !head_.next[level_ - 1]) level_--;
    len_--;
    return true;
  }

 private:
  // The last node before key on every level in use, into prevs_; returns
  // level 0's.
  skipListNode* search(uint64_t key) {
    skipListNode* p = &head_;
    for (int i = level_ - 1; i >= 0; i--) {
      while (p->next[i] && p->next[i]->key < key) p = p->next[i];
      prevs_[i] = p;
    }
    return p;
  }

  // Each level half as likely as the one below, kept near log2(len).
  int randomLevel() {
    uint64_t r = rander_() % ((uint64_t(1) << kMaxLevel) - 1);
    int lvl = kMaxLevel + 1 - std::bit_width(r);
    if (lvl > kMaxLevel) lvl = kMaxLevel;
    while (lvl > 3 && (uint64_t(1) << (lvl - 3)) > len_) lvl--;
    return lvl;
  }

  skipListNode head_;
  skipListNode* prevs_[kMaxLevel] = {};
  int level_ = 1;
  size_t len_ = 0;
  std::mt19937_64 rander_;
};

}  // namespace zantor::transport::anytls::session
