/*
 * Turns range settings kept as text into checked integer intervals, draws random values from such
 * intervals, and puts slashes around the request path. Each range getter passes its text to
 * ParseRange and then applies its own limits, prefixing parse errors with the setting's name. The
 * getters are const and store nothing, so a text is parsed again on each call.
 */
#include "transport/xhttp/config.h"

#include <charconv>
#include <random>

#include "runtime/errorf.h"

namespace zantor::transport::xhttp {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The whole text must be consumed, so "12a" fails. from_chars takes no "+" itself, hence the skip;
// "+5" gives 5, while "+-5" is left intact and fails.
Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // A leading "+" is taken, as decimal parsers commonly do.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') ++first;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) return runtime::Errorf("parsing \"{}\": value out of range", s);
  if (s.empty() || ec != std::errc() || p != last) return runtime::Errorf("parsing \"{}\": invalid syntax", s);
  return v;
}

// One generator per thread, seeded on that thread's first use, so draws need no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{[] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }()};
  return g;
}

}  // namespace

int64_t RandBetween(int64_t lo, int64_t hi) {
  // uniform_int_distribution requires lo <= hi; an inverted pair yields lo.
  if (hi <= lo) return lo;
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng());
}

int64_t Range::Rand() const {
  return RandBetween(Min, Max);
}

Result<Range> ParseRange(std::string_view text, std::string_view fallback) {
  if (trim(text).empty()) text = fallback;
  std::string_view t = trim(text);
  // Any dash is a separator, never a sign: "-5" splits into "" and "5" and fails on the empty
  // half.
  size_t dash = t.find('-');
  if (dash == std::string_view::npos) {
    auto n = parseInt(t);
    if (!n) return n.error();
    return Range{*n, *n};
  }
  if (t.find('-', dash + 1) != std::string_view::npos) return runtime::Errorf("invalid range: {}", t);
  auto a = parseInt(trim(t.substr(0, dash)));
  if (!a) return a.error();
  auto b = parseInt(trim(t.substr(dash + 1)));
  if (!b) return b.error();
  if (*a < 0 || *b < *a) return runtime::Errorf("invalid range: {}", t);
  return Range{*a, *b};
}

Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  auto r = ParseRange(ScMaxEachPostBytes, "1000000");
  if (!r) return runtime::Wrapf(r.error(), "invalid sc-max-each-post-bytes");
  // "0-500" is refused here, although the interval getter below accepts "0-30".
  if (r->Max == 0 || r->Min == 0) return Error::New("invalid sc-max-each-post-bytes: must be greater than zero");
  return r;
}

Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  auto r = ParseRange(ScMinPostsIntervalMs, "30");
  if (!r) return runtime::Wrapf(r.error(), "invalid sc-min-posts-interval-ms");
  if (r->Max == 0) return Error::New("invalid sc-min-posts-interval-ms: must be greater than zero");
  return r;
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  auto r = ParseRange(XPaddingBytes, "100-1000");
  if (!r) return runtime::Wrapf(r.error(), "invalid x-padding-bytes");
  // Checking Max is enough, since ParseRange ensures Min <= Max.
  if (r->Max > kMaxXPaddingBytes) {
    return runtime::Errorf("invalid x-padding-bytes: {} is past {}", r->Max, kMaxXPaddingBytes);
  }
  return r;
}

Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  Range def = UplinkDataPlacement == "cookie" ? Range{2048, 3072} : Range{3072, 4096};
  if (trim(UplinkChunkSize).empty()) return def;
  auto r = ParseRange(UplinkChunkSize, "");
  if (!r) return runtime::Wrapf(r.error(), "invalid uplink-chunk-size");
  // "0" and "0-0" select the default, like a blank text.
  if (r->Max == 0) return def;
  // Raising both ends keeps Min <= Max: "10-100" becomes 64-100 and "10-20" becomes 64-64.
  r->Min = std::max<int64_t>(r->Min, 64);
  r->Max = std::max<int64_t>(r->Max, 64);
  return r;
}

std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (!p.starts_with("/")) p.insert(p.begin(), '/');
  // "a" becomes "/a/", while "/" already passes both checks and stays single.
  if (!p.ends_with("/")) p.push_back('/');
  return p;
}

}  // namespace zantor::transport::xhttp
