// The reader drives Boost.JSON's event parser with a handler of our own that
// builds the compact Document directly. Going through boost::json::value
// instead would lose what the request checks need (how a number was written,
// the text of a number that does not fit 64 bits, "-0") and cost a second copy.
//
// Boost 1.81 converts decimal numbers quickly but not always to the nearest
// double (2.2250738585072011e-308 comes out one unit off), so every number with
// a fraction or an exponent is converted again from its text with
// std::from_chars, which rounds correctly.
#include "platform/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>

namespace zantor::platform::json {

using runtime::Error;
using runtime::Result;

const Error ErrSyntax = Error::New("json: syntax error");
const Error ErrTrailingContent = Error::New("json: content after the document");
const Error ErrTooDeep = Error::New("json: nesting too deep");
const Error ErrTooLarge = Error::New("json: input too large");
const Error ErrNumberRange = Error::New("json: number out of range");

namespace {

using detail::Rec;

// The record kind of a map key; beyond the NodeKind values.
constexpr uint8_t kKey = 0x40;

constexpr uint8_t kShadowed = 1;    // key of a member overwritten by a later one
constexpr uint8_t kNegZero = 2;     // the integer literal "-0"
constexpr uint8_t kIntLiteral = 4;  // a Float written as an integer (beyond 64 bits)
constexpr uint8_t kPruned = 8;      // a list or map kept without its entries
constexpr uint8_t kAllText = 16;    // on a pruned node: every entry was a text or null

bool isContainer(const Rec& r) {
  return r.kind == static_cast<uint8_t>(NodeKind::List) || r.kind == static_cast<uint8_t>(NodeKind::Map);
}

// The record after r's whole subtree.
const Rec* next(const Rec* r) {
  return r + 1 + (isContainer(*r) ? r->aux : 0);
}

Rec makeRec(NodeKind k) {
  Rec r{};
  r.kind = static_cast<uint8_t>(k);
  return r;
}

// Decimal text to the nearest double. Out of range: an overflow is an error
// (a double cannot hold it and JSON cannot write infinity back); an underflow
// reads as the nearest tiny value or zero, which is what the number means.
bool preciseDouble(std::string_view text, double& out) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return std::isfinite(out);
  if (res.ec != std::errc::result_out_of_range) return false;
  // strtod needs a terminated string and rounds correctly in the C locale,
  // which this program never changes.
  std::string copy(text);
  errno = 0;
  out = std::strtod(copy.c_str(), nullptr);
  return std::isfinite(out);
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// The event handler: appends records in document order.
class DocumentBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  DocumentBuilder(size_t inputSize, const ReadOptions& o)
      : memberMaxValues_(o.memberMaxValues),
        memberMaxDepth_(o.memberMaxDepth),
        memberMaxTextBytes_(o.memberMaxTextBytes),
        maxNodes_(o.maxNodes) {
    // Most documents need about one record per 8 to 16 input bytes.
    recs_.reserve(std::min<size_t>(inputSize / 8 + 4, 1u << 16));
    pool_.reserve(std::min<size_t>(inputSize, 1u << 20));
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) { return open(NodeKind::List, ec); }
  bool on_array_end(std::size_t n, error_code&) {
    close(n);
    return true;
  }
  bool on_object_begin(error_code& ec) { return open(NodeKind::Map, ec); }
  bool on_object_end(std::size_t n, error_code&) {
    uint32_t idx = close(n);
    if (idx != kNoRecord && n > 1) dropDuplicates(idx);
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (!pruning_) appendText(s);
    checkMemberText();
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (!scalar(true, ec)) return false;
    if (pruning_) return true;
    if (!finishText(s, static_cast<uint8_t>(NodeKind::Text), ec)) return false;
    checkMemberText();
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (!pruning_) appendText(s);
    checkMemberText();
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (pruning_) return true;
    if (!finishText(s, kKey, ec)) return false;
    checkMemberText();
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    if (!pruning_) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, string_view s, error_code& ec) {
    if (!scalar(false, ec)) return false;
    if (pruning_) return true;
    Rec r = makeRec(NodeKind::Int);
    r.i = i;
    if (i == 0 && (number_.empty() ? (!s.empty() && s[0] == '-') : number_[0] == '-')) r.flags |= kNegZero;
    number_.clear();
    return push(r, ec);
  }
  bool on_uint64(uint64_t u, string_view, error_code& ec) {
    if (!scalar(false, ec)) return false;
    if (pruning_) return true;
    Rec r = makeRec(NodeKind::Uint);
    r.u = u;
    number_.clear();
    return push(r, ec);
  }
  bool on_double(double, string_view s, error_code& ec) {
    if (!scalar(false, ec)) return false;
    if (pruning_) return true;
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    Rec r = makeRec(NodeKind::Float);
    if (text.find_first_of(".eE") == std::string_view::npos) r.flags |= kIntLiteral;
    if (!preciseDouble(text, r.d)) {
      numberRange_ = true;
      ec = boost::json::error::exception;
      return false;
    }
    number_.clear();
    return push(r, ec);
  }
  bool on_bool(bool b, error_code& ec) {
    if (!scalar(false, ec)) return false;
    if (pruning_) return true;
    Rec r = makeRec(NodeKind::Bool);
    r.u = b ? 1 : 0;
    return push(r, ec);
  }
  bool on_null(error_code& ec) {
    if (!scalar(true, ec)) return false;
    if (pruning_) return true;
    return push(makeRec(NodeKind::Null), ec);
  }
  // Comments are off in the parse options; these are never called.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool numberRange() const { return numberRange_; }
  bool tooManyNodes() const { return tooManyNodes_; }

