// URLs as the fetch and its HTTP client read them: absolute URIs with an
// authority, parsed strictly (RFC 3986; anything malformed is refused rather
// than guessed at). Boost.URL does the grammar; it stays in url.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zantor::platform::url {

struct URL {
  std::string scheme;  // lower case
  bool hasUserInfo = false;
  std::string username;  // decoded
  std::string password;  // decoded
  bool hasPassword = false;
  std::string host;  // without brackets; an IPv6 literal is plain ("::1")
  bool hostIsIPv6 = false;
  std::string port;         // as written, may be empty
  std::string hostPort;     // the authority's host and port exactly as written
  std::string path;         // decoded
  std::string encodedPath;  // as written
  // The written path when it is not the default encoding of path (an
  // escaped "/" or an escape that need not be one, say); empty otherwise.
  std::string rawPath;
  bool hasQuery = false;
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;  // decoded
  bool opaque = false;   // "scheme:rest" without "//"
  std::string text;      // the input

  // The port number, or the scheme's default (80 for http and ws, 443 for
  // https and wss), or 0 when there is neither.
  uint16_t PortOrDefault() const;
  // "host:port" for dialing, with IPv6 literals in brackets and the default
  // port filled in.
  std::string DialAddress() const;
  // The request target: the encoded path ("/" when empty) and the query.
  std::string RequestURI() const;
  // The input text.
  const std::string& String() const { return text; }
};

// Parses an absolute URL. Refused: malformed text of any kind, control
// characters, a port that is not a number up to 65535, a percent escape or
// zone in the host, IPvFuture literals.
runtime::Result<URL> Parse(std::string_view text);

// The path encoding of a decoded path that a writer would choose by
// default (unreserved characters and "$&+,/:;=@" stay; the rest is escaped).
std::string EscapePath(std::string_view path);

}  // namespace zantor::platform::url
