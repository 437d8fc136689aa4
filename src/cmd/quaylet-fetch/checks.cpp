// The checks of one request, in the order of the answer table: method, URL,
// the two plain-HTTP permissions, sizes, timeout, response limit, headers
// and the proxy map.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "cmd/quaylet-fetch/request.h"
#include "common/structure/structure.h"
#include "platform/socksaddr/socksaddr.h"

namespace quaylet {

namespace json = zantor::platform::json;
using zantor::common::structure::EqualFold;
using zantor::common::structure::FoldCase;

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

struct ParsedURL {
  std::string scheme;    // lower case
  std::string hostPort;  // host and port as written
  std::string path;      // as written (escapes kept)
};

// A port written in a URL: digits (the grammar allows no sign) whose value
// is 1 to 65535, leading zeros allowed. Empty means the scheme's port.
bool ValidURLPort(std::string_view port) {
  size_t digits = port.find_first_not_of('0');
  if (digits == std::string_view::npos) return port.empty();  // "0", "00": port 0
  std::string_view value = port.substr(digits);
  return value.size() < 5 || (value.size() == 5 && value <= "65535");
}

// A URL's host follows the rule of a proxy's server: an IP address or a
// host name of ASCII letters, digits, '-' and '_' in dotted labels (a final
// dot allowed), not all digits. "12345" or "1.2.3", which no look-up
// answers and some resolvers read as an address, is refused here as it is
// as a server; so are escapes ("%61.test") and the other characters a URL
// allows in a host but no name holds. An IPv6 address goes to the proxy,
// which may reach it, and is kept; an IPvFuture literal names nothing.
bool ValidURLHost(boost::urls::host_type type, std::string_view host) {
  switch (type) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name:
      return host != "." && zantor::platform::socksaddr::IsDomainName(host);
    default:
      return false;
  }
}

// A request URL: absolute, with a host and a port that can be dialled,
// without user information or fragment, at most 16384 bytes.
std::optional<ParsedURL> ParseRequestURL(std::string_view text) {
  if (text.size() > kMaxURLBytes) return std::nullopt;
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  if (!u->has_authority() || u->has_userinfo() || u->has_fragment()) return std::nullopt;
  std::string_view host = u->encoded_host();
  if (host.empty() || host == "[]") return std::nullopt;
  if (!ValidURLHost(u->host_type(), host)) return std::nullopt;
  // Port 0 and ports past 16 bits reach no server: refused here rather
  // than failing at the dial as a network error. A path after the
  // authority starts with "/": the parser takes "a.test:-1/" as an empty
  // port and the path "-1/", a negative port in all but name.
  if (u->has_port() && !ValidURLPort(u->port())) return std::nullopt;
  if (!u->encoded_path().empty() && u->encoded_path().front() != '/') return std::nullopt;
  ParsedURL p;
  p.scheme = FoldCase(u->scheme());
  p.hostPort = std::string(u->encoded_host_and_port());
  p.path = std::string(u->encoded_path());
  return p;
}

struct Route {
  std::string_view path;
  std::string_view method;
};
constexpr std::array<Route, 5> kAccountRoutes = {{
    {"/api/v1/user/info", "GET"},
    {"/api/v1/user/plan/fetch", "GET"},
    {"/api/v1/guest/comm/config", "GET"},
    {"/api/v1/user/getSubscribe", "GET"},
    {"/api/v1/passport/auth/login", "POST"},
}};

bool AllowedHTTPAccount(const Request& req, const ParsedURL& u, const std::string& method) {
  if (!req.AllowHTTPAccount || req.AllowHTTPSubscription || u.scheme != "http") return false;
  const std::string* origin = nullptr;
  if (req.Brand == "tolvin") origin = &Origins().Tolvin;
  if (req.Brand == "brenhaxel") origin = &Origins().Brenhaxel;
  if (!origin || origin->empty() || u.hostPort != *origin) return false;
  // The path is compared as written: an escaped form of a route (such as
  // %69nfo for info) is not the route.
  return std::any_of(kAccountRoutes.begin(), kAccountRoutes.end(),
                     [&](const Route& r) { return u.path == r.path && method == r.method; });
}

bool HasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A header name is a token: at least one byte, each a letter, a digit or one
// of !#$%&'*+-.^_`|~. Anything else (a blank, a colon, DEL, a byte from 0x80
// up) cannot be sent as a name, and refusing it here keeps a caller's error
// from looking like a network failure later.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A header value may hold blanks, tabs and bytes from 0x80 up, but no other
// control character (0x00 to 0x1F and DEL).
bool ValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Keys normalized by dropping "_" and "-" and folding case, with the same
// folding the option decoder uses. The normalized form covers every key the
// decoder's matching could read as one of these options (it only folds case
// and reads "_" as "-") and more besides: for settings that must be absent
// or off, refusing a key no reader takes costs nothing. A setting that must
// be present is looked up with the decoder's own matching instead
// (PinsHostKey), since a key that merely looks like it is never read.
constexpr std::array<std::string_view, 7> kCertKeys = {"skipcertverify",
                                                       "skipcertificateverify",
                                                       "skipcertificateverification",
                                                       "allowinsecure",
                                                       "insecureskipverify",
                                                       "insecure",
                                                       "disablecertificateverification"};
