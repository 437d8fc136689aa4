#include "common/convert/convert.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <vector>

#include "common/utils/uuid.h"
#include "platform/encoding/base64.h"

namespace zantor::common::convert {

namespace {

// Suffixes of large public content-delivery networks; the one with a
// hyphen attaches to the label as a sub-label of its own.
constexpr std::array<std::string_view, 20> kHostSuffixes = {
    ".cloudfront.net",   ".akamaized.net",
    ".edgekey.net",      ".edgesuite.net",
    ".fastly.net",       ".azureedge.net",
    ".azurefd.net",      ".b-cdn.net",
    ".cdn77.org",        ".kxcdn.com",
    ".llnwd.net",        ".hwcdn.net",
    ".stackpathdns.com", ".cdn.cloudflare.net",
    ".alikunlun.com",    ".cdngc.net",
    ".akamaihd.net",     ".gcdn.co",
    ".footprint.net",    "-cdn.global.ssl.fastly.net",
};

// 250 Chrome User-Agents: fifty releases on five platforms, most of them
// Windows, some Android, a few desktop Linux and macOS.
const std::vector<std::string>& userAgents() {
  static const std::vector<std::string> table = [] {
    const std::array<std::string_view, 5> platforms = {"Windows NT 10.0; Win64; x64",
                                                       "Windows NT 10.0; WOW64", "Windows NT 6.1; Win64; x64",
                                                       "Linux; Android 10; K", "X11; Linux x86_64"};
    std::vector<std::string> t;
    for (int major = 70; major < 120; ++major) {
      for (size_t p = 0; p < platforms.size(); ++p) {
        std::string_view platform = platforms[p];
        // Every fourth desktop-Linux slot reads as a Mac instead.
        if (p == 4 && major % 4 == 0) platform = "Macintosh; Intel Mac OS X 10_15_7";
        bool mobile = p == 3;
        t.push_back("Mozilla/5.0 (" + std::string(platform) +
                    ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + std::to_string(major) + ".0." +
                    std::to_string(3538 + (major - 70) * 60) + "." + std::to_string(100 + major) +
                    (mobile ? " Mobile" : "") + " Safari/537.36");
      }
    }
    return t;
  }();
  return table;
}

// The process-wide generator of these choices, seeded once.
size_t pick(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng = [] {
    uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
    return std::mt19937_64(seed);
  }();
  std::lock_guard lk(mu);
  return size_t(rng() % n);
}

}  // namespace

size_t HostSuffixCount() {
  return kHostSuffixes.size();
}

size_t UserAgentCount() {
  return userAgents().size();
}

std::string_view UserAgentAt(size_t i) {
  return userAgents().at(i);
}

std::string RandHostFrom(std::string_view s, size_t index) {
  std::string_view suffix = kHostSuffixes[index % kHostSuffixes.size()];
  // 16 bytes give 22 characters; removing "-" and "_" rarely takes more
  // than a few. Should fewer than 8 remain, the name is what is left.
  if (s.size() < 8) return std::string(s) + std::string(suffix);
  std::string host;
  host += s.substr(0, 3);
  host += "---";
  host += s.substr(6, 2);
  host += "-";
  host += s.substr(s.size() - 8);
  host += suffix;
  return host;
}

std::string RandHost() {
  auto id = utils::NewUUIDV4();
  std::array<uint8_t, 16> bytes{};
  if (id) bytes = id->bytes;
  std::string s = platform::encoding::RawURLBase64.Encode(bytes);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
  std::erase_if(s, [](char c) { return c == '-' || c == '_'; });
  return RandHostFrom(s, pick(kHostSuffixes.size()));
}

void SetUserAgent(platform::http::Header& header) {
  if (!header.Get("User-Agent").empty()) return;
  header.Set("User-Agent", userAgents()[pick(userAgents().size())]);
}

}  // namespace zantor::common::convert
