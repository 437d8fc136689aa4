/*
 * Checks that a Callback calls its functions in the order they registered and that a closer
 * removes just its own entry, even when closed twice or after the list is gone. Also checks that
 * HashSeed gives the same non-zero value on repeated calls.
 */
#include "common/utils/callback.h"

#include <gtest/gtest.h>

#include "common/utils/seed.h"

namespace zantor::common::utils {
namespace {

TEST(Callback, RegisterEmitAndCloseOnce) {
  Callback<int> cb;
  std::vector<std::string> calls;
  auto a = cb.Register([&](const int& v) { calls.push_back("a" + std::to_string(v)); });
  auto b = cb.Register([&](const int& v) { calls.push_back("b" + std::to_string(v)); });
  auto c = cb.Register([&](const int& v) { calls.push_back("c" + std::to_string(v)); });
  cb.Emit(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "c1"}));

  EXPECT_FALSE(b->Close());
  EXPECT_FALSE(b->Close());  // the second close removes nothing more
  EXPECT_EQ(cb.Len(), 2u);
  calls.clear();
  cb.Emit(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a2", "c2"}));
}

TEST(Callback, CloserOutlivesTheList) {
  std::shared_ptr<callbackCloser<int>> closer;
  {
    Callback<int> cb;
    closer = cb.Register([](const int&) {});
  }
  // The inner scope has destroyed the list. The closer holds only a weak reference, so Close finds
  // nothing to lock and returns no error.
  EXPECT_FALSE(closer->Close());
}

TEST(HashSeed, NonZeroAndFixed) {
  EXPECT_NE(HashSeed(), 0u);
  EXPECT_EQ(HashSeed(), HashSeed());
}

}  // namespace
}  // namespace zantor::common::utils
