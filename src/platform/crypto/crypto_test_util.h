#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <span>

namespace zantor::platform::crypto::testing {

inline std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::vector<uint8_t> Text(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace zantor::platform::crypto::testing
