// Reading one JSON document.
//
// The reader is strict: standard JSON only (no comments, no trailing commas,
// no NaN), valid UTF-8 only (a lone surrogate escape is refused too), and
// exactly one document: anything but white space after it is an error of its
// own (ErrTrailingContent), so a caller can tell "a second document follows"
// from "the document is malformed". Duplicate keys: the last one wins.
//
// The result is a Document, a compact read-only tree that remembers how each
// number was written: a request check can tell an integer 5 from 5.0 or 5e0,
// and read an integer's exact value over the whole int64 and uint64 ranges.
// Keys keep their document order (see Node::members), so a caller that
// matches keys loosely (say, without regard to case) can apply them in order.
// Any node converts to a Value (numbers become doubles).
//
// Work is bounded: the caller chooses the largest input, and nesting deeper
// than maxDepth (default 128, at most 512) is refused. A Document takes 16
// bytes per node plus the unescaped texts; since a node takes at least two
// bytes of input ("0,"), that is at most about eight times the input (twice
// that for a moment while its arrays grow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::platform::json {

// Sentinels; the errors Read returns wrap one of them (test with Is) and tell
// the byte offset where reading stopped.
extern const runtime::Error ErrSyntax;           // malformed JSON, invalid UTF-8, empty input
extern const runtime::Error ErrTrailingContent;  // something other than white space follows the document
extern const runtime::Error ErrTooDeep;          // nesting deeper than maxDepth
extern const runtime::Error ErrTooLarge;         // input longer than maxBytes, or out of memory
extern const runtime::Error ErrNumberRange;      // a number beyond the range of a double, such as 1e400

inline constexpr size_t kDefaultMaxDepth = 128;
inline constexpr size_t kMaxDepthLimit = 512;
// Node indices and text offsets are 32-bit; inputs stay well below that.
inline constexpr size_t kMaxBytesLimit = size_t{1} << 30;

struct ReadOptions {
  // Largest accepted input in bytes (capped at kMaxBytesLimit).
  size_t maxBytes = 20u << 20;
  // Deepest accepted nesting of lists and maps; 1 allows [] and {} with
  // scalars inside (clamped to 1..kMaxDepthLimit).
  size_t maxDepth = kDefaultMaxDepth;
  // Bounds on each list or map directly inside the root (the value of a
  // member of a root map, say): one that holds more than memberMaxValues
  // values at any depth, nests deeper than memberMaxDepth levels (itself the
  // first), or holds more than memberMaxTextBytes bytes of keys and texts
  // (unescaped), is still read and checked in full but kept only as a pruned
  // node (Node::IsPruned). A caller that refuses such a value anyway pays
  // nothing for its size. 0 means no bound.
  size_t memberMaxValues = 0;
  size_t memberMaxDepth = 0;
  size_t memberMaxTextBytes = 0;
  // Most records the Document may hold (one per value and one per key); more
  // is ErrTooLarge. 0 means no bound.
  size_t maxNodes = 0;
};

enum class NodeKind : uint8_t {
  Null,
  Bool,
  Int,    // an integer literal that fits int64
  Uint,   // an integer literal above INT64_MAX that fits uint64
  Float,  // a fraction or exponent, or an integer literal beyond 64 bits
  Text,
  List,
  Map,
};

namespace detail {
// One node of a Document, stored in document order. A list or map is followed
// by its whole subtree; a map's members are a key record followed by the
// value's subtree.
struct Rec {
  uint8_t kind;   // NodeKind, or kKey
  uint8_t flags;  // kShadowed on a key of an overwritten duplicate, kNegZero, kIntLiteral
  uint16_t unused;
  uint32_t aux;  // list/map: number of records in the subtree; text/key: length
  union {
    int64_t i;
    uint64_t u;
    double d;
    uint64_t offset;  // text/key: offset in the text pool
    uint64_t count;   // list: elements; map: members left after duplicates
  };
};
static_assert(sizeof(Rec) == 16);
}  // namespace detail

class Node;

// A map member: its key and its value.
struct Member;

// A read-only view of one node. It stays valid as long as its Document lives
// (moving the Document keeps it valid).
class Node {
 public:
  NodeKind kind() const noexcept { return static_cast<NodeKind>(rec_->kind); }
  bool IsNull() const noexcept { return kind() == NodeKind::Null; }
  bool IsBool() const noexcept { return kind() == NodeKind::Bool; }
  bool IsNumber() const noexcept {
    return kind() == NodeKind::Int || kind() == NodeKind::Uint || kind() == NodeKind::Float;
  }
  // True when the number was written without fraction or exponent, whatever
  // its size ("5" and "-5" and "1" followed by 30 zeros; not "5.0" or "5e0").
  bool IsIntegerLiteral() const noexcept;
  bool IsText() const noexcept { return kind() == NodeKind::Text; }
  bool IsList() const noexcept { return kind() == NodeKind::List; }
  bool IsMap() const noexcept { return kind() == NodeKind::Map; }

