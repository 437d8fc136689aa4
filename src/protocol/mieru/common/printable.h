// Turning bytes into printable ASCII, for nonces and padding that must look
// like text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zantor::protocol::mieru::common {

// Makes b[begin, end) printable (32 to 126) in place: printable bytes stay, a
// byte with the top bit set whose low seven bits are printable loses that
// bit, and every other byte becomes a printable character drawn uniformly
// from the cryptographic random source. begin > end or end > b.size() is a
// programming error ("begin index > end index", "index out of range").
void ToPrintableChar(std::span<uint8_t> b, size_t begin, size_t end);

// Fills p from the cryptographic random source, retrying until it succeeds.
void CryptoRandFill(std::span<uint8_t> p);

}  // namespace zantor::protocol::mieru::common
