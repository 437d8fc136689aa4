/*
 * Compares key and name with separate indexes, because one ASCII byte of name can match a two- or
 * three-byte sequence in key.
 */
#include "platform/json/fold.h"

namespace zantor::platform::json {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualFold(std::string_view key, std::string_view name) noexcept {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (lower(key[i]) != lower(name[j])) return false;
      ++i;
      ++j;
      continue;
    }
    char want = lower(name[j]);
    // substr stops at the end of key, so a truncated sequence compares unequal instead of reading
    // past it.
    if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (static_cast<unsigned char>(name[j]) >= 0x80 && key[i] == name[j]) {
      ++i;  // a non-ASCII name: its own bytes match exactly
    } else {
      return false;
    }
    ++j;
  }
  // A mere prefix fails: "timeoutM" against "timeoutMs" leaves j at 8 of 9.
  return i == key.size() && j == name.size();
}

}  // namespace zantor::platform::json
