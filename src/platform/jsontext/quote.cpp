#include "platform/jsontext/quote.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zantor::platform::jsontext {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Per byte: 0 plain, 1 an ASCII byte written as an escape in every style,
// 2 an ASCII byte escaped only in the HTML style, 3 a byte of a multi-byte
// sequence (or an ill-formed one).
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  t['<'] = t['>'] = t['&'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}();

// The escape of each ASCII byte that has one (six bytes of room each).
struct Escape {
  char text[6];
  uint8_t len;
};
constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  }
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  return t;
}();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t load8(const unsigned char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The high bit of each byte of v that is zero. Exact up to the first such
// byte (a borrow may mark bytes after it), which is all a search for the
// first one needs; bytes are in memory order on little-endian machines.
inline uint64_t zeroBytes(uint64_t v) noexcept {
  return (v - kOnes) & ~v & kHighs;
}

// Copies the bytes of p[i, n) to d up to the first one that needs more
// than a copy, and returns its index (or n); d ends after the copy. Whole
// blocks are stored before they are tested, so up to 15 bytes past the copy
// may be written: the escaper's room (six bytes for each byte of input)
// always covers them.
template <bool Html>
inline size_t copyPlain(const unsigned char* p, size_t i, size_t n, char*& d) noexcept {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16, d += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    // Signed compare: control bytes and every byte from 0x80 up.
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, space),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if constexpr (Html) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    if (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m))) {
      size_t k = static_cast<size_t>(__builtin_ctz(bits));
      d += k;
      return i + k;
    }
  }
#endif
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    for (; i + 8 <= n; i += 8, d += 8) {
      uint64_t v = load8(p + i);
      std::memcpy(d, &v, sizeof v);
      uint64_t m = (v & kHighs) | ((v - kOnes * 0x20) & ~v & kHighs) | zeroBytes(v ^ (kOnes * '"')) |
                   zeroBytes(v ^ (kOnes * '\\'));
      if constexpr (Html) {
        m |= zeroBytes(v ^ (kOnes * '<')) | zeroBytes(v ^ (kOnes * '>')) | zeroBytes(v ^ (kOnes * '&'));
      }
      if (m) {
        size_t k = static_cast<size_t>(__builtin_ctzll(m)) / 8;
        d += k;
        return i + k;
      }
    }
  }
  for (; i < n; ++i) {
    uint8_t c = kClass[p[i]];
    if (c == 1 || c == 3 || (Html && c == 2)) return i;
    *d++ = static_cast<char>(p[i]);
  }
  return n;
}

// Index of the first byte of p[i, n) from 0x80 up, or n.
size_t findHigh(const unsigned char* p, size_t i, size_t n) noexcept {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    int bits = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (bits) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    if (load8(p + i) & kHighs) break;
  }
  for (; i < n; ++i) {
    if (p[i] >= 0x80) return i;
  }
  return n;
}

// Length of the well-formed UTF-8 sequence at p (1 to 4 bytes) with its code
// point in cp; or 0 with bad set to the length of the maximal ill-formed
// subpart (at least 1), which becomes one U+FFFD, and truncated set when
// that subpart ran into the end of the input (more bytes might mend it).
inline size_t decodeUtf8(const unsigned char* p, size_t n, size_t& bad, bool& truncated,
                         uint32_t& cp) noexcept {
  unsigned b0 = p[0];
  truncated = false;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // shorter forms are overlong
    if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    bad = 1;  // a continuation byte, C0, C1 or F5..FF
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= n) {
      truncated = true;
      bad = i;
      return 0;
    }
    if (p[i] < lo || p[i] > hi) {
      bad = i;
      return 0;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

template <bool Html>
char* escape(char* d, std::string_view s, bool lineSeparators) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, bad = 0;
  bool truncated = false;
  uint32_t cp = 0;
  for (;;) {
    i = copyPlain<Html>(p, i, n, d);
    if (i == n) return d;
    unsigned c = p[i];
    if (c < 0x80) {
      // From a table rather than a switch: in ordinary text these come every
      // few dozen bytes, and a jump by the byte's value is hard to predict.
      const Escape& e = kEscapes[c];
      std::memcpy(d, e.text, 6);
      d += e.len;
      ++i;
      continue;
    }
    // A run of multi-byte sequences (text in other scripts) is taken here
    // sequence by sequence, without a trip through the block search for
    // each one.
    do {
      c = p[i];
      if (c >= 0xC2 && c <= 0xDF && n - i >= 2 && (p[i + 1] & 0xC0) == 0x80) {
        // Two bytes, the commonest form, and never one that is escaped.
        d[0] = static_cast<char>(c);
        d[1] = static_cast<char>(p[i + 1]);
        d += 2;
        i += 2;
        continue;
      }
      size_t len = decodeUtf8(p + i, n - i, bad, truncated, cp);
      if (len == 0) {
        std::memcpy(d, kReplacement.data(), kReplacement.size());
        d += kReplacement.size();
        i += bad;
      } else if (lineSeparators && (cp == 0x2028 || cp == 0x2029)) {
        std::memcpy(d, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
        d += 6;
        i += len;
      } else {
        // Four bytes at once where the input has them (the room has: a
        // sequence of at least two bytes left six for each).
        if (n - i >= 4) {
          std::memcpy(d, p + i, 4);
        } else {
          std::memcpy(d, p + i, len);
        }
        d += len;
        i += len;
      }
    } while (i < n && p[i] >= 0x80);
  }
}

}  // namespace

char* EscapeTo(char* dst, std::string_view s, Style style) noexcept {
  return style.html ? escape<true>(dst, s, style.lineSeparators)
                    : escape<false>(dst, s, style.lineSeparators);
}

size_t CutAtCharBoundary(std::string_view s, size_t max) noexcept {
  if (s.size() <= max) return s.size();
  size_t n = max, back = 0;
  while (back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    --n;
    ++back;
  }
  return n == 0 ? max : n;
}

void AppendEscaped(std::string& out, std::string_view s, Style style) {
  // Escaped in slices, so the room made for the worst case stays small.
  constexpr size_t kSlice = 16 * 1024;
  while (!s.empty()) {
    size_t n = CutAtCharBoundary(s, kSlice);
    size_t old = out.size();
    out.resize(old + MaxEscapedSize(n));
    char* end = EscapeTo(out.data() + old, s.substr(0, n), style);
    out.resize(static_cast<size_t>(end - out.data()));
    s.remove_prefix(n);
  }
}

void AppendQuoted(std::string& out, std::string_view s, Style style) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, style);
  out.push_back('"');
}

std::string Quote(std::string_view s, Style style) {
  std::string out;
  AppendQuoted(out, s, style);
  return out;
}

size_t ValidUtf8Prefix(std::string_view s, bool& bad) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, badLen = 0;
  bool truncated = false;
  uint32_t cp = 0;
  bad = false;
  for (;;) {
    i = findHigh(p, i, n);
    if (i == n) return n;
    size_t len = decodeUtf8(p + i, n - i, badLen, truncated, cp);
    if (len == 0) {
      bad = !truncated;
      return i;
    }
    i += len;
  }
}

bool IsValidUtf8(std::string_view s) noexcept {
  bool bad = false;
  return ValidUtf8Prefix(s, bad) == s.size();
}

}  // namespace zantor::platform::jsontext
