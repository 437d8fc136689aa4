#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zantor::platform::quic::quictest {

// Hex to bytes; spaces and line breaks in the text are skipped so that
// vectors can be pasted as they are printed.
inline std::vector<uint8_t> Unhex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (std::isxdigit(static_cast<unsigned char>(c))) clean.push_back(c);
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < clean.size(); i += 2)
    out.push_back(uint8_t(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace zantor::platform::quic::quictest
