/*
 * Shapes a Request before it is sent. FillStreamRequest and FillPacketRequest follow the same
 * course: build the header from the configuration and the browser set, add padding, then place the
 * session id and sequence number. The order matters, since building the header replaces what was
 * there, and the padding may quote the URL as it stands before the id joins the path. Packet
 * uploads also put their payload in the body, or as base64 pieces in cookies or headers. Settings
 * that need parsing can fail; the error then goes back to the caller, and the request may already
 * be partly shaped.
 */
#include "transport/xhttp/request.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "platform/encoding/base64.h"
#include "transport/xhttp/browser.h"

namespace zantor::transport::xhttp {

namespace http = platform::http;

// clang-format off
const uint8_t kHpackHuffmanBits[256] = {
  13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
  6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
  13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
  15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5, 6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
  20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
  22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
  26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25, 19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
  20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
};
// clang-format on

namespace {

bool unreservedQuery(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Form encoding: a space becomes "+", and other bytes outside the unreserved set become "%" and
// two upper-case hex digits, so "a b/" gives "a+b%2F".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreservedQuery(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes queryEscape. A "%" without two hex digits after it is kept as it stands, so "100%" comes
// back unchanged and no input is refused.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The session and sequence names a placement uses when none is set.
std::string defaultKey(std::string_view placement, bool session) {
  if (placement == "query" || placement == "cookie") return session ? "x_session" : "x_seq";
  if (placement == "header") return session ? "X-Session" : "X-Seq";
  return "";
}

// A placement that matches no branch leaves the request unchanged, so the value is simply not
// sent.
void placeMeta(Request& req, std::string_view placement, const std::string& key, std::string_view value) {
  if (placement == "path") {
    // The slash is added only when missing: "/p/" takes session S as "/p/S", and sequence 7 then
    // makes it "/p/S/7".
    if (!req.path.ends_with("/")) req.path.push_back('/');
    req.path.append(value);
  } else if (placement == "query") {
    req.rawQuery = SetQueryParam(req.rawQuery, key, value);
  } else if (placement == "cookie") {
    req.AddCookie(key, value);
  } else if (placement == "header") {
    req.header.Set(http::CanonicalHeaderKey(key), std::string(value));
  }
}

struct paddingSettings {
  std::string placement, key, header, method;
};

paddingSettings paddingOf(const Config& cfg) {
  // Outside this mode the placement, key, header and method settings are ignored: the padding goes
  // into a Referer, as repeated "X" because the method is empty.
  if (cfg.XPaddingObfsMode) {
    return {cfg.XPaddingPlacement, cfg.XPaddingKey, cfg.XPaddingHeader, cfg.XPaddingMethod};
  }
  return {"queryInHeader", "x_padding", "Referer", ""};
}

Error applyPadding(const Config& cfg, Request& req) {
  auto r = cfg.GetNormalizedXPaddingBytes();
  if (!r) return r.error();
  auto p = paddingOf(cfg);
  // A new length is drawn for each request. URL() returns a string of its own that lives until the
  // call ends, so the view of it holds while req is being changed.
  ApplyXPaddingToRequest(req, r->Rand(), p.placement, p.key, p.header, req.URL(), p.method);
  return {};
}

std::vector<std::string> chunks(std::string_view payload, Range chunk) {
  // The payload is encoded whole and then cut, so the pieces must be joined in order before
  // decoding. Each cut draws its own size, and an empty payload gives no pieces.
  std::string enc = platform::encoding::RawURLBase64.Encode(payload);
  std::vector<std::string> out;
  for (size_t at = 0; at < enc.size();) {
    // At least one character per piece, or a drawn 0 would keep the loop from advancing.
    auto n = static_cast<size_t>(std::max<int64_t>(chunk.Rand(), 1));
    out.push_back(enc.substr(at, n));
    at += out.back().size();
  }
  return out;
}

}  // namespace

std::string Request::URL() const {
  std::string u = scheme + "://" + host + path;
  if (!rawQuery.empty()) u += "?" + rawQuery;
  return u;
}

void Request::AddCookie(std::string_view name, std::string_view value) {
  // Neither name nor value is escaped here, so both must already be fit for a Cookie header.
  std::string pair = std::string(name) + "=" + std::string(value);
  std::string cur = header.Get("Cookie");
  header.Set("Cookie", cur.empty() ? pair : cur + "; " + pair);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    // With no "&" left, amp is npos and substr takes the whole rest. A part without "=" likewise
    // becomes the name, with an empty value.
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    out.emplace_back(queryUnescape(k), queryUnescape(v));
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // A stable sort keeps repeated names in the order they were given.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// ParseQuery copies into strings of its own, so callers may assign the result to the very string
// that raw views. Setting a to 9 in "a=1&b=2&a=3" gives "a=9&b=2".
std::string SetQueryParam(std::string_view raw, std::string_view name, std::string_view value) {
  auto params = ParseQuery(raw);
  std::erase_if(params, [&](const auto& p) { return p.first == name; });
  params.emplace_back(std::string(name), std::string(value));
  return EncodeQuery(std::move(params));
}

size_t HpackHuffmanSize(std::string_view s) {
  size_t bits = 0;
  for (unsigned char c : s) bits += kHpackHuffmanBits[c];
  // A partial byte counts as a whole one: 43 bits take 6 bytes.
  return (bits + 7) / 8;
}

// Drafts random text of about the right size, then adds or drops characters at the end until the
// coded size is within 2 bytes of n. The 62 characters average about 6.4 bits, or 0.8 byte, so n =
// 100 starts from 125 characters. Returns an empty string when the random source fails, which
// GeneratePadding answers with plain "X" text.
std::string GenerateTokenishPaddingBase62(int64_t n) {
  static constexpr char kBase62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  int64_t m = std::max<int64_t>(static_cast<int64_t>(std::ceil(static_cast<double>(n) / 0.8)), 1);
  std::string text;
  text.reserve(static_cast<size_t>(m));
  uint8_t buf[256];
  while (static_cast<int64_t>(text.size()) < m) {
    if (RAND_bytes(buf, sizeof buf) != 1) return "";
    for (uint8_t b : buf) {
      if (static_cast<int64_t>(text.size()) >= m) break;
      // 248 is 4 * 62; dropping the bytes from there up gives each character the same odds under
      // the remainder.
      if (b >= 248) continue;
      text.push_back(kBase62[b % 62]);
    }
  }
  size_t bits = 0;
  for (unsigned char c : text) bits += kHpackHuffmanBits[c];
  char filler = 'X';
  // One step moves the size by at most one byte, so it cannot jump over the accepted span. The cap
  // of 150 steps ends the loop even if the draft is far off.
  for (int i = 0; i < 150; ++i) {
    auto l = static_cast<int64_t>((bits + 7) / 8);
    if (std::llabs(l - n) < 3) break;
    if (l < n) {
      // Both fillers cost 8 bits, so each adds exactly one byte.
      text.push_back(filler);
      bits += kHpackHuffmanBits[static_cast<unsigned char>(filler)];
      filler = filler == 'X' ? 'Z' : 'X';
    } else {
      if (text.size() < 2) break;
      bits -= kHpackHuffmanBits[static_cast<unsigned char>(text.back())];
      text.pop_back();
    }
  }
  return text;
}

std::string GeneratePadding(std::string_view method, int64_t n) {
  if (n <= 0) return "";
  if (method == "tokenish") {
    std::string t = GenerateTokenishPaddingBase62(n);
    if (!t.empty()) return t;
  }
  return std::string(static_cast<size_t>(n), 'X');
}

http::Header GetRequestHeader(const Config& cfg) {
  http::Header h;
  for (const auto& [k, v] : cfg.Headers) h.Set(http::CanonicalHeaderKey(k), v);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

void ApplyXPaddingToHeader(http::Header& h, int64_t n, std::string_view placement, std::string_view key,
                           std::string_view header, std::string_view urlText, std::string_view method) {
  std::string text = GeneratePadding(method, n);
  if (placement == "header") {
    h.Set(http::CanonicalHeaderKey(header), text);
  } else if (placement == "queryInHeader") {
    // The URL is one this client built; a fragment or query on it is
    // dropped, the padding becomes its whole query.
    std::string_view u = urlText;
    size_t cut = u.find_first_of("?#");
    if (cut != std::string_view::npos) u = u.substr(0, cut);
    if (u.find("://") == std::string_view::npos) return;
    // With n at 0 the name and "=" are still written, with nothing after them.
    h.Set(http::CanonicalHeaderKey(header), std::string(u) + "?" + std::string(key) + "=" + text);
  }
}

void ApplyXPaddingToRequest(Request& req, int64_t n, std::string_view placement, std::string_view key,
                            std::string_view header, std::string_view urlText, std::string_view method) {
  if (placement == "header" || placement == "queryInHeader") {
    ApplyXPaddingToHeader(req.header, n, placement, key, header, urlText, method);
    return;
  }
  std::string text = GeneratePadding(method, n);
  // Unlike the header forms, a query or cookie is left out when it has no name or no text.
  if (key.empty() || text.empty()) return;
  if (placement == "query") {
    req.rawQuery = SetQueryParam(req.rawQuery, key, text);
  } else if (placement == "cookie") {
    req.AddCookie(key, text);
  }
}

void ApplyMetaToRequest(const Config& cfg, Request& req, std::string_view sessionID, std::string_view seq) {
  std::string sp = cfg.SessionPlacement.empty() ? "path" : cfg.SessionPlacement;
  std::string qp = cfg.SeqPlacement.empty() ? "path" : cfg.SeqPlacement;
  std::string sk = cfg.SessionKey.empty() ? defaultKey(sp, true) : cfg.SessionKey;
  std::string qk = cfg.SeqKey.empty() ? defaultKey(qp, false) : cfg.SeqKey;
  // The session goes first, so with both in the path it comes before the sequence number.
  if (!sessionID.empty()) placeMeta(req, sp, sk, sessionID);
  if (!seq.empty()) placeMeta(req, qp, qk, seq);
}

Error FillStreamRequest(const Config& cfg, Request& req, std::string_view sessionID) {
  // This replaces the whole header, so it has to come before the padding and the session id, which
  // may write to it.
  req.header = GetRequestHeader(cfg);
  if (Error e = applyPadding(cfg, req)) return e;
  ApplyMetaToRequest(cfg, req, sessionID, "");
  // Set last, so it also replaces a configured Content-Type.
  if (req.HasBody() && !cfg.NoGRPCHeader) req.header.Set("Content-Type", "application/grpc");
  return {};
}

bool ValidUplinkDataPlacement(std::string_view p) {
  return p.empty() || p == "body" || p == "auto" || p == "cookie" || p == "header";
}

Error FillPacketRequest(const Config& cfg, Request& req, std::string_view sessionID, std::string_view seq,
                        std::string_view payload) {
  std::string placement = cfg.UplinkDataPlacement.empty() ? "body" : cfg.UplinkDataPlacement;
  // Clears any body left from an earlier use, so the payload travels in one place only.
  req.body.clear();
  req.hasBody = false;
  req.bodyStream = nullptr;
  if (placement == "body" || placement == "auto") {
    req.header = GetRequestHeader(cfg);
    req.body.assign(payload);
    req.hasBody = true;
  } else if (placement == "cookie") {
    auto chunk = cfg.GetNormalizedUplinkChunkSize();
    if (!chunk) return chunk.error();
    req.header = GetRequestHeader(cfg);
    for (const auto& [k, v] : GetRequestCookiesWithPayload(cfg, payload, *chunk)) req.AddCookie(k, v);
  } else if (placement == "header") {
    auto chunk = cfg.GetNormalizedUplinkChunkSize();
    if (!chunk) return chunk.error();
    req.header = GetRequestHeaderWithPayload(cfg, payload, *chunk);
  } else {
    // Refused when the client is made; nothing would carry the payload.
    return Error::New("xhttp: unknown uplink-data-placement " + placement);
  }
  if (Error e = applyPadding(cfg, req)) return e;
  ApplyMetaToRequest(cfg, req, sessionID, seq);
  return {};
}

http::Header GetRequestHeaderWithPayload(const Config& cfg, std::string_view payload, Range chunk) {
  http::Header h = GetRequestHeader(cfg);
  auto parts = chunks(payload, chunk);
  for (size_t i = 0; i < parts.size(); ++i) {
    h.Set(http::CanonicalHeaderKey(cfg.UplinkDataKey + "-" + std::to_string(i)), parts[i]);
  }
  return h;
}

std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(const Config& cfg,
                                                                              std::string_view payload,
                                                                              Range chunk) {
  std::vector<std::pair<std::string, std::string>> out;
  auto parts = chunks(payload, chunk);
  // This base64 alphabet has only letters, digits, "-" and "_", and no "=" at the end, so the
  // pieces need no quoting in a cookie.
  for (size_t i = 0; i < parts.size(); ++i) out.emplace_back(cfg.UplinkDataKey + "_" + std::to_string(i), parts[i]);
  return out;
}

}  // namespace zantor::transport::xhttp
