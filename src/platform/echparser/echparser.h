// Parser of the ECHConfigList format of Encrypted Client Hello: the list a
// server publishes in the "ech" parameter of its HTTPS record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::platform::echparser {

using runtime::Error;
using runtime::Result;

// The only ECHConfig version that is parsed; entries of other versions are
// skipped.
inline constexpr uint16_t kECHVersion = 0xFE0D;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  friend bool operator==(const ECHCipher&, const ECHCipher&) = default;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const ECHExtension&, const ECHExtension&) = default;
};

struct ECHConfig {
  std::vector<uint8_t> raw;  // version to the end of the contents (4 + Length bytes)
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// The detail of a malformed entry: the field that failed (may be empty).
// Its error reads "tls: malformed ECHConfig" or
// "tls: malformed ECHConfig, invalid <field> field".
struct EchConfigErr : runtime::ErrorDetail {
  std::string field;
};
Error NewEchConfigErr(std::string field);

struct ParsedECHConfig {
  bool skip = false;  // an entry of another version
  ECHConfig config;
};

// Parses the entry at the start of b.
Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> b);

// Parses a whole list; no partial list is ever returned.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> b);

}  // namespace zantor::platform::echparser
