// Running HMAC-SHA1: fed in pieces, read (Sum) without ending it, as the
// chained tags of the disguised records need.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace zantor::protocol::shadowtls {

class Hmac {
 public:
  explicit Hmac(std::span<const uint8_t> key);
  Hmac(const Hmac& o);
  Hmac& operator=(const Hmac&) = delete;
  ~Hmac();

  void Update(std::span<const uint8_t> data);
  std::array<uint8_t, 20> Sum() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zantor::protocol::shadowtls
