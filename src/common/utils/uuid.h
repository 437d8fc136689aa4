// UUIDs: random (version 4), name-based with SHA-1 (version 5), and the
// mapping of configured user ids, which turns any text into a stable UUID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zantor::common::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // The 36-character form: lower-case hex in groups of 8-4-4-4-12.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// The namespace of name-based UUIDs here: all zero.
inline constexpr UUID kNilUUID{};

// 16 random bytes with the version 4 and RFC 4122 variant bits.
runtime::Result<UUID> NewUUIDV4();
// SHA-1 over the namespace's bytes and the name, with the version 5 bits.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// Reads a UUID text: 32 hex digits, the hyphenated 36-character form, either
// inside braces, or either after "urn:uuid:". Nothing else is a UUID.
std::optional<UUID> ParseUUID(std::string_view text);
// A text that reads as a UUID gives that UUID; any other text gives the
// version 5 UUID of the nil namespace and the text. Never fails.
UUID UUIDMap(std::string_view text);

}  // namespace zantor::common::utils
