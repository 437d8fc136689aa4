#include "platform/encoding/base64.h"
#include "runtime/errorf.h"

#include <utility>

namespace zantor::platform::encoding {

using runtime::Error;
using runtime::Result;

namespace {
Error Illegal(size_t at) {
  return runtime::Errorf("illegal base64 data at input byte {}", at);
}
}  // namespace

std::string Base64::Encode(ByteView in) const {
  std::string out;
  out.reserve(EncodedLen(in.size()));
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out += alphabet_[v >> 18];
    out += alphabet_[(v >> 12) & 63];
    out += alphabet_[(v >> 6) & 63];
    out += alphabet_[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    out += alphabet_[v >> 18];
    out += alphabet_[(v >> 12) & 63];
    if (rest == 2) out += alphabet_[(v >> 6) & 63];
    if (padded_) out.append(3 - rest, '=');
  }
  return out;
}

int Base64::Sextet(char c) const {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == alphabet_[62]) return 62;
  if (c == alphabet_[63]) return 63;
  return -1;
}

Result<Bytes> Base64::Decode(std::string_view in) const {
  // Positions in errors count the input as given, line breaks included.
  std::vector<std::pair<char, size_t>> chars;
  chars.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++)
    if (in[i] != '\r' && in[i] != '\n') chars.emplace_back(in[i], i);
  Bytes out;
  out.reserve(chars.size() / 4 * 3 + 2);
  for (size_t q = 0; q < chars.size(); q += 4) {
    uint32_t acc = 0;
    int have = 0;
    size_t lastPos = 0;
    for (size_t j = 0; j < 4; j++) {
      if (q + j >= chars.size()) {
        // Unpadded: the text may end after two or three symbols.
        if (padded_ || j < 2) return Illegal(in.size());
        break;
      }
      auto [c, pos] = chars[q + j];
      if (c == '=' && padded_) {
        // Padding only in the last quantum, after at least two symbols,
        // and "x=" must be followed by "=".
        bool last = q + 4 >= chars.size();
        if (!last || j < 2) return Illegal(pos);
        if (j == 2) {
          // The input may end right after the first "=".
          if (q + 3 >= chars.size()) return Illegal(in.size());
          if (chars[q + 3].first != '=') return Illegal(pos);
        }
        break;
      }
      int v = Sextet(c);
      if (v < 0) return Illegal(pos);
      acc = acc << 6 | uint32_t(v);
      lastPos = pos;
      have++;
    }
    // Bits below the last whole byte must be zero in strict decoding.
    if (strict_ && have < 4 && (acc & ((1u << (have == 2 ? 4 : 2)) - 1)) != 0) return Illegal(lastPos);
    acc <<= 6 * (4 - have);
    out.push_back(uint8_t(acc >> 16));
    if (have > 2) out.push_back(uint8_t(acc >> 8));
    if (have > 3) out.push_back(uint8_t(acc));
  }
  return out;
}

}  // namespace zantor::platform::encoding