  Document take() {
    Document d;
    d.recs_ = std::move(recs_);
    d.pool_ = std::move(pool_);
    // The pool's address is kept in Nodes; an empty pool still needs one.
    if (d.pool_.empty()) d.pool_.push_back('\0');
    return d;
  }

 private:
  static constexpr uint32_t kNoRecord = UINT32_MAX;

  bool push(const Rec& r, error_code& ec) {
    if (maxNodes_ != 0 && recs_.size() >= maxNodes_) {
      tooManyNodes_ = true;
      ec = boost::json::error::exception;
      return false;
    }
    recs_.push_back(r);
    return true;
  }

  // Counts one value (a scalar, or a list or map being opened) against the
  // bounds of the member it lies in, and starts pruning that member when it
  // passes them. depth_ is the nesting of the value's parent.
  void countValue(bool text, size_t levels) {
    if (depth_ < 2) return;  // the root or its scalar entries
    if (depth_ == 2) {
      ++memberEntries_;
      if (!text) memberAllText_ = false;
    }
    if (pruning_) return;
    ++memberValues_;
    bool tooMany = memberMaxValues_ != 0 && memberValues_ > memberMaxValues_;
    bool tooDeep = memberMaxDepth_ != 0 && depth_ - 1 + levels > memberMaxDepth_;
    if (tooMany || tooDeep) startPruning();
  }

  // Prunes the current member once its texts pass their bound (a text in
  // pieces is judged by the pieces so far, so no long text is ever held).
  void checkMemberText() {
    if (pruning_ || depth_ < 2 || memberMaxTextBytes_ == 0) return;
    if (pool_.size() - memberPool_ > memberMaxTextBytes_) startPruning();
  }

  bool scalar(bool text, error_code&) {
    countValue(text, 0);
    return true;
  }

  // Drops everything kept of the current member's subtree but its own
  // record; the rest of it is read without keeping anything.
  void startPruning() {
    pruning_ = true;
    recs_.resize(memberRec_ + 1);
    pool_.resize(memberPool_);
    inText_ = false;
    number_.clear();
    while (open_.size() > 1 && open_.back() != memberRec_) open_.pop_back();
  }

  bool open(NodeKind k, error_code& ec) {
    countValue(false, 1);
    ++depth_;
    if (pruning_) return true;
    if (depth_ == 2) {
      memberRec_ = static_cast<uint32_t>(recs_.size());
      memberPool_ = pool_.size();
      memberValues_ = 0;
      memberEntries_ = 0;
      memberAllText_ = true;
    }
    open_.push_back(static_cast<uint32_t>(recs_.size()));
    return push(makeRec(k), ec);
  }

  // Gives the closed container's record, or kNoRecord inside a pruned
  // member.
  uint32_t close(std::size_t n) {
    --depth_;
    if (pruning_) {
      if (depth_ != 1) return kNoRecord;
      pruning_ = false;
      open_.pop_back();
      Rec& r = recs_[memberRec_];
      r.aux = 0;
      r.count = memberEntries_;
      r.flags |= kPruned | (memberAllText_ ? kAllText : 0);
      return kNoRecord;
    }
    uint32_t idx = open_.back();
    open_.pop_back();
    recs_[idx].aux = static_cast<uint32_t>(recs_.size() - idx - 1);
    recs_[idx].count = n;
    return idx;
  }

  void appendText(string_view s) {
    if (!inText_) {
      textStart_ = pool_.size();
      inText_ = true;
    }
    pool_.insert(pool_.end(), s.data(), s.data() + s.size());
  }

