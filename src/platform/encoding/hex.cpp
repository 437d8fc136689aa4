/*
 * Converts bytes to lower-case hex and back. Decoding takes two digits at a time through a digit
 * lookup that returns -1 for other characters, and stops at the first bad one with an error that
 * names it.
 */
#include "platform/encoding/hex.h"

#include "runtime/errorf.h"

namespace zantor::platform::encoding {

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

runtime::Error InvalidByte(char c) {
  // Unsigned first, so that byte 0xff prints as U+00FF and not as a negative number where char is
  // signed.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return runtime::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return runtime::Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (uint8_t b : in) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

runtime::Result<std::vector<uint8_t>> HexDecode(std::string_view in) {
  std::vector<uint8_t> out;
  out.reserve(in.size() / 2);
  // Testing i + 1 keeps in[i + 1] in range and leaves the last character of an odd-length input to
  // the check below.
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    int hi = Nibble(in[i]), lo = Nibble(in[i + 1]);
    // The high digit is tested first, so the leftmost bad character is the one reported.
    if (hi < 0) return InvalidByte(in[i]);
    if (lo < 0) return InvalidByte(in[i + 1]);
    out.push_back(uint8_t(hi << 4 | lo));
  }
  // An odd length is reported after any invalid byte before it.
  if (in.size() % 2) {
    if (Nibble(in.back()) < 0) return InvalidByte(in.back());
    return runtime::Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace zantor::platform::encoding
