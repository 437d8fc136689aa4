/*
 * Builds the browser identity headers put on outgoing requests. One clock reading and a random
 * draw per browser become version numbers, kept for the life of the process. The entry point reads
 * the User-Agent keyword and hands it, with those versions, to the function that writes the
 * headers. The version functions depend on their arguments alone, so a fixed time and draw give a
 * fixed result.
 */
#include "transport/xhttp/browser.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

namespace zantor::transport::xhttp {

namespace {

constexpr int64_t kDay = 86400;

int64_t days(int64_t t) {
  return t / kDay;
}

// Unix seconds of y-m-d 00:00 UTC.
int64_t dateUTC(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return duration_cast<seconds>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch()).count();
}

// Minor version by the number of 15-day steps since the yearly release, 0 to 24.
constexpr int kSafariMinor[25] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

std::string chromeUA(int v) {
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
         std::to_string(v) + ".0.0.0 Safari/537.36";
}

// One generator per thread, seeded at its first use, so callers need no lock.
double draw() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(g);
}

}  // namespace

// Squaring r favours short lags: r = 0.5 gives 26 days, and the most is 104. Seventy days after
// the base date that lag leaves (70 - 26 - 35) / 35 = 0, so 144; with no lag it is 145.
int ChromeVersion(int64_t t, double r) {
  int64_t lag = static_cast<int64_t>(std::floor(105 * r * r));
  return static_cast<int>(144 + (days(t) - days(dateUTC(2026, 1, 13)) - lag - 35) / 35);
}

int FirefoxVersion(int64_t t, double r) {
  int64_t lag = static_cast<int64_t>(std::floor(50 * r * r));
  return static_cast<int>(128 + (days(t) - days(dateUTC(2024, 7, 29)) - lag - 25) / 30);
}

// Yields the middle number of 8.N.0. With r = 0.5 the lag is 41, so day 386 gives (386 - 41 - 60)
// / 57 = 5.
int CurlVersion(int64_t t, double r) {
  int64_t lag = static_cast<int64_t>(std::floor(165 * r * r));
  return static_cast<int>((days(t) - days(dateUTC(2023, 3, 20)) - lag - 60) / 57);
}

// The release falls 0 to 74 days after 23 September. For 1 March 2026 and r = 0.5, the 2026
// release (2 October) is still ahead, so 2025's counts: 150 days make k = 10, hence "26.3".
std::string SafariVersion(int64_t t, int y, double r) {
  int64_t b = static_cast<int64_t>(std::floor(75 * r * r * r));
  int64_t release = dateUTC(y, 9, 23) + b * kDay;
  if (t < release) {
    --y;
    release = dateUTC(y, 9, 23) + b * kDay;
  }
  int64_t k = (t - release) / 1296000;
  // Keeps k inside the 25-entry table even when y does not match t.
  if (k < 0) k = 0;
  if (k > 24) k = 24;
  return std::to_string(y - 1999) + "." + std::to_string(kSafariMinor[k]);
}

// For v = 144 the remainders 1, 2 and 0 give "Not(A:Brand" with version "8". v must not be
// negative, as its remainders index the tables.
std::array<std::string, 3> getUngreasedChUa(int v, bool edge) {
  static constexpr char kGrease[] = {' ', '(', ':', '-', '.', '/', ')', ';', '=', '?', '_'};
  static constexpr const char* kGreaseVersion[] = {"8", "99", "24"};
  std::string vs = std::to_string(v);
  std::string grease = std::string("\"Not") + kGrease[v % 11] + "A" + kGrease[(v + 1) % 11] + "Brand\";v=\"" +
                       kGreaseVersion[v % 3] + "\"";
  return {grease, "\"Chromium\";v=\"" + vs + "\"",
          std::string(edge ? "\"Microsoft Edge\"" : "\"Google Chrome\"") + ";v=\"" + vs + "\""};
}

