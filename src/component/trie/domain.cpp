#include "component/trie/domain.h"

#include <locale.h>
#include <wctype.h>

namespace zantor::component::trie {

const runtime::Error ErrInvalidDomain = runtime::Error::New("invalid domain");

namespace {

// Decodes one UTF-8 code point at s[i]; invalid bytes come back as -1 with
// a length of 1, so they pass through unchanged.
int32_t decode(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return -1;
  int32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr int32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

void encode(int32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// White space as Unicode defines it (the separators of category Z and the
// usual control characters).
bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Non-ASCII letters are lowered with the C.UTF-8 character tables, which
// carry Unicode's simple case mappings; when that locale is missing they
// are left as they are.
int32_t toLower(int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return cp;
  return static_cast<int32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t cp = decode(s, i, len);
    if (cp < 0) {
      out.append(s.substr(i, len));
    } else {
      encode(toLower(cp), out);
    }
    i += len;
  }
  return out;
}

int32_t lastCodePoint(std::string_view s) {
  size_t start = s.size() - 1;
  // Step back over continuation bytes (at most three).
  for (int k = 0; k < 3 && start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80; ++k) --start;
  size_t len;
  int32_t cp = decode(s, start, len);
  return start + len == s.size() ? cp : -1;
}

}  // namespace

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  if (!domain.empty()) {
    if (domain.back() == '.') return {{}, false};
    size_t len;
    if (isSpace(decode(domain, 0, len)) || isSpace(lastCodePoint(domain))) return {{}, false};
  }
  std::string low = lower(domain);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = low.find('.', start);
    parts.push_back(low.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 1) return {parts, !parts[0].empty()};
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) return {{}, false};
  }
  return {parts, true};
}

}  // namespace zantor::component::trie
