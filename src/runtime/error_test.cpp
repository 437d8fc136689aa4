/*
 * Pins down what callers may rely on in Error and Result. The tests build chains with Wrap,
 * WithCause and Join, then check the composed text, the identity seen by Is, the kinds that travel
 * outwards and the typed details found by As. Result is checked for its value, its error and
 * move-only contents.
 */
#include "runtime/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/io.h"
#include "runtime/result.h"
#include "runtime/errorf.h"

namespace zantor::runtime {
namespace {

struct CertDetail : ErrorDetail {
  explicit CertDetail(std::string h) : host(std::move(h)) {}
  std::string host;
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, WrapsThroughThreeLevels) {
  // Only the innermost error gets the Certificate kind and the detail; the checks on outer show
  // that both survive two wraps.
  Error inner = Error::WithDetail("x509: certificate has expired", std::make_shared<CertDetail>("a.test"), {},
                                  Kinds(ErrorKind::Certificate));
  Error mid = Error::Wrap(inner, "tls handshake");
  Error outer = Wrapf(mid, "{} connect error", "a.test:443");
  EXPECT_EQ(outer.Text(), "a.test:443 connect error: tls handshake: x509: certificate has expired");
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(Is(outer, mid));
  // The chain is followed from wrapper to cause only, so an inner error never matches its wrapper.
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_TRUE(outer.HasKind(ErrorKind::Certificate));
  const CertDetail* d = As<CertDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->host, "a.test");
  // The chain does carry a detail, but of another type, and As goes by type.
  EXPECT_EQ(As<ErrnoDetail>(outer), nullptr);
}

TEST(Error, IdentityIsTheHandleNotTheText) {
  Error a = Error::New("same");
  Error b = Error::New("same");
  EXPECT_FALSE(Is(a, b));
  Error copy = a;
  EXPECT_TRUE(Is(copy, a));
}

TEST(Error, WithCauseKeepsTheGivenText) {
  Error base = Error::New("intRanges error");
  Error e = Error::WithCause(base.Text() + ", too many ranges", base);
  EXPECT_EQ(e.Text(), "intRanges error, too many ranges");
  EXPECT_TRUE(Is(e, base));
}

TEST(Error, JoinPutsOneErrorPerLine) {
  Error a = Error::New("first");
  Error b = Error::Wrap(ErrDeadlineExceeded, "second");
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  // The empty error in the middle must not leave a blank line in the text.
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "first\nsecond: i/o timeout");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, ErrDeadlineExceeded));
  EXPECT_TRUE(j.IsTimeout());
  // Here the search has to step to the cause first and then into its joined list.
  EXPECT_TRUE(Is(Error::Wrap(j, "outer"), a));
}

TEST(Error, ErrnoErrorKeepsTheCode) {
  Error e = ErrnoError("connect", ECONNREFUSED);
  EXPECT_EQ(e.Text(), "connect: Connection refused");
  ASSERT_NE(As<ErrnoDetail>(e), nullptr);
  EXPECT_EQ(As<ErrnoDetail>(e)->code, ECONNREFUSED);
  EXPECT_TRUE(ErrnoError("read", ETIMEDOUT).IsTimeout());
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<std::string> bad = Error::New("boom");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "boom");
  EXPECT_EQ(bad.value_or("x"), "x");
  Result<std::unique_ptr<int>> moved = std::make_unique<int>(3);
  // unique_ptr cannot be copied, so this compiles only through the rvalue overload of value(),
  // which moves the pointer out.
  std::unique_ptr<int> p = std::move(moved).value();
  EXPECT_EQ(*p, 3);
}

}  // namespace
}  // namespace zantor::runtime