std::string getGreasedChUa(int v, bool edge) {
  static constexpr int kPerms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  auto entries = getUngreasedChUa(v, edge);
  std::array<std::string, 3> out;
  const int* perm = kPerms[v % 6];
  // perm[i] is the slot entry i moves to, not the one it comes from. Version 145 uses {0, 2, 1},
  // which puts the browser's own brand before Chromium.
  for (int i = 0; i < 3; ++i) out[perm[i]] = entries[i];
  return out[0] + ", " + out[1] + ", " + out[2];
}

const BrowserVersions& StartupVersions() {
  // The static's initializer runs once even if several threads arrive together; later calls return
  // the same object.
  static const BrowserVersions v = [] {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    time_t tt = static_cast<time_t>(now);
    struct tm local {};
    localtime_r(&tt, &local);
    BrowserVersions out;
    out.chrome = ChromeVersion(now, draw());
    out.firefox = FirefoxVersion(now, draw());
    out.curl = CurlVersion(now, draw());
    out.safari = SafariVersion(now, local.tm_year + 1900, draw());
    return out;
  }();
  return v;
}

void TryDefaultHeadersWith(platform::http::Header& h, std::string_view kind) {
  if (!h.Has("User-Agent")) {
    applyMasqueradedHeaders(h, "chrome", kind, StartupVersions());
    return;
  }
  // A copy, so the keyword stays valid while the header it came from is overwritten.
  std::string ua = h.Get("User-Agent");
  if (ua == "chrome" || ua == "edge" || ua == "firefox" || ua == "safari" || ua == "curl" ||
      ua == kPlatformUserAgent) {
    applyMasqueradedHeaders(h, ua, kind, StartupVersions());
  }
}

void applyMasqueradedHeaders(platform::http::Header& h, std::string_view browser, std::string_view kind,
                             const BrowserVersions& v) {
  bool chrome = browser == "chrome", edge = browser == "edge";
  if (chrome || edge) {
    h.Set("Sec-CH-UA", getGreasedChUa(v.chrome, edge));
    h.Set("Sec-CH-UA-Mobile", "?0");
    h.Set("Sec-CH-UA-Platform", "\"Windows\"");
    h.Set("DNT", "1");
    h.Set("User-Agent", edge ? chromeUA(v.chrome) + " Edg/" + std::to_string(v.chrome) + ".0.0.0"
                             : chromeUA(v.chrome));
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "firefox") {
    std::string f = std::to_string(v.firefox);
    h.Set("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + f + ".0) Gecko/20100101 Firefox/" + f +
                            ".0");
    h.Set("DNT", "1");
    h.Set("Accept-Language", "en-US,en;q=0.5");
  } else if (browser == "safari") {
    h.Set("User-Agent",
          "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
              v.safari + " Safari/605.1.15");
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "curl") {
    h.Set("User-Agent", "curl/8." + std::to_string(v.curl) + ".0");
    return;
  } else if (browser == kPlatformUserAgent) {
    // The keyword itself must not go out as a User-Agent.
    h.Del("User-Agent");
    return;
  } else {
    return;
  }
  // Only the browser branches get here; curl, the platform keyword and unknown names have already
  // returned.
  if (kind != "fetch") return;
  h.Set("Sec-Fetch-Mode", "cors");
  h.Set("Sec-Fetch-Dest", "empty");
  h.Set("Sec-Fetch-Site", "same-origin");
  // From here on, values already present in h win, unlike the headers set above.
  if (!h.Has("Priority")) {
    h.Set("Priority", browser == "firefox" ? "u=4" : browser == "safari" ? "u=3, i" : "u=1, i");
  }
  if (!h.Has("Cache-Control")) h.Set("Cache-Control", "no-cache");
  if (!h.Has("Pragma")) h.Set("Pragma", "no-cache");
  if (!h.Has("Accept")) h.Set("Accept", "*/*");
}

}  // namespace zantor::transport::xhttp
