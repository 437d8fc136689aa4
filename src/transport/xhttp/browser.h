// Browser header sets for XHTTP requests: a request looks like a background
// fetch of a current desktop browser. The configured User-Agent picks the
// browser ("chrome", "edge", "firefox", "safari", "curl", or "platform" for
// the HTTP client's own default); any other User-Agent is sent as it is with
// nothing added. Browser versions follow the calendar, worked out once per
// process from the date with a random lag, so a long-lived build does not
// keep announcing a browser nobody runs any more.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace zantor::transport::xhttp {

// The keyword that hands the User-Agent back to the HTTP client.
inline constexpr std::string_view kPlatformUserAgent = "platform";

// Versions at Unix time t with the random draw r in [0, 1).
int ChromeVersion(int64_t t, double r);
int FirefoxVersion(int64_t t, double r);
int CurlVersion(int64_t t, double r);
// localYear: the calendar year of t in local time.
std::string SafariVersion(int64_t t, int localYear, double r);

// The Sec-CH-UA brand entries of Chrome (or Edge) version v, in their
// unshuffled order, and the header value (shuffled and joined).
std::array<std::string, 3> getUngreasedChUa(int v, bool edge);
std::string getGreasedChUa(int v, bool edge);

// The versions this process announces (worked out at first use).
struct BrowserVersions {
  int chrome = 0;
  int firefox = 0;
  int curl = 0;
  std::string safari;
};
const BrowserVersions& StartupVersions();

// Dresses h as the browser its User-Agent names (kind: "fetch").
void TryDefaultHeadersWith(platform::http::Header& h, std::string_view kind);
void applyMasqueradedHeaders(platform::http::Header& h, std::string_view browser, std::string_view kind,
                             const BrowserVersions& v);

}  // namespace zantor::transport::xhttp
