// The engine's HTTP request operation: one request with a replaceable dial
// function, over the platform HTTP client, with the engine's TLS settings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "component/ca/ca.h"
#include "platform/http/http.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::component::http {

// How a request reaches its server: network and "host:port" in, a stream out.
// A proxy dialer is handed in here.
using DialFunc = platform::http::DialFunc;

struct option {
  std::string specialProxy;
  DialFunc dialer;
  ca::Option caOption;
  bool noRedirects = false;
  bool disableKeepAlives = false;
  platform::http::KeepHeaderFunc keepHeader;
};
using Option = std::function<void(option&)>;

Option WithDialer(DialFunc dialer);
Option WithNoRedirects();
Option WithDisabledKeepAlives();
// Keeps only the response header fields keep accepts (see
// platform::http::KeepHeaderFunc).
Option WithResponseHeaderFilter(platform::http::KeepHeaderFunc keep);

// The engine's default User-Agent text, sent when the caller gives none; an
// empty text sends no User-Agent at all (the case in this tool).
extern const std::string DefaultUserAgent;

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Performs one request. Redirects are never followed (a redirect comes back
// as the response), whatever the options say: following one would need a
// second dial the caller did not ask for. HTTP/2 is not attempted.
runtime::Result<platform::http::Response> HttpRequest(const runtime::Context& ctx, const std::string& url,
                                                      const std::string& method, const HeaderMap& header,
                                                      const std::string& body,
                                                      const std::vector<Option>& options = {});

}  // namespace zantor::component::http
