// DomainTrie: domain patterns mapped to values, answering for a concrete
// domain the value of its most specific pattern. Labels are kept from the
// top-level one down, so a look-up decides exact label over "*" over the
// leading-dot form level by level. A trie is filled (and optionally
// compacted) before it is shared; afterwards it is only read, so it takes no
// lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace zantor::component::trie {

inline constexpr std::string_view domainStep = ".";
inline constexpr std::string_view wildcard = "*";
inline constexpr std::string_view complexWildcard = "+";
inline constexpr std::string_view dotWildcard = "";

extern const runtime::Error ErrInvalidDomain;  // "invalid domain"

// The domain's lower-cased labels, and whether the domain is a valid
// pattern/key at all. A leading empty label (leading dot) is allowed.
std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain);

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  const T& Data() const { return data_; }
  bool Inited() const { return inited_; }

 private:
  friend class DomainTrie<T>;

  const Node* getChild(std::string_view s) const {
    if (childMap_) {
      auto it = childMap_->find(std::string(s));
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    if (childNode_ && childStr_ == s) return childNode_.get();
    return nullptr;
  }

  Node* getOrAddChild(const std::string& s) {
    if (childMap_) {
      auto& slot = (*childMap_)[s];
      if (!slot) slot = std::make_unique<Node>();
      return slot.get();
    }
    if (childNode_) {
      if (childStr_ == s) return childNode_.get();
      // A second child: move the inline one into a map.
      childMap_ = std::make_unique<ChildMap>();
      (*childMap_)[childStr_] = std::move(childNode_);
      childStr_.clear();
      auto& slot = (*childMap_)[s];
      slot = std::make_unique<Node>();
      return slot.get();
    }
    childStr_ = s;
    childNode_ = std::make_unique<Node>();
    return childNode_.get();
  }

  bool hasChild() const { return childNode_ || (childMap_ && !childMap_->empty()); }

  void optimize() {
    if (childNode_) childNode_->optimize();
    if (!childMap_) return;
    if (childMap_->empty()) {
      childMap_.reset();
      return;
    }
    if (childMap_->size() == 1) {
      auto it = childMap_->begin();
      childStr_ = it->first;
      childNode_ = std::move(it->second);
      childMap_.reset();
      optimize();
      return;
    }
    auto rebuilt = std::make_unique<ChildMap>();
    for (auto& [label, child] : *childMap_) {
      if (!child) continue;
      child->optimize();
      (*rebuilt)[label] = std::move(child);
    }
    childMap_ = std::move(rebuilt);
  }

  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>>;
  std::unique_ptr<ChildMap> childMap_;
  std::unique_ptr<Node> childNode_;
  std::string childStr_;
  bool inited_ = false;
  T data_{};
};

template <class T>
class DomainTrie {
 public:
  DomainTrie() : root_(std::make_unique<Node<T>>()) {}

  // Stores data under the pattern; a second insert of the same pattern
  // replaces the value.
  runtime::Error Insert(std::string_view domain, const T& data) {
    auto [parts, valid] = ValidAndSplitDomain(domain);
    if (!valid) return ErrInvalidDomain;
    if (parts[0] == complexWildcard) {
      // "+.a.b" is "a.b" itself and every subdomain of it.
      std::vector<std::string> self(parts.begin() + 1, parts.end());
      insert(self, data);
      parts[0] = std::string(dotWildcard);
    }
    insert(parts, data);
    return {};
  }

  // The node of the best matching pattern, or null.
  const Node<T>* Search(std::string_view domain) const {
    auto [parts, valid] = ValidAndSplitDomain(domain);
    if (!valid || parts[0].empty()) return nullptr;
    const Node<T>* n = search(root_.get(), parts, parts.size());
    if (!n || !n->inited_) return nullptr;
    return n;
  }

  void Optimize() { root_->optimize(); }

  bool IsEmpty() const { return !root_ || !root_->hasChild(); }

 private:
  void insert(const std::vector<std::string>& parts, const T& data) {
    Node<T>* n = root_.get();
    for (size_t i = parts.size(); i-- > 0;) n = n->getOrAddChild(parts[i]);
    n->inited_ = true;
    n->data_ = data;
  }

  // Walks with parts[0, left), consuming the last remaining label per step.
  static const Node<T>* search(const Node<T>* node, const std::vector<std::string>& parts, size_t left) {
    if (left == 0) return node;
    const std::string& label = parts[left - 1];
    if (const Node<T>* c = node->getChild(label)) {
      if (const Node<T>* n = search(c, parts, left - 1); n && n->inited_) return n;
    }
    if (const Node<T>* c = node->getChild(wildcard)) {
      if (const Node<T>* n = search(c, parts, left - 1); n && n->inited_) return n;
    }
    return node->getChild(dotWildcard);
  }

  std::unique_ptr<Node<T>> root_;
};

// A trie with an empty root.
template <class T>
DomainTrie<T> New() {
  return DomainTrie<T>();
}

}  // namespace zantor::component::trie
