/*
 * Checks equal spans, a difference in the last or the first byte, a shorter span and two empty
 * ones.
 */
#include "platform/crypto/compare.h"

#include <gtest/gtest.h>

#include <vector>

namespace zantor::platform::crypto {
namespace {

TEST(ConstantTimeEqual, BytesAndLengths) {
  std::vector<uint8_t> a{1, 2, 3, 4}, b{1, 2, 3, 4}, last{1, 2, 3, 5}, first{0, 2, 3, 4};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, last));
  EXPECT_FALSE(ConstantTimeEqual(a, first));
  // The three bytes match, so only the length check can refuse this.
  EXPECT_FALSE(ConstantTimeEqual(a, std::span(b).first(3)));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

}  // namespace
}  // namespace zantor::platform::crypto
