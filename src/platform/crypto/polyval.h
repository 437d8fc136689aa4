// POLYVAL (RFC 8452 section 3) and GHASH (NIST SP 800-38D) over one
// constant-time multiplier; GHASH runs as POLYVAL on byte-reversed blocks
// with a transformed key (RFC 8452 appendix A), so both share the field
// arithmetic. Internal to platform/crypto: AES-GCM-SIV uses POLYVAL, the GCM
// around LEA uses GHASH.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zantor::platform::crypto::internal {

class Polyval {
 public:
  explicit Polyval(const uint8_t key[16]);
  ~Polyval();
  // Absorbs data; a trailing partial block is zero-padded, so each call
  // covers whole blocks of the padded input.
  void Update(const uint8_t* data, size_t len);
  void Sum(uint8_t out[16]) const;

 private:
  friend class Ghash;
  Polyval() = default;
  void block(uint64_t lo, uint64_t hi);
  uint64_t h0_ = 0, h1_ = 0, s0_ = 0, s1_ = 0;
};

class Ghash {
 public:
  explicit Ghash(const uint8_t key[16]);
  void Update(const uint8_t* data, size_t len);  // zero-pads like Polyval
  void Sum(uint8_t out[16]) const;

 private:
  Polyval p_;
};

}  // namespace zantor::platform::crypto::internal
