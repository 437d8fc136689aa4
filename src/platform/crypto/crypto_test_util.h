// Helpers shared by the crypto tests: hex vectors and the npm oracles.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/hex.h"

namespace zantor::platform::crypto::cryptotest {

inline std::vector<uint8_t> Unhex(std::string_view h) {
  auto r = encoding::HexDecode(h);
  return r ? std::move(*r) : std::vector<uint8_t>{};
}

inline std::string Hex(std::span<const uint8_t> b) {
  return encoding::HexEncode(b);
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

// Runs an oracle's command line (standard error joined to its output) and
// gives the output; ok is false when it did not exit 0.
inline std::string RunOracle(const std::string& cmd, bool* ok) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    *ok = false;
    return "popen failed";
  }
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *ok = pclose(p) == 0;
  return out;
}

}  // namespace zantor::platform::crypto::cryptotest