constexpr std::array<std::string_view, 3> kDialerKeys = {"dialerproxy", "interfacename", "routingmark"};
// The SSH adapter's key of its pinned server keys.
constexpr std::string_view kHostKeyField = "host-key";

std::string NormalizeKey(std::string_view k) {
  std::string out;
  for (char c : k) {
    if (c != '_' && c != '-') out.push_back(c);
  }
  return FoldCase(out);
}

bool IsZeroNumber(const json::Value& v) {
  const double* d = v.AsNumber();
  return d && *d == 0;
}

}  // namespace

bool ExplicitFalse(const json::Value& v) {
  if (const std::string* s = v.AsText()) {
    std::string t = FoldCase(Trim(*s));
    return t == "false" || t == "0";
  }
  if (const bool* b = v.AsBool()) return !*b;
  if (const double* d = v.AsNumber()) return *d == 0;
  return false;
}

bool SafeProxy(json::Value& v) {
  if (json::List* l = v.AsList()) {
    for (auto& item : *l) {
      if (!SafeProxy(item)) return false;
    }
    return true;
  }
  json::Map* m = v.AsMap();
  if (!m) return true;
  for (auto& [key, value] : *m) {
    std::string k = NormalizeKey(key);
    if (std::find(kCertKeys.begin(), kCertKeys.end(), k) != kCertKeys.end()) {
      if (!ExplicitFalse(value)) return false;
      value = json::Value(false);
    } else if (std::find(kDialerKeys.begin(), kDialerKeys.end(), k) != kDialerKeys.end()) {
      bool emptyText = value.AsText() && value.AsText()->empty();
      if (!value.IsNull() && !emptyText && !IsZeroNumber(value)) return false;
      // Accepted as none, so made none (null keeps the default, which is
      // none): read as it stands, a 0 in a text key would name the
      // interface or proxy "0", and an empty text in the integer key would
      // not decode at all.
      value = json::Value();
    }
    // Nested maps and lists are checked (and rewritten) in place. A value
    // replaced above was a scalar, which is safe as read.
    if (!SafeProxy(value)) return false;
  }
  return true;
}

bool PinsHostKey(const json::Value& v) {
  const json::Map* m = v.AsMap();
  if (!m) return true;
  auto type = m->find("type");
  if (type == m->end() || !type->second.AsText() || *type->second.AsText() != "ssh") return true;
  // Without a pinned key the SSH client accepts any server, and the login
  // and every byte would go to whoever answers in its place. Which keys
  // count is the decoder's own matching: a spelling it does not read as
  // host-key pins nothing. Every spelling it does read must hold keys,
  // whichever of them it picks.
  const auto& settings = zantor::common::structure::ProxySettings();
  bool found = false;
  for (const auto& [key, value] : *m) {
    if (!zantor::common::structure::KeyMatches(settings, key, kHostKeyField)) continue;
    const json::List* keys = value.AsList();
    if (!keys || keys->empty()) return false;
    found = true;
  }
  return found;
}

