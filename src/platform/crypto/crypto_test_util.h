#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zantor::platform::crypto::cryptotest {

inline std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::vector<uint8_t> Text(std::string_view s) {
  return {s.begin(), s.end()};
}

// Why the npm oracle module in tests/oracles cannot run; empty when it can.
inline std::string OracleMissing(const std::filesystem::path& dir, const std::string& module) {
  if (std::system("node --version > /dev/null 2>&1") != 0) return "node is not installed";
  if (!std::filesystem::exists(dir / "node_modules" / module))
    return module + " is not installed (scripts/test runs npm ci in tests/oracles)";
  return {};
}

// scripts/test sets ZANTOR_ORACLES=required once it has installed the
// oracles: from then on a missing one is a failure, not a skip.
inline bool OraclesRequired() {
  const char* v = std::getenv("ZANTOR_ORACLES");
  return v && std::string_view(v) == "required";
}

}  // namespace zantor::platform::crypto::cryptotest