  bool finishText(string_view s, uint8_t kind, error_code& ec) {
    appendText(s);
    inText_ = false;
    Rec r{};
    r.kind = kind;
    r.offset = textStart_;
    r.aux = static_cast<uint32_t>(pool_.size() - textStart_);
    return push(r, ec);
  }

  std::string_view keyAt(uint32_t k) const {
    return std::string_view(pool_.data() + recs_[k].offset, recs_[k].aux);
  }

  // Marks every member of the map at idx whose key occurs again later, so the
  // last occurrence wins, and sets the map's count to the members left.
  void dropDuplicates(uint32_t idx) {
    keys_.clear();
    const Rec* base = recs_.data();
    const Rec* end = base + idx + 1 + recs_[idx].aux;
    for (const Rec* k = base + idx + 1; k < end; k = next(k + 1))
      keys_.push_back(static_cast<uint32_t>(k - base));

    size_t shadowed = 0;
    if (keys_.size() <= 16) {
      for (size_t i = 0; i < keys_.size(); ++i) {
        for (size_t j = i + 1; j < keys_.size(); ++j) {
          if (keyAt(keys_[i]) == keyAt(keys_[j])) {
            recs_[keys_[i]].flags |= kShadowed;
            ++shadowed;
            break;
          }
        }
      }
    } else {
      // Large maps: a hash of the last place of each key keeps this linear.
      std::unordered_map<std::string_view, uint32_t> last;
      last.reserve(keys_.size());
      for (uint32_t k : keys_) {
        auto [it, fresh] = last.try_emplace(keyAt(k), k);
        if (!fresh) {
          recs_[it->second].flags |= kShadowed;
          ++shadowed;
          it->second = k;
        }
      }
    }
    recs_[idx].count = keys_.size() - shadowed;
  }

  std::vector<Rec> recs_;
  std::vector<char> pool_;
  std::vector<uint32_t> open_;
  std::vector<uint32_t> keys_;
  std::string number_;
  size_t textStart_ = 0;
  bool inText_ = false;
  bool numberRange_ = false;
  bool tooManyNodes_ = false;

