/*
 * Pins down what Parse accepts, refuses and keeps from a URL, and how paths are encoded. Tables of
 * whole URLs go through Parse, and the accepted ones are also checked through the dial address and
 * request target derived from the result. Unusual parts such as user info and fragments parse
 * successfully and are just flagged, which leaves the refusal to the caller.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace zantor::platform::url {
namespace {

TEST(Parse, Accepted) {
  // The rows cover letter case (scheme lowered, host not), a bare ":" that falls back to port 80,
  // IPv6 brackets, and a "?" kept even when the query is empty.
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* dial;
    const char* target;
    const char* hostPort;
  } cases[] = {
      {"https://example.com", "https", "example.com", 443, "example.com:443", "/", "example.com"},
      {"HTTP://Example.COM:8080/a/b?x=1&y", "http", "Example.COM", 8080, "Example.COM:8080", "/a/b?x=1&y",
       "Example.COM:8080"},
      {"https://[::1]:8443/p", "https", "::1", 8443, "[::1]:8443", "/p", "[::1]:8443"},
      {"http://[2001:db8::1]/", "http", "2001:db8::1", 80, "[2001:db8::1]:80", "/", "[2001:db8::1]"},
      {"http://127.0.0.1:/q?", "http", "127.0.0.1", 80, "127.0.0.1:80", "/q?", "127.0.0.1:"},
      {"https://h/a%20b/%2F?q=%41", "https", "h", 443, "h:443", "/a%20b/%2F?q=%41", "h"},
      {"ws://h:1/", "ws", "h", 1, "h:1", "/", "h:1"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    // Stops before a failed result is dereferenced; a mismatch in the checks below still lets the
    // next row run.
    ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->PortOrDefault(), c.port) << c.in;
    EXPECT_EQ(u->DialAddress(), c.dial) << c.in;
    EXPECT_EQ(u->RequestURI(), c.target) << c.in;
    EXPECT_EQ(u->hostPort, c.hostPort) << c.in;
    EXPECT_FALSE(u->hasUserInfo) << c.in;
    EXPECT_FALSE(u->hasFragment) << c.in;
  }
}

TEST(Parse, PartsThatCallersRefuse) {
  auto u = Parse("https://user:p%40ss@h/");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->hasUserInfo);
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "p@ss");
  // An empty user name still counts as user info, since the "@" is present.
  EXPECT_TRUE(Parse("https://@h/")->hasUserInfo);
  EXPECT_TRUE(Parse("https://h/#")->hasFragment);
  EXPECT_EQ(Parse("https://h/p#frag%20x")->fragment, "frag x");
  EXPECT_TRUE(Parse("http:opaque")->opaque);
  // An empty authority is accepted, so callers that need a host must check for it themselves.
  EXPECT_EQ(Parse("http:///path")->host, "");
  // The written path is kept apart only when it is not the default encoding.
  EXPECT_EQ(Parse("http://h/api/v1/user/info")->rawPath, "");
  EXPECT_EQ(Parse("http://h/api/v1/user/%69nfo")->rawPath, "/api/v1/user/%69nfo");
  EXPECT_EQ(Parse("http://h/api/v1/user/%69nfo")->path, "/api/v1/user/info");
  // This decodes to "/a/b", whose default encoding has no escape, so rawPath is set.
  EXPECT_EQ(Parse("http://h/a%2Fb")->rawPath, "/a%2Fb");
  EXPECT_EQ(Parse("http://h/a%20b")->rawPath, "");
}

TEST(Parse, Refused) {
  // Refusals come from two places: the grammar rejects a missing scheme or a raw space, while
  // Parse's own checks cover port 65536, the escaped host letter and the IPvFuture literal.
  for (const char* in : {
           "",
           "example.com",
           "/relative",
           "//host/path",
           "https://exa mple.com/",
           "https://example.com/a b",
           "https://example.com/\x01",
           "https://example.com/\n",
           "https://h:65536/",
           "https://h:-1/",
           "https://h:8a/",
           "https://[::1/",
           "https://[127.0.0.1]/",
           "https://[v1.x]/",
           "https://[fe80::1%25eth0]/",
           "https://ex%41mple.com/",
           "https://h/%zz",
           "https://h/\xc3\xa4",
           "1http://h/",
           "https://h/p?q=<>",
       }) {
    EXPECT_FALSE(Parse(in)) << "accepted: " << in;
  }
}

TEST(EscapePath, DefaultEncoding) {
  // "ä" is two bytes in UTF-8, C3 and A4, and each is escaped by itself.
  EXPECT_EQ(EscapePath("/a b/ä?x!"), "/a%20b/%C3%A4%3Fx%21");
  EXPECT_EQ(EscapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
}

}  // namespace
}  // namespace zantor::platform::url
