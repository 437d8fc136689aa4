/*
 * Turns the text of a padding scheme into a checked, read-only factory and draws record sizes from
 * it. Each item is tested against the limits before a factory is handed out, and drawing later
 * parses the same items with the same helper, so both agree on which ones count. A replacement
 * reaches the shared cell only after it has passed.
 */
#include "transport/anytls/session/padding.h"

#include <openssl/md5.h>

#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"

namespace zantor::transport::anytls::session {

const std::string_view DefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// The pieces are views into s, so its text must outlive them. Empty pieces are kept: "100-" split
// at '-' gives "100" and "".
std::vector<std::string_view> splitPadding(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// One item of a size list, without drawing: a range (lo <= hi, lo > 0),
// a check mark, or nothing.
struct paddingItem {
  enum Kind { None, Range, Check } kind = None;
  int64_t lo = 0, hi = 0;
  // The largest size the item can give.
  int64_t Max() const { return lo == hi ? lo : hi - 1; }
};

paddingItem parsePaddingItem(std::string_view item) {
  if (item == "c") return {paddingItem::Check};
  auto parts = splitPadding(item, '-');
  int64_t a = 0, b = 0;
  if (parts.size() != 2 || !ParseDecimal(parts[0], &a) || !ParseDecimal(parts[1], &b)) return {};
  if (a > b) std::swap(a, b);
  if (a <= 0) return {};
  return {paddingItem::Range, a, b};
}

// Uniform in [0, n) by rejection from 64 random bits.
uint64_t paddingUniform(uint64_t n) {
  // The largest multiple of n that UINT64_MAX allows; taking v % n only below it keeps each result
  // equally likely. n must not be 0, so the caller draws only when hi differs from lo.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = 0;
    platform::crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (v < limit) return v % n;
  }
}

bool paddingLinesFit(const StringMap& m) {
  for (const auto& [key, value] : m) {
    bool first = true;
    size_t sizes = 0;
    for (auto item : splitPadding(value, ',')) {
      auto it = parsePaddingItem(item);
      if (key == "0" && first) {
        // The preface's length is its line's first size; a check mark
        // there would leave the length out of step with the zero bytes.
        if (it.kind == paddingItem::Check) return false;
        if (it.kind == paddingItem::Range && it.Max() > kMaxPrefacePadding) return false;
      }
      if (it.kind == paddingItem::Range) {
        if (it.Max() > kMaxRecordSize || ++sizes > kMaxPaddingSizes) return false;
      }
      // Ignored items do not use up the first place, because drawing drops them too: in
      // "junk,10-20" the preface takes its length from the range.
      if (it.kind != paddingItem::None) first = false;
    }
  }
  return true;
}

}  // namespace

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> out;
  // Keys match as exact text, so " 1" is not packet 1. Stop is not consulted here: packet 0's line
  // sizes the preface even under stop=0.
  auto line = scheme.find(std::to_string(pkt));
  if (line == scheme.end()) return out;
  for (auto item : splitPadding(line->second, ',')) {
    auto it = parsePaddingItem(item);
    if (it.kind == paddingItem::Check) {
      out.push_back(kCheckMark);
    } else if (it.kind == paddingItem::Range) {
      out.push_back(it.lo == it.hi ? it.lo : it.lo + int64_t(paddingUniform(uint64_t(it.hi - it.lo))));
    }
  }
  return out;
}

PaddingFactoryPtr NewPaddingFactory(std::string_view raw) {
  auto f = std::make_shared<PaddingFactory>();
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), digest);
  f->Md5 = platform::encoding::HexEncode(digest);
  f->RawScheme = std::string(raw);
  f->scheme = StringMapFromBytes(raw);
  auto stop = f->scheme.find("stop");
  int64_t v = 0;
  if (f->scheme.empty() || stop == f->scheme.end() || !ParseDecimal(stop->second, &v)) return nullptr;
  if (v < 0 || v > kMaxPaddingStop) return nullptr;
  if (!paddingLinesFit(f->scheme)) return nullptr;
  f->Stop = static_cast<uint32_t>(v);
  return f;
}

bool UpdatePaddingScheme(std::string_view raw, PaddingCell& cell) {
  auto f = NewPaddingFactory(raw);
  if (!f) return false;
  // Sessions that loaded the earlier factory keep it alive through their own pointer; only later
  // loads see this one.
  cell.Store(std::move(f));
  return true;
}

PaddingCellPtr NewDefaultPaddingCell() {
  return std::make_shared<PaddingCell>(NewPaddingFactory(DefaultPaddingScheme));
}

}  // namespace zantor::transport::anytls::session
