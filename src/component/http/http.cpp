/*
 * Turns plain arguments into one HTTP request and sends it through a client built for that call
 * alone. The options are folded into one option first, then the URL, headers and body fill the
 * request, and the client gets its TLS settings and dial function last. A bad URL or a failed TLS
 * setup returns its error before any connection is made.
 */
#include "component/http/http.h"

#include <algorithm>

#include "component/dialer/dialer.h"
#include "platform/encoding/base64.h"

namespace zantor::component::http {

namespace phttp = platform::http;
using runtime::Error;
using runtime::Result;

const std::string DefaultUserAgent;

namespace {

// The engine's own dialer, with no options.
Result<platform::net::ConnPtr> engineDial(const runtime::Context& ctx, const std::string& network,
                                          const std::string& address) {
  auto c = dialer::DialContext(ctx, network, address);
  if (!c) return c.error();
  return platform::net::ConnPtr(*c);
}


}  // namespace

Option WithDialer(DialFunc dialer) {
  return [d = std::move(dialer)](option& o) { o.dialer = d; };
}
Option WithNoRedirects() {
  return [](option& o) { o.noRedirects = true; };
}
Option WithDisabledKeepAlives() {
  return [](option& o) { o.disableKeepAlives = true; };
}
Option WithResponseHeaderFilter(platform::http::KeepHeaderFunc keep) {
  return [k = std::move(keep)](option& o) { o.keepHeader = k; };
}

Result<phttp::Response> HttpRequest(const runtime::Context& ctx, const std::string& urlText,
                                    const std::string& method, const HeaderMap& header,
                                    const std::string& body, const std::vector<Option>& options) {
  option opt;
  for (const auto& o : options) o(opt);

  phttp::Request req;
  req.method = method;
  // The cast to unsigned char matters because toupper is undefined for negative values. A method
  // given as "get" goes out as "GET".
  std::transform(req.method.begin(), req.method.end(), req.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto u = platform::url::Parse(urlText);
  if (!u) return u.error();
  req.url = std::move(*u);
  req.body = body;
  // An empty body counts as no body at all, so callers cannot ask for one that is present but
  // empty.
  req.hasBody = !body.empty();

  // Canonical names bring different spellings such as "user-agent" and "User-Agent" under one key,
  // which the look-up below relies on. Add keeps repeated values.
  for (const auto& [name, values] : header) {
    for (const auto& v : values) req.header.Add(phttp::CanonicalHeaderKey(name), v);
  }
  // A header holding only empty values counts as missing and is removed before the default is
  // considered. One non-empty value is enough to keep them all.
  std::vector<std::string> ua = req.header.Values("User-Agent");
  bool hasUa = std::any_of(ua.begin(), ua.end(), [](const std::string& v) { return !v.empty(); });
  if (!hasUa) {
    req.header.Del("User-Agent");
    if (!DefaultUserAgent.empty()) req.header.Add("User-Agent", DefaultUserAgent);
  }
  // Set runs after the caller's headers are copied, so credentials in the URL replace an
  // Authorization header passed in. For user:pass the value is "Basic dXNlcjpwYXNz".
  if (req.url.hasUserInfo) {
    req.header.Set("Authorization", "Basic " + platform::encoding::StdBase64.Encode(req.url.username + ":" + req.url.password));
  }

  phttp::ClientOptions copts;
  // Only https needs the trust pool; building it reads the whole system
  // bundle, which a plain-http request should not pay for.
  if (req.url.scheme == "https") {
    auto tlsConfig = ca::GetTLSConfig(opt.caOption);
    if (!tlsConfig) return tlsConfig.error();
    copts.tlsConfig = *tlsConfig;
  }
  copts.enableHTTP2 = false;
  copts.tlsHandshakeTimeout = std::chrono::seconds(10);
  copts.keepHeader = std::move(opt.keepHeader);
  // An empty function passed to WithDialer acts as if the option were absent.
  if (opt.dialer) {
    copts.dial = opt.dialer;
  } else {
    // The routing core's tunnel is never set here, so the engine's dialer
    // serves directly.
    copts.dial = engineDial;
  }
  return phttp::Client(std::move(copts)).Do(ctx, req);
}

}  // namespace zantor::component::http
