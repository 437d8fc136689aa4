// The restls record script: how long the client's first records after the
// handshake are, and after which of them it waits for the server to answer.
// A script is text such as "250?100<1,350~100<1,600~100": one element per
// record, each a base length, an optional random range ("~": drawn for
// every record, "?": drawn once when the script is parsed) and an optional
// "<k" asking the server for k answers before the client sends on.
// Both directions carry the same two-byte commands in their records.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zantor::transport::restls {

using runtime::Error;
using runtime::Result;

// Lengths are held in 32 bits: the script admits values up to 32768, which
// a 16-bit field would turn negative.
struct TargetLength {
  int32_t base = 0;
  int32_t range = 0;  // 0: always base; else base + uniform [0, range)
  int32_t Len() const;
};

struct RestlsCommand {
  enum class Kind : uint8_t { ActNoop, ActResponse };
  Kind kind = Kind::ActNoop;
  int8_t count = 0;  // ActResponse: answers asked for (a signed byte)

  static RestlsCommand ActNoop() { return {}; }
  static RestlsCommand ActResponse(int8_t n) { return {Kind::ActResponse, n}; }
  // After sending a record with this command the client waits for the
  // server's next record.
  bool needInterrupt() const { return kind == Kind::ActResponse; }
  std::array<uint8_t, 2> toBytes() const {
    if (kind == Kind::ActNoop) return {0, 0};
    return {1, uint8_t(count)};
  }
  bool operator==(const RestlsCommand&) const = default;
};

struct Line {
  TargetLength targetLen;
  RestlsCommand command;
};

// Parses script text; a malformed script is an error ("target len > 32768",
// "random target len > 32768", "invalid script ...").
Result<std::vector<Line>> parseRecordScript(std::string_view script);

// The command of a received record from its two bytes.
Result<RestlsCommand> parseCommand(uint8_t type, uint8_t arg);

// The process-wide non-cryptographic generator: uniform in [0, n), n > 0.
uint32_t FastRandom(uint32_t n);

}  // namespace zantor::transport::restls
