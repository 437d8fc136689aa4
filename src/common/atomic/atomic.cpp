/*
 * Converts atomic booleans, 64-bit integers and clock times from JSON text, and clock times back
 * to it. Each reader trims the JSON whitespace, handles null as the zero value, checks the grammar
 * itself and stores a result only when the whole text is good, so a failed call leaves the old
 * value in place. Times go through a day count relative to 1970-01-01: daysFromCivil serves the
 * reader, and its inverse civilFromDays the writer.
 */
#include "common/atomic/atomic.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace zantor::common::atomic {

namespace {

std::string_view trimJSONSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const Error& errNotBool() {
  static const Error e = Error::New("json: cannot read value as a boolean");
  return e;
}
const Error& errNotInt() {
  static const Error e = Error::New("json: cannot read value as a 64-bit integer");
  return e;
}
const Error& errNotTime() {
  static const Error e = Error::New("json: cannot read value as an RFC 3339 time");
  return e;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and the lengths of the months before
  // it do not depend on the year.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: January of
  // year 0 becomes y = -1, era -1, yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 308 / 5 = 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term keeps the era's final day in
  // year 399: for 146096 it makes 145999 / 365, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// m must be 1 to 12, as it indexes the table; the time reader tests the month first.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Error Bool::UnmarshalJSON(std::string_view json) {
  json = trimJSONSpace(json);
  if (json == "true") {
    Store(true);
  } else if (json == "false" || json == "null") {
    Store(false);
  } else {
    return errNotBool();
  }
  return {};
}

Error Int64::UnmarshalJSON(std::string_view json) {
  json = trimJSONSpace(json);
  if (json == "null") {
    Store(0);
    return {};
  }
  // The JSON integer grammar: an optional minus, then 0 or digits without a
  // leading zero.
  std::string_view body = json.substr(!json.empty() && json[0] == '-');
  // Refuses an empty text, a lone minus, 01 and -01; -0 passes and stores 0.
  if (body.empty() || (body[0] == '0' && body.size() > 1)) return errNotInt();
  for (char c : body) {
    if (c < '0' || c > '9') return errNotInt();
  }
  int64_t v = 0;
  // Parses with the minus included, because the magnitude of the lowest 64-bit value would not fit
  // on its own. Overflow comes back in ec.
  auto [ptr, ec] = std::from_chars(json.data(), json.data() + json.size(), v);
  if (ec != std::errc() || ptr != json.data() + json.size()) return errNotInt();
  Store(v);
  return {};
}

std::string TimeMarshalJSON(Time t) {
  if (t == Time{}) return "\"0001-01-01T00:00:00Z\"";
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Both remainders are made non-negative for times before 1970. Half a second before it, secs 0
  // and frac -500000000 become -1 and 500000000, then day -1 and rem 86399:
  // 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out =
      fmt::format("\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z\"";
  return out;
}

Error TimeUnmarshalJSON(std::string_view json, Time& out) {
  json = trimJSONSpace(json);
  if (json == "null") {
    out = Time{};
    return {};
  }
  // The length test keeps a single quote character from counting as both the opening and the
  // closing one.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return errNotTime();
  std::string_view s = json.substr(1, json.size() - 2);
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year, month, day, hour, minute, second;
  // The shortest form has 20 characters, so the size test must precede the direct indexing; digits
  // checks its own bounds.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return errNotTime();
  }
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return errNotTime();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds are read and dropped.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return errNotTime();
    // Scales a short fraction to nanoseconds: .5 reads as 5 with n = 1, and eight more factors of
    // ten make 500000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return errNotTime();
    }
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // Must come before the range check, which would refuse year 1.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && frac == 0 &&
      offset == 0) {
    out = Time{};
    return {};
  }
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The bound stops a second short of the limit, so adding frac below cannot overflow.
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    static const Error errRange = Error::New("json: time out of the clock's range");
    return errRange;
  }
  out = Time{std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(secs * 1000000000 + frac))};
  return {};
}

}  // namespace zantor::common::atomic
