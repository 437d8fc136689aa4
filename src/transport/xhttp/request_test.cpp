/*
 * Tests request shaping from end to end: a Config goes in, a Fill function runs, and the resulting
 * URL, headers, cookies and body are read back. baseRequest sets the method, host and path
 * beforehand, and cookies takes the Cookie header apart again. Random sizes are pinned by
 * single-value settings or judged by their bounds. The masquerade tests either pass in fixed
 * browser versions or leave the version unchecked, and the final tests measure padding by its
 * HPACK-coded size.
 */
#include "transport/xhttp/request.h"

#include <gtest/gtest.h>

#include "platform/encoding/base64.h"
#include "transport/xhttp/browser.h"

namespace zantor::transport::xhttp {
namespace {

namespace http = platform::http;

const std::string kSession = "0123456789abcdef0123456789abcdef";

// The Fill functions don't set host or path, and the padding may quote the URL, so both have to be
// in place before they run.
Request baseRequest(const Config& cfg, const std::string& method) {
  Request r;
  r.method = method;
  r.host = cfg.Host;
  r.path = cfg.NormalizedPath();
  return r;
}

// Each cookie of the request's Cookie header.
std::vector<std::pair<std::string, std::string>> cookies(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string c = r.header.Get("Cookie");
  size_t at = 0;
  while (at < c.size()) {
    size_t end = c.find("; ", at);
    std::string part = c.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Only the first "=" separates name from value, so a value may hold more of them.
    size_t eq = part.find('=');
    out.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return out;
}

TEST(XHTTPShaping, StreamRequestDefaults) {
  Config cfg;
  cfg.Host = "example.com";
  cfg.Path = "base";
  // stream-one: no session, a body.
  Request r = baseRequest(cfg, "POST");
  // The caller says whether there is a body; FillStreamRequest only reads this to decide on the
  // Content-Type.
  r.hasBody = true;
  // An Error tests true when something failed, so ASSERT_FALSE means success here and below.
  ASSERT_FALSE(FillStreamRequest(cfg, r, ""));
  EXPECT_EQ(r.URL(), "https://example.com/base/");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/grpc");
  std::string ref = r.header.Get("Referer");
  ASSERT_TRUE(ref.starts_with("https://example.com/base/?x_padding=")) << ref;
  std::string pad = ref.substr(std::string("https://example.com/base/?x_padding=").size());
  // Plain padding is one "X" per byte, so its length is the drawn one, within the default
  // 100-1000.
  EXPECT_GE(pad.size(), 100u);
  EXPECT_LE(pad.size(), 1000u);
  EXPECT_EQ(pad.find_first_not_of('X'), std::string::npos);
  // The browser set: Chrome with the fetch headers.
  EXPECT_EQ(r.header.Get("Priority"), "u=1, i");
  EXPECT_EQ(r.header.Get("Sec-Fetch-Mode"), "cors");
  EXPECT_EQ(r.header.Get("Accept"), "*/*");
  EXPECT_NE(r.header.Get("User-Agent").find("Chrome/"), std::string::npos);
  EXPECT_TRUE(r.header.Has("Sec-CH-UA"));

  // A download: GET, session as a path segment, no Content-Type.
  Request d = baseRequest(cfg, "GET");
  ASSERT_FALSE(FillStreamRequest(cfg, d, kSession));
  EXPECT_EQ(d.URL(), "https://example.com/base/" + kSession);
  EXPECT_FALSE(d.header.Has("Content-Type"));
  // The padding's URL is the one before the session was placed.
  EXPECT_TRUE(d.header.Get("Referer").starts_with("https://example.com/base/?x_padding="));

  cfg.NoGRPCHeader = true;
  Request n = baseRequest(cfg, "POST");
  n.hasBody = true;
  ASSERT_FALSE(FillStreamRequest(cfg, n, kSession));
  EXPECT_FALSE(n.header.Has("Content-Type"));
}

TEST(XHTTPShaping, MetaPlacements) {
  struct Case {
    const char* sessionPlacement;
    const char* sessionKey;
    const char* seqPlacement;
    const char* seqKey;
    const char* url;     // with S for the session id
    const char* header;  // "Name: value" or empty
    const char* cookie;  // the Cookie header or empty
  };
  // Blank settings mean the path and the default names. Queries come out sorted by name, so x_seq
  // stands before x_session though it is placed later, while cookies keep the order of placing.
  // The unknown placement in the last row drops the session id but not the sequence number.
  const Case cases[] = {
      {"", "", "", "", "https://h/p/S/7", "", ""},
      {"query", "", "query", "", "https://h/p/?x_seq=7&x_session=S", "", ""},
      {"query", "sid", "path", "", "https://h/p/7?sid=S", "", ""},
      {"header", "", "header", "", "https://h/p/", "X-Session: S", ""},
      {"header", "my-id", "path", "", "https://h/p/7", "My-Id: S", ""},
      {"cookie", "", "cookie", "", "https://h/p/", "", "x_session=S; x_seq=7"},
      {"cookie", "SID", "query", "n", "https://h/p/?n=7", "", "SID=S"},
      {"bogus", "", "path", "", "https://h/p/7", "", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Host = "h";
    cfg.Path = "/p/";
    cfg.SessionPlacement = c.sessionPlacement;
    cfg.SessionKey = c.sessionKey;
    cfg.SeqPlacement = c.seqPlacement;
    cfg.SeqKey = c.seqKey;
    Request r = baseRequest(cfg, "POST");
    ASSERT_FALSE(FillPacketRequest(cfg, r, "S", "7", "abc"));
    EXPECT_EQ(r.URL(), c.url) << c.sessionPlacement << "/" << c.seqPlacement;
    if (*c.header) {
      std::string h = c.header;
      size_t colon = h.find(": ");
      EXPECT_EQ(r.header.Get(h.substr(0, colon)), h.substr(colon + 2)) << c.header;
    }
    EXPECT_EQ(r.header.Get("Cookie"), c.cookie) << c.sessionPlacement;
    EXPECT_EQ(r.body, "abc");
    // Packet uploads get no gRPC Content-Type, even with NoGRPCHeader left unset.
    EXPECT_FALSE(r.header.Has("Content-Type"));
  }
}

TEST(XHTTPShaping, PaddingPlacements) {
  struct Case {
    bool obfs;
    const char* placement;
    const char* key;
    const char* header;
    const char* method;
  };
  // With the mode on, the Referer form is no longer the default: a blank placement sends no
  // padding at all, and a cookie without a name is left out.
  const Case cases[] = {
      {true, "query", "pad", "", ""},     {true, "header", "", "x-pad", "repeat-x"},
      {true, "cookie", "pc", "", ""},     {true, "cookie", "", "", ""},
      {true, "", "pad", "X-Pad", ""},     {true, "queryInHeader", "q", "X-Origin", "tokenish"},
      {true, "query", "pad", "", "tokenish"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Host = "h";
    // A single number makes both ends 200, so the expected text can be written out.
    cfg.XPaddingBytes = "200";
    cfg.XPaddingObfsMode = c.obfs;
    cfg.XPaddingPlacement = c.placement;
    cfg.XPaddingKey = c.key;
    cfg.XPaddingHeader = c.header;
    cfg.XPaddingMethod = c.method;
    // Sharing the query with the session shows that adding one parameter keeps the other.
    cfg.SessionPlacement = "query";
    Request r = baseRequest(cfg, "GET");
    ASSERT_FALSE(FillStreamRequest(cfg, r, "S"));
    std::string p = c.placement;
    SCOPED_TRACE(p + " " + c.key + " " + c.method);
    std::string text;
    if (p == "query") {
      auto q = ParseQuery(r.rawQuery);
      ASSERT_EQ(q.size(), 2u);
      // Both parameters in one query, sorted by name.
      EXPECT_EQ(q[0].first, "pad");
      EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"x_session", "S"}));
      text = q[0].second;
    } else if (p == "header") {
      text = r.header.Get("X-Pad");
    } else if (p == "cookie") {
      if (!*c.key) {
        EXPECT_FALSE(r.header.Has("Cookie"));  // no name: no cookie
        continue;
      }
      auto ck = cookies(r);
      ASSERT_EQ(ck.size(), 1u);
      EXPECT_EQ(ck[0].first, "pc");
      text = ck[0].second;
    } else if (p == "queryInHeader") {
      std::string v = r.header.Get("X-Origin");
      ASSERT_TRUE(v.starts_with("https://h/?q=")) << v;
      // 13 is the length of the prefix checked above.
      text = v.substr(13);
    } else {
      EXPECT_FALSE(r.header.Has("Referer"));
      EXPECT_EQ(r.rawQuery, "x_session=S");
      continue;
    }
    if (std::string(c.method) == "tokenish") {
      // Tokenish text varies in character count, so its coded size is measured instead; it may
      // miss the target by up to 2 bytes.
      auto size = static_cast<int64_t>(HpackHuffmanSize(text));
      EXPECT_LT(std::llabs(size - 200), 3) << text;
    } else {
      EXPECT_EQ(text, std::string(200, 'X'));
    }
  }
}

TEST(XHTTPShaping, DataInCookiesAndHeaders) {
  std::string payload(3000, '\0');
  // 7 and 256 share no factor, so the low byte runs through all 256 values and the payload covers
  // every one of them.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string enc = platform::encoding::RawURLBase64.Encode(payload);
  // 3000 bytes make 1000 groups of three, hence 4000 characters with no partial group at the end.
  ASSERT_EQ(enc.size(), 4000u);

  Config cfg;
  cfg.Host = "h";
  cfg.UplinkDataPlacement = "cookie";
  cfg.UplinkDataKey = "d";
  cfg.XPaddingObfsMode = true;
  cfg.XPaddingPlacement = "cookie";
  cfg.XPaddingKey = "pad";
  cfg.XPaddingBytes = "5";
  cfg.SessionPlacement = "cookie";
  Request r = baseRequest(cfg, "POST");
  ASSERT_FALSE(FillPacketRequest(cfg, r, "S", "3", payload));
  EXPECT_FALSE(r.hasBody);
  auto ck = cookies(r);
  // Data first (two chunks), then padding, then the session; the sequence
  // number stays in the path.
  ASSERT_EQ(ck.size(), 4u);
  EXPECT_EQ(ck[0].first, "d_0");
  // No chunk size is set, so the first piece takes 2048 to 3072 of the 4000 characters. At most
  // 1952 are left, fewer than the smallest draw, so there are always exactly two pieces.
  EXPECT_GE(ck[0].second.size(), 2048u);
  EXPECT_LE(ck[0].second.size(), 3072u);
  EXPECT_EQ(ck[1].first, "d_1");
  EXPECT_EQ(ck[0].second + ck[1].second, enc);
  EXPECT_EQ(ck[2], (std::pair<std::string, std::string>{"pad", "XXXXX"}));
  EXPECT_EQ(ck[3], (std::pair<std::string, std::string>{"x_session", "S"}));
  // The empty Path is normalized to "/", and the sequence number follows it.
  EXPECT_EQ(r.URL(), "https://h/3");

  Config hc;
  hc.Host = "h";
  hc.UplinkDataPlacement = "header";
  hc.UplinkDataKey = "x-data";
  hc.UplinkChunkSize = "10-20";  // raised to 64
  Request h = baseRequest(hc, "POST");
  ASSERT_FALSE(FillPacketRequest(hc, h, "S", "0", payload));
  std::string joined;
  size_t n = 0;
  // The headers are numbered from 0 without gaps, so the first missing one ends the walk.
  for (;; ++n) {
    std::string v = h.header.Get("X-Data-" + std::to_string(n));
    if (v.empty()) break;
    // The last piece, number 62, holds only the remaining 32 characters.
    if (n < 62) {
      EXPECT_EQ(v.size(), 64u);
    }
    joined += v;
  }
  EXPECT_EQ(n, 63u);  // 4000 = 62 * 64 + 32
  EXPECT_EQ(joined, enc);

  Request empty = baseRequest(hc, "POST");
  // An empty payload encodes to nothing, so not even the first numbered header is set.
  ASSERT_FALSE(FillPacketRequest(hc, empty, "S", "0", ""));
  EXPECT_FALSE(empty.header.Has("X-Data-0"));

  hc.UplinkChunkSize = "x";
  Request bad = baseRequest(hc, "POST");
  // A bad size surfaces when the request is shaped, not when the setting is assigned.
  EXPECT_EQ(FillPacketRequest(hc, bad, "S", "0", "a").Text(),
            "invalid uplink-chunk-size: parsing \"x\": invalid syntax");
  Config pad;
  pad.XPaddingBytes = "abc";
  Request pr = baseRequest(pad, "GET");
  EXPECT_EQ(FillStreamRequest(pad, pr, "").Text(), "invalid x-padding-bytes: parsing \"abc\": invalid syntax");
}

// A setting of "0" is not blank, so it does not fall back to 100-1000; the Referer keeps the name
// and "=" with nothing behind them.
TEST(XHTTPShaping, ZeroPaddingKeepsTheQuery) {
  Config cfg;
  cfg.Host = "h";
  cfg.XPaddingBytes = "0";
  Request r = baseRequest(cfg, "GET");
  ASSERT_FALSE(FillStreamRequest(cfg, r, ""));
  EXPECT_EQ(r.header.Get("Referer"), "https://h/?x_padding=");
}

TEST(XHTTPMasquerade, HeaderSets) {
  // Fixed versions keep the expected strings independent of today's date. In the strings below,
  // 150 appears for Chrome and Edge, 140 for Firefox, 17 for curl and 26.2 for Safari.
  BrowserVersions v{150, 140, 17, "26.2"};
  struct Case {
    const char* ua;  // configured User-Agent, or null
    std::vector<std::pair<const char*, const char*>> want;
    std::vector<const char*> absent;
  };
  // Declared before the table because the table holds a pointer into it.
  const std::string chrome =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/150.0.0.0 "
      "Safari/537.36";
  const Case cases[] = {
      {"chrome",
       {{"User-Agent", chrome.c_str()},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Windows\""},
        {"DNT", "1"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Priority", "u=1, i"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Dest", "empty"},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
        {"Accept", "*/*"}},
       {}},
      {"edge", {{"Priority", "u=1, i"}}, {}},
      {"firefox",
       {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:140.0) Gecko/20100101 Firefox/140.0"},
        {"DNT", "1"},
        {"Accept-Language", "en-US,en;q=0.5"},
        {"Priority", "u=4"}},
       {"Sec-CH-UA"}},
      {"safari",
       {{"User-Agent",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.2 "
         "Safari/605.1.15"},
        {"Priority", "u=3, i"}},
       {"DNT", "Sec-CH-UA"}},
      {"curl", {{"User-Agent", "curl/8.17.0"}, {"Accept-Language", "de"}}, {"Accept", "Sec-Fetch-Mode", "Priority"}},
      {"MyAgent/1.0", {{"User-Agent", "MyAgent/1.0"}}, {"Accept", "Sec-Fetch-Mode", "Sec-CH-UA"}},
      {"platform", {}, {"User-Agent", "Accept"}},
  };
  for (const auto& c : cases) {
    http::Header h;
    h.Set("User-Agent", c.ua);
    h.Set("Accept-Language", "de");  // replaced by the browser's
    std::string ua = c.ua;
    // Only these names are handed to applyMasqueradedHeaders; a full agent string skips the call
    // and keeps just the headers set above.
    if (ua == "chrome" || ua == "edge" || ua == "firefox" || ua == "safari" || ua == "curl" || ua == "platform") {
      applyMasqueradedHeaders(h, ua, "fetch", v);
    }
    for (const auto& [k, want] : c.want) EXPECT_EQ(h.Get(k), want) << ua << " " << k;
    for (const char* k : c.absent) EXPECT_FALSE(h.Has(k)) << ua << " " << k;
  }
  http::Header e;
  e.Set("User-Agent", "edge");
  applyMasqueradedHeaders(e, "edge", "fetch", v);
  // Edge's agent string is Chrome's with a suffix, so both carry the same version number.
  EXPECT_EQ(e.Get("User-Agent"), chrome + " Edg/150.0.0.0");
  EXPECT_NE(e.Get("Sec-CH-UA").find("\"Microsoft Edge\";v=\"150\""), std::string::npos);
}

