// Random utilities of the Mieru code: a draw skewed towards small numbers, a
// mask with a given number of set bits, and stable pseudo-random values
// derived from a text (optionally tied to this machine's host name and the
// Mieru version text), from which traffic shaping picks per-machine values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zantor::protocol::mieru::rng {

// The version text that enters the per-host values: two installations
// derive the same values only with the same text.
inline constexpr std::string_view kVersion = "3.38.0+tcp-gc.1";

// Unpredictable draws (the engine's keystream generator, safe from any
// thread): uniform in [0, n) (0 for n == 0), and uniform in [0, 1).
uint64_t Uniform(uint64_t n);
double Float64();

// In [0, n) (0 when n is 0), small numbers much more likely: k * sqrt(f^3)
// with k uniform in [0, n] and f uniform in [0, 1). A negative n is a
// programming error.
int64_t Intn(int64_t n);

// A 32-bit value with exactly n bits set at uniform positions; n outside
// 0..32 is a programming error.
uint32_t Uint32WithBits(int n);

// A value in [0, n) fixed by s alone (0 when n <= 0): the first four bytes of
// SHA-256(s), big-endian, top bit cleared, modulo n.
int64_t FixedInt(int64_t n, std::string_view s);
// As FixedInt over s + " " + kVersion.
int64_t FixedIntV(int64_t n, std::string_view s);
// FixedIntV of the machine's host name, read at every call.
int64_t FixedIntVH(int64_t n);

// The host name as the operating system reports it (empty when it cannot
// be read), or what a test set.
std::string HostName();
// Replaces the host name source (an empty one restores the system's). For
// tests.
void SetHostNameSource(std::function<std::string()> src);

}  // namespace zantor::protocol::mieru::rng
