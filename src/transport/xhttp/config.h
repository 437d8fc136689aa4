// The settings one XHTTP client runs on, as the adapters fill them from
// their "xhttp-opts", and the range settings ("100-1000", "30") that many of
// them are written as. The texts stay as configured: defaults are applied
// where a value is used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zantor::transport::xhttp {

using runtime::Error;
using runtime::Result;

// A closed interval of integers, 0 <= Min <= Max once parsed.
struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  // Min when Min == Max, else a uniform pick in [Min, Max].
  int64_t Rand() const;
  bool operator==(const Range&) const = default;
};

// The longest padding a request carries. It travels in a header, the query
// or a cookie of every request, and HTTP servers refuse request heads past
// a megabyte by default; a longer one would only have each request built
// in memory of that size (a 10^12 range took all of it) to be refused.
inline constexpr int64_t kMaxXPaddingBytes = 1 << 20;

// "N" or "A-B" (blanks around the numbers allowed); a blank text parses
// fallback instead.
Result<Range> ParseRange(std::string_view text, std::string_view fallback);

// A uniform integer in [lo, hi] from the general (non-cryptographic) source.
int64_t RandBetween(int64_t lo, int64_t hi);

struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
};

struct Config {
  std::string Host;
  std::string Path;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  std::optional<xhttp::ReuseConfig> ReuseConfig;
  std::shared_ptr<Config> DownloadConfig;

  // The packet-up limits. A per-request limit whose range reaches down to 0
  // is refused: a drawn limit of 0 would leave the upload writer unable to
  // place a single byte, and its writes would wait for ever.
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  // "invalid x-padding-bytes: ..." on a bad range, or one past
  // kMaxXPaddingBytes.
  Result<Range> GetNormalizedXPaddingBytes() const;
  // The chunk size range of data carried in headers or cookies.
  Result<Range> GetNormalizedUplinkChunkSize() const;

  // The request URL path: Path or "/", with "/" in front and behind.
  std::string NormalizedPath() const;
};

}  // namespace zantor::transport::xhttp