TEST(XHTTPMasquerade, ConfiguredHeadersWinWhereTheyMay) {
  Config cfg;
  // The lower-case names check that lookups work by the canonical ones. Accept and Priority keep
  // the configured value, while Accept-Language is replaced by the browser's.
  cfg.Headers = {{"accept", "text/plain"}, {"accept-language", "fr"}, {"priority", "u=0"}, {"x-extra", "1"}};
  http::Header h = GetRequestHeader(cfg);
  EXPECT_EQ(h.Get("Accept"), "text/plain");
  EXPECT_EQ(h.Get("Priority"), "u=0");
  EXPECT_EQ(h.Get("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(h.Get("X-Extra"), "1");
  // Stored under the canonical name.
  bool canonical = false;
  // Walking the fields shows the stored spelling itself, not just that a lookup finds the value.
  for (const auto& [k, _] : h.Fields()) canonical |= k == "X-Extra";
  EXPECT_TRUE(canonical);
  // The client hints keep their exact spelling.
  bool hint = false;
  for (const auto& [k, _] : h.Fields()) hint |= k == "Sec-CH-UA";
  EXPECT_TRUE(hint);

  Config custom;
  custom.Headers = {{"User-Agent", "MyAgent/1.0"}};
  http::Header m = GetRequestHeader(custom);
  // An agent that is not one of the browser names gets no browser set, so this one field is all
  // the header holds.
  EXPECT_EQ(m.Size(), 1u);
}

TEST(XHTTPPadding, HpackHuffmanLengths) {
  // Rows of RFC 7541 Appendix B.
  const std::pair<int, int> rows[] = {{0, 13},  {1, 23},   {10, 30},  {' ', 6},   {'"', 10}, {'0', 5},
                                      {'3', 6}, {'<', 15}, {'A', 6},  {'B', 7},   {'X', 8},  {'Z', 8},
                                      {'\\', 19}, {'a', 5}, {'b', 6}, {'j', 7},   {'~', 13}, {127, 28},
                                      {128, 20}, {200, 26}, {255, 26}, {256 - 2, 27}};
  for (auto [b, bits] : rows) EXPECT_EQ(kHpackHuffmanBits[b], bits) << b;
  // The alphabet of tokenish padding.
  for (char c : std::string("012aceiost")) EXPECT_EQ(kHpackHuffmanBits[uint8_t(c)], 5) << c;
  for (char c : std::string("3456789Abdfghlmnpru")) EXPECT_EQ(kHpackHuffmanBits[uint8_t(c)], 6) << c;
  // With X and Z at 8 bits, the groups make up the whole alphabet: 10 + 19 + 31 + 2 = 62. Together
  // they cost 397 bits, about 6.4 each, which is the 0.8 byte per character that the generator's
  // first draft assumes.
  for (char c : std::string("BCDEFGHIJKLMNOPQRSTUVWYjkqvwxyz")) EXPECT_EQ(kHpackHuffmanBits[uint8_t(c)], 7) << c;
  // "www.example.com" codes to 12 bytes (RFC 7541 C.4.1).
  EXPECT_EQ(HpackHuffmanSize("www.example.com"), 12u);
  // The eight characters cost 43 bits, which round up to 6 bytes.
  EXPECT_EQ(HpackHuffmanSize("no-cache"), 6u);  // C.4.2
}

TEST(XHTTPPadding, Tokenish) {
  for (int64_t n : {1, 2, 10, 100, 1000, 4000}) {
    // The text is random, so its coded size and alphabet are checked instead of its content.
    std::string t = GenerateTokenishPaddingBase62(n);
    ASSERT_FALSE(t.empty());
    EXPECT_LT(std::llabs(static_cast<int64_t>(HpackHuffmanSize(t)) - n), 3) << n;
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
  }
  // 1 / 0.8 rounds up to 2 characters. They code to between 10 and 16 bits, so 2 bytes, which is
  // close enough to 1 that nothing is added or dropped.
  EXPECT_EQ(GenerateTokenishPaddingBase62(1).size(), 2u);
  // Sizes of zero or less give no text, whatever the method.
  EXPECT_EQ(GeneratePadding("tokenish", 0), "");
  EXPECT_EQ(GeneratePadding("", -3), "");
  EXPECT_EQ(GeneratePadding("anything", 4), "XXXX");
}

}  // namespace
}  // namespace zantor::transport::xhttp
