// JSON text quoting and UTF-8 checks, shared by every writer of JSON or
// quoted text (the answer, the engine's records, the log lines).
//
//   "  \  -> \" \\            control characters -> \n \r \t or \u00XX
//   < > & -> \u003c \u003e \u0026                 (Style::html)
//   U+2028 U+2029 -> \u2028 \u2029                (Style::lineSeparators:
//                                                  line breaks to a script)
//   each ill-formed UTF-8 subsequence -> U+FFFD, written as UTF-8
// Ill-formed subsequences follow the usual maximal-subpart rule: a truncated
// sequence is one replacement, while a byte that can never start or continue
// a valid sequence (an overlong lead, a surrogate or above-U+10FFFF prefix, a
// lone continuation byte) is one replacement each.
//
// Bodies of many MiB pass through here, so the plain runs between bytes that
// need work are found 16 (or 8) bytes at a time and copied whole: ordinary
// text has a newline or a quote every few dozen bytes, and a per-byte path
// at each of them would dominate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zantor::platform::jsontext {

struct Style {
  bool html = true;            // < > & escaped, for text embedded in HTML
  bool lineSeparators = true;  // U+2028 and U+2029 escaped
};

// The most bytes EscapeTo writes for n bytes of input.
constexpr size_t MaxEscapedSize(size_t n) {
  return 6 * n;
}

// Writes the escaped form of s (without quotes) at dst, which has room for
// MaxEscapedSize(s.size()) bytes; returns the end of what was written.
char* EscapeTo(char* dst, std::string_view s, Style style = {}) noexcept;

// Appends the escaped form of s, without or with the surrounding quotes.
void AppendEscaped(std::string& out, std::string_view s, Style style = {});
void AppendQuoted(std::string& out, std::string_view s, Style style = {});
std::string Quote(std::string_view s, Style style = {});

// True when s is well-formed UTF-8 (no surrogates, nothing above U+10FFFF,
// shortest forms only).
bool IsValidUtf8(std::string_view s) noexcept;

// For text that arrives in pieces: the length of the longest prefix of s
// that is whole well-formed sequences. A sequence cut short by the end of s
// is left for the next call (with the bytes that follow it); bad is set when
// s holds an ill-formed sequence that no further byte can mend.
size_t ValidUtf8Prefix(std::string_view s, bool& bad) noexcept;

// Where to cut s into pieces of at most max bytes (max >= 4) so that no
// UTF-8 sequence is split: max, moved back to the start of a sequence.
size_t CutAtCharBoundary(std::string_view s, size_t max) noexcept;

}  // namespace zantor::platform::jsontext
