/*
 * Splits an absolute URL into owned fields and builds from them the forms a client needs: the
 * port, the dial address and the request target. Boost.URL checks the grammar first; Parse then
 * applies stricter rules of its own and copies the pieces out. Requests use the path as written,
 * while re-encoding the decoded path serves to detect an unusual spelling. The derived forms rely
 * on Parse having lowered the scheme and checked the port.
 */
#include "platform/url/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>

namespace zantor::platform::url {

namespace urls = boost::urls;
using runtime::Error;

namespace {

// Explicit ASCII ranges keep the result independent of the locale. "?", "#" and "%" are not kept,
// because unescaped they would end the path or start an escape.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

Error bad(std::string_view why) {
  return Error::New(std::string("parse URL: ") + std::string(why));
}

}  // namespace

// Expects a decoded path: "%" is itself escaped, so "%20" would become "%2520".
std::string EscapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index within 0 to 15: 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

uint16_t URL::PortOrDefault() const {
  // "h:" has an empty port and so gets the scheme's default. The cast loses nothing for a parsed
  // URL, as Parse allows at most 65535.
  if (!port.empty()) {
    unsigned v = 0;
    std::from_chars(port.data(), port.data() + port.size(), v);
    return static_cast<uint16_t>(v);
  }
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string URL::DialAddress() const {
  std::string h = hostIsIPv6 ? "[" + host + "]" : host;
  return h + ":" + std::to_string(PortOrDefault());
}

std::string URL::RequestURI() const {
  std::string r = encodedPath.empty() ? "/" : encodedPath;
  // Tests hasQuery, not the text, so "/q?" keeps its bare question mark.
  if (hasQuery) r += "?" + rawQuery;
  return r;
}

runtime::Result<URL> Parse(std::string_view text) {
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return bad(parsed.error().message());
  // A view into the caller's text, which is why the text fields are copied into strings of their
  // own.
  const urls::url_view& u = *parsed;
  URL out;
  out.text = std::string(text);
  out.scheme = std::string(u.scheme());
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.opaque = !u.has_authority() && !u.encoded_path().starts_with("/");
  if (u.has_authority()) {
    out.hasUserInfo = u.has_userinfo();
    if (out.hasUserInfo) {
      out.username = std::string(u.user());
      out.hasPassword = u.has_password();
      out.password = std::string(u.password());
    }
    switch (u.host_type()) {
      case urls::host_type::ipv6:
        out.hostIsIPv6 = true;
        // Printed from the parsed address, so the spelling may differ from the input; hostPort
        // keeps the written one.
        out.host = u.host_ipv6_address().to_string();
        break;
      case urls::host_type::ipvfuture:
        return bad("unsupported IP literal");
      case urls::host_type::ipv4:
      case urls::host_type::name:
      case urls::host_type::none:
        if (u.encoded_host().find('%') != urls::string_view::npos) return bad("escape in host");
        out.host = std::string(u.encoded_host());
        break;
    }
    if (u.has_port()) {
      out.port = std::string(u.port());
      if (!out.port.empty()) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(out.port.data(), out.port.data() + out.port.size(), v);
        // The number must use up the whole text. 65536 still fits in v, so the last test is the
        // one that refuses it.
        if (ec != std::errc() || end != out.port.data() + out.port.size() || v > 65535) {
          return bad("invalid port \":" + out.port + "\" after host");
        }
      }
    }
    out.hostPort = std::string(u.encoded_host_and_port());
  }
  out.encodedPath = std::string(u.encoded_path());
  // After an authority the path must be empty or begin with "/" (RFC 3986
  // path-abempty); Boost 1.81 lets "h:8a/" through as port 8 and path "a/".
  if (u.has_authority() && !out.encodedPath.empty() && out.encodedPath[0] != '/') {
    return bad("invalid authority");
  }
  out.path = std::string(u.path());
  // "/%69nfo" decodes to "/info", which encodes to itself, so the written form is kept; "/a%20b"
  // survives the round trip and leaves rawPath empty.
  if (EscapePath(out.path) != out.encodedPath) out.rawPath = out.encodedPath;
  out.hasQuery = u.has_query();
  out.rawQuery = std::string(u.encoded_query());
  out.hasFragment = u.has_fragment();
  out.fragment = std::string(u.fragment());
  return out;
}

}  // namespace zantor::platform::url