  const size_t memberMaxValues_;
  const size_t memberMaxDepth_;
  const size_t memberMaxTextBytes_;
  const size_t maxNodes_;
  size_t depth_ = 0;             // lists and maps open
  uint32_t memberRec_ = 0;       // record of the open list or map inside the root
  size_t memberPool_ = 0;        // text pool size when it opened
  size_t memberValues_ = 0;      // values kept in it so far
  uint64_t memberEntries_ = 0;   // its own entries so far
  bool memberAllText_ = true;    // each of them a text or null
  bool pruning_ = false;
};

Result<Document> ReadFirst(std::string_view text, std::string_view& rest, const ReadOptions& options) {
  rest = {};
  size_t maxBytes = std::min(options.maxBytes, kMaxBytesLimit);
  if (text.size() > maxBytes) {
    return Error::WithCause(
        fmt::format("json: input of {} bytes exceeds the limit of {} bytes", text.size(), maxBytes),
        ErrTooLarge);
  }
  boost::json::parse_options po;
  po.max_depth = std::clamp<size_t>(options.maxDepth, 1, kMaxDepthLimit);
  po.allow_comments = false;
  po.allow_trailing_commas = false;
  po.allow_invalid_utf8 = false;
  try {
    boost::json::basic_parser<DocumentBuilder> parser(po, text.size(), options);
    boost::json::error_code ec;
    size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (parser.handler().numberRange()) {
      return Error::WithCause(fmt::format("json: number out of range at offset {}", n), ErrNumberRange);
    }
    if (parser.handler().tooManyNodes()) {
      return Error::WithCause(fmt::format("json: more than {} values at offset {}", options.maxNodes, n),
                              ErrTooLarge);
    }
    if (ec == boost::json::error::too_deep) {
      return Error::WithCause(fmt::format("json: nesting deeper than {} at offset {}", po.max_depth, n),
                              ErrTooDeep);
    }
    if (ec || !parser.done()) {
      std::string what = ec ? ec.message() : std::string("incomplete JSON");
      if (text.empty()) what = "empty input";
      return Error::WithCause(fmt::format("json: syntax error at offset {}: {}", n, what), ErrSyntax);
    }
    while (n < text.size() && isJsonSpace(text[n])) ++n;
    rest = text.substr(n);
    return parser.handler().take();
  } catch (const std::bad_alloc&) {
    return Error::WithCause("json: out of memory", ErrTooLarge);
  } catch (...) {
    return Error::WithCause("json: reader failed", ErrSyntax);
  }
}

Result<Document> Read(std::string_view text, const ReadOptions& options) {
  std::string_view rest;
  auto doc = ReadFirst(text, rest, options);
  if (doc.ok() && !rest.empty()) {
    return Error::WithCause(
        fmt::format("json: content after the document at offset {}", text.size() - rest.size()),
        ErrTrailingContent);
  }
  return doc;
}

Result<Value> ReadValue(std::string_view text, const ReadOptions& options) {
  auto doc = Read(text, options);
  if (!doc) return doc.error();
  try {
    return doc->Root().ToValue();
  } catch (const std::bad_alloc&) {
    return Error::WithCause("json: out of memory", ErrTooLarge);
  }
}

// ---- Node ----

bool Node::IsIntegerLiteral() const noexcept {
  switch (kind()) {
    case NodeKind::Int:
    case NodeKind::Uint:
      return true;
    case NodeKind::Float:
      return (rec_->flags & kIntLiteral) != 0;
    default:
      return false;
  }
}

std::optional<bool> Node::AsBool() const noexcept {
  if (kind() != NodeKind::Bool) return std::nullopt;
  return rec_->u != 0;
}

std::optional<int64_t> Node::AsInt64() const noexcept {
  if (kind() != NodeKind::Int) return std::nullopt;
  return rec_->i;
}

std::optional<uint64_t> Node::AsUint64() const noexcept {
  if (kind() == NodeKind::Uint) return rec_->u;
  if (kind() == NodeKind::Int && rec_->i >= 0) return static_cast<uint64_t>(rec_->i);
  return std::nullopt;
}

std::optional<double> Node::AsDouble() const noexcept {
  switch (kind()) {
    case NodeKind::Int:
      if (rec_->flags & kNegZero) return -0.0;
      return static_cast<double>(rec_->i);
    case NodeKind::Uint:
      return static_cast<double>(rec_->u);
    case NodeKind::Float:
      return rec_->d;
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> Node::AsText() const noexcept {
  if (kind() != NodeKind::Text) return std::nullopt;
  return std::string_view(pool_ + rec_->offset, rec_->aux);
}

size_t Node::size() const noexcept {
  return IsList() || IsMap() ? static_cast<size_t>(rec_->count) : 0;
}

bool Node::IsPruned() const noexcept {
  return (IsList() || IsMap()) && (rec_->flags & kPruned) != 0;
}

bool Node::PrunedEntriesAllText() const noexcept {
  return IsPruned() && (rec_->flags & kAllText) != 0;
}

Node::ElementIterator& Node::ElementIterator::operator++() noexcept {
  rec_ = next(rec_);
  return *this;
}

Node::Elements Node::elements() const noexcept {
  if (!IsList()) return {};
  return {ElementIterator(rec_ + 1, pool_), ElementIterator(next(rec_), pool_)};
}

Node::MemberIterator::MemberIterator(const Rec* rec, const Rec* end, const char* pool) noexcept
    : rec_(rec), end_(end), pool_(pool) {
  skipShadowed();
}

void Node::MemberIterator::skipShadowed() noexcept {
  while (rec_ != end_ && (rec_->flags & kShadowed)) rec_ = next(rec_ + 1);
}

Member Node::MemberIterator::operator*() const noexcept {
  return Member{std::string_view(pool_ + rec_->offset, rec_->aux), Node(rec_ + 1, pool_)};
}

Node::MemberIterator& Node::MemberIterator::operator++() noexcept {
  rec_ = next(rec_ + 1);
  skipShadowed();
  return *this;
}

Node::Members Node::members() const noexcept {
  if (!IsMap()) return {};
  const Rec* end = next(rec_);
  return {MemberIterator(rec_ + 1, end, pool_), MemberIterator(end, end, pool_)};
}

std::optional<Node> Node::Find(std::string_view key) const noexcept {
  for (const Member& m : members()) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

Value Node::ToValue() const {
  switch (kind()) {
    case NodeKind::Null:
      return Value();
    case NodeKind::Bool:
      return Value(rec_->u != 0);
    case NodeKind::Int:
    case NodeKind::Uint:
    case NodeKind::Float:
      return Value(*AsDouble());
    case NodeKind::Text:
      return Value(*AsText());
    case NodeKind::List: {
      List l;
      l.reserve(size());
      for (Node e : elements()) l.push_back(e.ToValue());
      return Value(std::move(l));
    }
    case NodeKind::Map: {
      Map m;
      for (const Member& mb : members()) m.insert_or_assign(std::string(mb.key), mb.value.ToValue());
      return Value(std::move(m));
    }
  }
  return Value();
}

}  // namespace zantor::platform::json
