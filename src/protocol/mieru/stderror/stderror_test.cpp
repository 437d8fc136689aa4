/*
 * Checks how errors are sorted as closed or timed out, and that a typed error keeps its text,
 * cause and class.
 */
#include "protocol/mieru/stderror/stderror.h"

#include <gtest/gtest.h>

#include "runtime/io.h"

namespace zantor::protocol::mieru::stderror {
namespace {

TEST(MieruStdError, ClosedAndTimeout) {
  EXPECT_TRUE(IsClosed(Error::New("read tcp: Use Of CLOSED Network Connection")));
  EXPECT_TRUE(IsClosed(Error::Wrap(runtime::ErrClosed, "write")));
  // Disconnected has its own identity and text, so it must not count as closed.
  EXPECT_FALSE(IsClosed(Disconnected));
  EXPECT_FALSE(IsClosed(Error()));
  EXPECT_TRUE(IsTimeout(Error::Wrap(Timeout, "read")));
  EXPECT_TRUE(IsTimeout(runtime::ErrDeadlineExceeded));
  EXPECT_FALSE(IsTimeout(Disconnected));
  EXPECT_EQ(Timeout.Text(), "TIMEOUT");
  EXPECT_EQ(NoEnoughData.Text(), "NO ENOUGH DATA");
}

TEST(MieruStdError, TypedErrorKeepsTextAndCause) {
  Error e = Typed(Error::Wrap(Full, "segment tree"), ErrorType::CRYPTO_ERROR);
  EXPECT_EQ(e.Text(), "segment tree: FULL");
  EXPECT_TRUE(runtime::Is(e, Full));
  EXPECT_EQ(TypeOf(e), ErrorType::CRYPTO_ERROR);
  // Wrapping again must not hide the class, because TypeOf searches the chain.
  EXPECT_EQ(TypeOf(Error::Wrap(e, "outer")), ErrorType::CRYPTO_ERROR);
  EXPECT_EQ(TypeOf(Full), ErrorType::NO_ERROR);
  // With no cause, AsError must still work.
  TypedError none;
  EXPECT_EQ(none.AsError().Text(), "");
}

}  // namespace
}  // namespace zantor::protocol::mieru::stderror
