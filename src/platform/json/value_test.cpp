/*
 * Checks the dynamic value on its own, with no JSON text involved: the kind each constructor
 * yields, the accessors, map lookup and change, equality, and assignment after a move. Values are
 * built directly or through MakeMap and MakeList, and the tests share no state.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zantor::platform::json {
namespace {

TEST(Value, ConstructorsPickTheExpectedKind) {
  EXPECT_EQ(Value().kind(), Kind::Null);
  EXPECT_EQ(Value(nullptr).kind(), Kind::Null);
  EXPECT_EQ(Value(true).kind(), Kind::Bool);
  // A string literal must not decay to bool, nor an int to anything but a number.
  EXPECT_EQ(Value("x").kind(), Kind::Text);
  EXPECT_EQ(Value(std::string_view("x")).kind(), Kind::Text);
  EXPECT_EQ(Value(443).kind(), Kind::Number);
  EXPECT_EQ(*Value(uint8_t{7}).AsNumber(), 7.0);
  EXPECT_EQ(*Value(int64_t{-3}).AsNumber(), -3.0);
  // Integers beyond 2^53 become the nearest double.
  EXPECT_EQ(*Value(uint64_t{9007199254740993ull}).AsNumber(), 9007199254740992.0);
  EXPECT_EQ(MakeList({1, "a", nullptr}).kind(), Kind::List);
  EXPECT_EQ(MakeMap({{"a", 1}}).kind(), Kind::Map);
}

TEST(Value, AccessorsOfAnotherKindGiveNull) {
  const Value values[] = {Value(), Value(false), Value(1.5), Value("t"), MakeList({}), MakeMap({})};
  for (const Value& v : values) {
    // Each comparison adds 0 or 1, so hits counts the accessors that answered: none for null,
    // exactly one for the other five kinds.
    int hits = (v.AsBool() != nullptr) + (v.AsNumber() != nullptr) + (v.AsText() != nullptr) +
               (v.AsList() != nullptr) + (v.AsMap() != nullptr);
    EXPECT_EQ(hits, v.IsNull() ? 0 : 1) << KindName(v.kind());
    if (!v.IsMap()) {
      EXPECT_EQ(v.Find("a"), nullptr);
    }
  }
}

TEST(Value, MapsFindAndChangeEntries) {
  Value m = MakeMap({{"type", "socks5"}, {"port", 1080}, {"udp", true}, {"port", 1081}});
  ASSERT_NE(m.Find("port"), nullptr);
  EXPECT_EQ(*m.Find("port")->AsNumber(), 1081.0);  // last one given wins
  EXPECT_EQ(m.Find("missing"), nullptr);
  *m.Find("udp") = Value(false);
  (*m.AsMap())["name"] = "n";
  EXPECT_EQ(m, MakeMap({{"name", "n"}, {"port", 1081}, {"type", "socks5"}, {"udp", false}}));
}

TEST(Value, Equality) {
  // The order of entries does not matter because the map sorts them by key, and 1 equals 1.0
  // because both are stored as doubles.
  EXPECT_EQ(MakeMap({{"a", MakeList({1, "x"})}, {"b", nullptr}}),
            MakeMap({{"b", nullptr}, {"a", MakeList({1.0, "x"})}}));
  // Values of different kinds are unequal even where C++ itself would convert one to the other, as
  // with 1 and true.
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(), Value(false));
  EXPECT_NE(MakeList({1, 2}), MakeList({2, 1}));
  EXPECT_EQ(Value(0.0), Value(-0.0));
}

TEST(Value, MovesLeaveTheSourceUsable) {
  Value a = MakeMap({{"k", std::string(100, 'x')}});
  Value b = std::move(a);
  EXPECT_TRUE(b.IsMap());
  a = Value(3);  // a moved-from Value can be assigned again
  EXPECT_EQ(a, Value(3));
}

}  // namespace
}  // namespace zantor::platform::json
