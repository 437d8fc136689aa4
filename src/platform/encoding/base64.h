// Base64 (RFC 4648) in the standard and URL alphabets, padded and unpadded,
// and hex: the one codec every user of these encodings goes through.
//
// Decoding refuses anything that is not exactly an encoding: characters
// outside the alphabet, padding that is missing, misplaced or present in an
// unpadded encoding, and a last quantum of one symbol. Line breaks (CR, LF)
// are skipped, as configuration texts wrap long values. Error positions count
// the input as given. Strict() also refuses non-zero bits after the last
// byte, so each byte string has exactly one accepted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zantor::platform::encoding {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Base64 {
 public:
  constexpr Base64(const char* alphabet, bool padded, bool strict = false)
      : alphabet_(alphabet), padded_(padded), strict_(strict) {}

  std::string Encode(ByteView in) const;
  std::string Encode(std::string_view text) const {
    return Encode(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  size_t EncodedLen(size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

  // Errors read "illegal base64 data at input byte N".
  runtime::Result<Bytes> Decode(std::string_view in) const;

  constexpr Base64 Strict() const { return Base64(alphabet_, padded_, true); }

 private:
  int Sextet(char c) const;
  const char* alphabet_;
  bool padded_;
  bool strict_;
};

inline constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline constexpr Base64 StdBase64{kStdAlphabet, true};
inline constexpr Base64 URLBase64{kURLAlphabet, true};
inline constexpr Base64 RawStdBase64{kStdAlphabet, false};
inline constexpr Base64 RawURLBase64{kURLAlphabet, false};

}  // namespace zantor::platform::encoding