  std::optional<bool> AsBool() const noexcept;
  // The exact value of an integer literal that fits; nothing otherwise (also
  // for 5.0, for text, and for a negative number in AsUint64).
  std::optional<int64_t> AsInt64() const noexcept;
  std::optional<uint64_t> AsUint64() const noexcept;
  // Any number as the nearest double.
  std::optional<double> AsDouble() const noexcept;
  // Unescaped text; may hold NUL bytes. Always valid UTF-8.
  std::optional<std::string_view> AsText() const noexcept;

  // Elements of a list or members of a map (after duplicates); 0 otherwise.
  // For a pruned node: its entries as written (a repeated key counts each
  // time).
  size_t size() const noexcept;

  // A list or map cut by the member bounds of ReadOptions: its kind and
  // size() are kept, its entries are not (elements() and members() are
  // empty, ToValue() gives an empty list or map).
  bool IsPruned() const noexcept;
  // For a pruned node: true when every entry (every element of a list, every
  // member's value of a map) is a text or null.
  bool PrunedEntriesAllText() const noexcept;

  // Elements of a list, in order (empty for anything else).
  class ElementIterator;
  struct Elements;
  Elements elements() const noexcept;
  // Members of a map in document order, each key once: where a key is given
  // more than once, only its last occurrence is kept, at the place of that
  // occurrence. Empty for anything else.
  class MemberIterator;
  struct Members;
  Members members() const noexcept;

  // The value of a map's member with exactly this key (the last one wins).
  std::optional<Node> Find(std::string_view key) const noexcept;

  // The dynamic form: numbers become doubles (an integer beyond 2^53 becomes
  // the nearest double, "-0" becomes -0.0), maps become sorted maps.
  Value ToValue() const;

 private:
  friend class Document;
  Node(const detail::Rec* rec, const char* pool) noexcept : rec_(rec), pool_(pool) {}
  const detail::Rec* rec_;
  const char* pool_;
};

struct Member {
  std::string_view key;
  Node value;
};

class Node::ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Node;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Node;
  ElementIterator() = default;
  Node operator*() const noexcept { return Node(rec_, pool_); }
  ElementIterator& operator++() noexcept;
  ElementIterator operator++(int) noexcept {
    auto t = *this;
    ++*this;
    return t;
  }
  friend bool operator==(const ElementIterator& a, const ElementIterator& b) { return a.rec_ == b.rec_; }

 private:
  friend class Node;
  ElementIterator(const detail::Rec* rec, const char* pool) noexcept : rec_(rec), pool_(pool) {}
  const detail::Rec* rec_ = nullptr;
  const char* pool_ = nullptr;
};

struct Node::Elements {
  ElementIterator b, e;
  ElementIterator begin() const noexcept { return b; }
  ElementIterator end() const noexcept { return e; }
};

class Node::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Member;
  MemberIterator() = default;
  Member operator*() const noexcept;
  MemberIterator& operator++() noexcept;
  MemberIterator operator++(int) noexcept {
    auto t = *this;
    ++*this;
    return t;
  }
  friend bool operator==(const MemberIterator& a, const MemberIterator& b) { return a.rec_ == b.rec_; }

 private:
  friend class Node;
  MemberIterator(const detail::Rec* rec, const detail::Rec* end, const char* pool) noexcept;
  void skipShadowed() noexcept;
  const detail::Rec* rec_ = nullptr;  // the key record of the current member
  const detail::Rec* end_ = nullptr;
  const char* pool_ = nullptr;
};

struct Node::Members {
  MemberIterator b, e;
  MemberIterator begin() const noexcept { return b; }
  MemberIterator end() const noexcept { return e; }
};

// A parsed document. Move-only; its Nodes stay valid when it moves.
class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Node Root() const noexcept { return Node(recs_.data(), pool_.data()); }
  // Number of nodes, keys included.
  size_t NodeCount() const noexcept { return recs_.size(); }

 private:
  friend class DocumentBuilder;
  Document() = default;
  std::vector<detail::Rec> recs_;
  std::vector<char> pool_;
};

// Read exactly one JSON document from text. Never throws.
runtime::Result<Document> Read(std::string_view text, const ReadOptions& options = {});

// Read the first JSON document of text and leave in rest what follows it,
// white space skipped (empty when nothing else is there). A caller that must
// judge the document before it judges what follows (a request decoded first,
// a second document refused after) uses this; nothing after the document
// affects how the document reads. rest views text. Never throws.
runtime::Result<Document> ReadFirst(std::string_view text, std::string_view& rest,
                                    const ReadOptions& options = {});

// Read one document straight into a Value.
runtime::Result<Value> ReadValue(std::string_view text, const ReadOptions& options = {});

}  // namespace zantor::platform::json
