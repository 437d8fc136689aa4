/*
 * Exercises the three atomic wrappers through their JSON forms and their exchange operations. A
 * parse returns an Error that tests true when set, so EXPECT_FALSE around UnmarshalJSON means
 * success. The tables preload a value that no row expects, which shows both that a good parse
 * stores its result and that a failed one leaves the old value alone. The time cases also fix how
 * offsets and fractions are brought to UTC and to the clock's tick.
 */
#include "common/atomic/atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zantor::common::atomic {
namespace {

using namespace std::chrono;

TEST(Bool, JSONAndSwap) {
  Bool b;
  EXPECT_EQ(b.MarshalJSON(), "false");
  EXPECT_FALSE(b.UnmarshalJSON(" true "));
  EXPECT_EQ(b.String(), "true");
  // The value is true at this point, so a failed parse that reset it to false would be noticed.
  for (std::string_view bad : {"\"true\"", "1", "tru", "", "True"}) {
    EXPECT_TRUE(b.UnmarshalJSON(bad)) << bad;
    EXPECT_TRUE(b.Load()) << bad;  // kept on failure
  }
  EXPECT_FALSE(b.UnmarshalJSON("null"));
  EXPECT_FALSE(b.Load());
  EXPECT_FALSE(b.Swap(true));
  EXPECT_TRUE(b.Swap(false));
}

TEST(Int64, JSONAndArithmetic) {
  struct Case {
    std::string_view json;
    bool ok;
    int64_t want;
  } cases[] = {
      {"42", true, 42},
      {"-7", true, -7},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"null", true, 0},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"01", false, 0},
      {"+1", false, 0},
      {"\"5\"", false, 0},
      {"-", false, 0},
  };
  // A fresh 99 per row tells "kept" apart from "reset to 0"; want is ignored when ok is false.
  for (const auto& c : cases) {
    Int64 v(99);
    Error err = v.UnmarshalJSON(c.json);
    EXPECT_EQ(!err, c.ok) << c.json;
    EXPECT_EQ(v.Load(), c.ok ? c.want : 99) << c.json;
  }
  Int64 v(-3);
  EXPECT_EQ(v.MarshalJSON(), "-3");
  // Add gives the new value, -3 + 5 = 2, while Swap gives the old one, the same 2, and leaves 10.
  EXPECT_EQ(v.Add(5), 2);
  EXPECT_EQ(v.Swap(10), 2);
  EXPECT_EQ(v.String(), "10");

  Int64 shared;
  std::vector<std::thread> threads;
  // Four threads adding 1000 each must reach exactly 4000; a lost update would leave less.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) shared.Add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.Load(), 4000);
}

TEST(TypedValueTime, JSONForms) {
  TypedValue<Time> v;
  EXPECT_EQ(v.Load(), Time{});
  EXPECT_EQ(v.MarshalJSON(), "\"0001-01-01T00:00:00Z\"");

  // The leap day makes the 2023-02-29 row below a true calendar check, and 120000000 ns must print
  // as ".12".
  Time t = sys_days{year{2024} / 2 / 29} + hours{13} + minutes{5} + seconds{9} + nanoseconds{120000000};
  EXPECT_EQ(v.Swap(t), Time{});
  EXPECT_EQ(v.MarshalJSON(), "\"2024-02-29T13:05:09.12Z\"");

  // The offset rows name the same instant as t: 15:05:09 less two hours, and 12:00:09 plus 65
  // minutes, are both 13:05:09 UTC. A tenth fraction digit is dropped. Year 3000 fails because
  // 64-bit nanoseconds from 1970 end in 2262.
  struct Case {
    std::string_view json;
    bool ok;
    Time want;
  } cases[] = {
      {"\"2024-02-29T13:05:09.12Z\"", true, t},
      {"\"2024-02-29T15:05:09.120000000+02:00\"", true, t},
      {"\"2024-02-29T12:00:09.1200000009-01:05\"", true, t},
      {"\"0001-01-01T00:00:00Z\"", true, Time{}},
      {"null", true, Time{}},
      {"\"1970-01-01T00:00:01Z\"", true, Time{seconds{1}}},
      {"\"2023-02-29T00:00:00Z\"", false, {}},
      {"\"2024-02-29 13:05:09Z\"", false, {}},
      {"\"2024-02-29T13:05:09\"", false, {}},
      {"\"2024-02-29T13:05:09.Z\"", false, {}},
      {"\"2024-02-29T24:00:00Z\"", false, {}},
      {"2024-02-29T13:05:09Z", false, {}},
      {"\"3000-01-01T00:00:00Z\"", false, {}},
  };
  for (const auto& c : cases) {
    TypedValue<Time> x;
    Time before = sys_days{year{2000} / 1 / 1};
    x.Store(before);
    Error err = x.UnmarshalJSON(c.json);
    EXPECT_EQ(!err, c.ok) << c.json;
    EXPECT_EQ(x.Load(), c.ok ? c.want : before) << c.json;
  }
  // One second before the epoch is an ordinary time; only the epoch itself prints as the zero
  // time.
  EXPECT_EQ(TimeMarshalJSON(Time{seconds{-1}}), "\"1969-12-31T23:59:59Z\"");
}

}  // namespace
}  // namespace zantor::common::atomic
