// QPACK (RFC 9204) with the dynamic table at capacity 0: field sections are
// encoded from the static table and literals, and decoded from the static
// table, literals and Huffman-coded strings. A section that refers to a
// dynamic table is an error, since this side never grants one. Decoding
// checks every length against the bytes present and against a cap on the
// decoded size before it allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zantor::platform::h3 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};
using Fields = std::vector<Field>;

// HPACK/QPACK Huffman coding.
runtime::Result<std::string> HuffmanDecode(ByteView in, size_t maxLen);
Bytes HuffmanEncode(std::string_view s);

// A QPACK prefixed integer with an n-bit prefix: decode from in at pos
// (advanced on success); false when cut short or above 2^62.
bool ReadPrefixedInt(ByteView in, size_t& pos, int prefixBits, uint64_t& v);
void AppendPrefixedInt(Bytes& out, uint8_t firstByteFlags, int prefixBits, uint64_t v);

// Encodes a field section (names are sent as given; HTTP/3 wants them in
// lower case).
Bytes EncodeFieldSection(const Fields& fields);
// Decodes a field section; the sum of name and value lengths (plus 32 per
// field, as SETTINGS_MAX_FIELD_SECTION_SIZE counts) may not exceed maxSize.
runtime::Result<Fields> DecodeFieldSection(ByteView in, size_t maxSize);

}  // namespace zantor::platform::h3