namespace {

Response CheckAndRun(const zantor::runtime::Context& ctx, Request& req, const FetchRun& run,
                     std::chrono::steady_clock::time_point start) {
  // 1. Method. Only GET and POST pass, so a longer text is refused without
  // being copied.
  if (req.Method.size() > 4) return Fail("INPUT", msg::Method);
  std::string method = Upper(req.Method);
  if (method.empty()) method = "GET";
  if (method != "GET" && method != "POST") return Fail("INPUT", msg::Method);

  // 2. URL.
  auto u = ParseRequestURL(req.URL);
  if (!u) return Fail("INPUT", msg::URL);

  // 3-5. Plain HTTP needs a permission.
  bool account = u->scheme == "http" && req.AllowHTTPAccount;
  if (account && !AllowedHTTPAccount(req, *u, method)) return Fail("INPUT", msg::Account);
  bool subscription = u->scheme == "http" && req.AllowHTTPSubscription && !req.AllowHTTPAccount;
  if (u->scheme != "https" && !account && !subscription) return Fail("INPUT", msg::HTTPS);

  // 6-7. Sizes.
  if (subscription && (method != "GET" || !req.Body.empty())) return Fail("INPUT", msg::Subscription);
  if (req.Body.size() > kMaxRequestBodyBytes || (!req.Body.empty() && method == "GET") ||
      req.Headers.size() > kMaxHeaders || req.TooManyHeaders) {
    return Fail("INPUT", msg::Size);
  }

  // 8-9. Timeout and response limit.
  int64_t timeout = req.TimeoutMS == 0 ? kDefaultTimeoutMs : req.TimeoutMS;
  if (timeout < 1 || timeout > kMaxTimeoutMs) return Fail("INPUT", msg::Timeout);
  int64_t limit = req.MaxBodyBytes == 0 ? kDefaultMaxBodyBytes : req.MaxBodyBytes;
  if (limit < 1 || limit > kMaxMaxBodyBytes) return Fail("INPUT", msg::Limit);

  // 10. Headers (a map too long to be kept held an entry past its lengths).
  if (req.HeadersTooLong) return Fail("INPUT", msg::Headers);
  CheckedRequest out;
  for (const auto& [name, value] : req.Headers) {
    if (name.size() > kMaxHeaderNameBytes || value.size() > kMaxHeaderValueBytes || HasControl(name) ||
        HasControl(value)) {
      return Fail("INPUT", msg::Headers);
    }
    std::string lower = FoldCase(name);
    if (subscription && lower != "accept" && lower != "user-agent" && lower != "accept-encoding" &&
        lower != "x-client-protocol-capabilities") {
      return Fail("INPUT", msg::SubscriptionHeaders);
    }
    if (lower == "host" || lower == "upgrade" || lower == "connection" || lower == "content-length" ||
        lower == "transfer-encoding" || lower == "proxy-authorization") {
      return Fail("INPUT", msg::Headers);
    }
    out.Headers.emplace_back(name, value);
  }

  // 11. The proxy map. One past the structural bounds was never kept, so
  // nothing of it can be checked or built.
  if (req.ProxyTooLarge) return Fail("INPUT", msg::ProxyConfig);
  json::Map proxy;
  if (req.Proxy) {
    proxy = std::move(*req.Proxy);
  } else {
    proxy.insert_or_assign("type", json::Value("direct"));
    proxy.insert_or_assign("name", json::Value(kDefaultProxyName));
  }
  if (const json::Value* t = proxy.count("type") ? &proxy.find("type")->second : nullptr;
      t && t->AsText() && *t->AsText() == "qz") {
    return Fail("INPUT", msg::Listener);
  }
  json::Value whole(std::move(proxy));
  if (!SafeProxy(whole) || !PinsHostKey(whole)) return Fail("INPUT", msg::UnsafeProxy);
  proxy = std::move(*whole.AsMap());
  if (!proxy.count("name")) proxy.insert_or_assign("name", json::Value(kDefaultProxyName));

  // 12. Header names that are not tokens and values with other control
  // characters could never be sent; they are the caller's error, not a
  // network failure. Checked after every row above, so the answers those
  // rows give stay as they are, and before anything is dialled.
  for (const auto& [name, value] : out.Headers) {
    if (!IsToken(name) || !ValidHeaderValue(value)) return Fail("INPUT", msg::Headers);
  }

  out.Started = start;
  out.Method = method;
  out.URL = req.URL;
  out.Body = std::move(req.Body);
  out.TimeoutMS = timeout;
  out.MaxBodyBytes = limit;
  out.Proxy = std::move(proxy);
  // A signal that came during the checks ends the request here, as it
  // would have ended the dial.
  if (ctx.Err()) return Fail("NETWORK", msg::Request);
  return run(ctx, out);
}

}  // namespace

Response Fetch(const zantor::runtime::Context& ctx, Request req, const FetchRun& run) {
  auto start = std::chrono::steady_clock::now();
  Response r;
  try {
    r = CheckAndRun(ctx, req, run, start);
  } catch (...) {
    r = Fail("INPUT", msg::Fault);
  }
  r.ElapsedMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return r;
}

namespace {

#ifndef QUAYLET_ORIGIN_TOLVIN
#define QUAYLET_ORIGIN_TOLVIN "account.tolvin.invalid:80"
#endif
#ifndef QUAYLET_ORIGIN_BRENHAXEL
#define QUAYLET_ORIGIN_BRENHAXEL "account.brenhaxel.invalid:80"
#endif

BrandOrigins& MutableOrigins() {
  static BrandOrigins o{QUAYLET_ORIGIN_TOLVIN, QUAYLET_ORIGIN_BRENHAXEL};
  return o;
}

}  // namespace

const BrandOrigins& Origins() {
  return MutableOrigins();
}
void SetOriginsForTest(BrandOrigins o) {
  MutableOrigins() = std::move(o);
}

}  // namespace quaylet
