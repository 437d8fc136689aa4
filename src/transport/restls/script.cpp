/*
 * Parses record scripts into lines of a target length and a command, decodes two-byte commands,
 * and draws the random lengths. The parser works on a copy without spaces and reads each element
 * from left to right, so every step leaves the unread rest for the next. The first error discards
 * all lines read so far.
 */
#include "transport/restls/script.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <string>

#include "runtime/errorf.h"

namespace zantor::transport::restls {

namespace {
constexpr int32_t kMaxTarget = 32768;

// Reads the digits at the front of s (none: 0); fails once the value passes
// the limit, checked after each digit so that long inputs cannot overflow.
Result<int32_t> readNumber(std::string_view& s) {
  int32_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    v = v * 10 + (s[i] - '0');
    if (v > kMaxTarget) return Error::New("target len > 32768");
  }
  s.remove_prefix(i);
  return v;
}

std::string byteList(std::string_view s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); i++) {
    if (i) out += ' ';
    out += std::to_string(uint8_t(s[i]));
  }
  return out + "]";
}
}  // namespace

uint32_t FastRandom(uint32_t n) {
  static std::mutex mu;
  // All callers share this generator and each draw changes its state, hence the lock. With n = 0
  // the bound n - 1 would wrap to 4294967295.
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return uint32_t(std::uniform_int_distribution<uint64_t>(0, n - 1)(gen));
}

int32_t TargetLength::Len() const {
  // Also keeps a zero range away from FastRandom, which needs n > 0.
  if (range <= 0) return base;
  return base + int32_t(FastRandom(uint32_t(range)));
}

Result<std::vector<Line>> parseRecordScript(std::string_view script) {
  std::string text;
  for (char ch : script)
    if (ch != ' ') text += ch;
  std::vector<Line> lines;
  size_t start = 0;
  // For "100" the end is 3 and start becomes 4, past the size, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string_view elem(text.data() + start, end - start);
    start = end + 1;
    if (elem.empty()) continue;
    std::string_view rest = elem;
    Line line;
    auto base = readNumber(rest);
    if (!base) return base.error();
    line.targetLen.base = *base;
    if (!rest.empty() && (rest[0] == '~' || rest[0] == '?')) {
      bool once = rest[0] == '?';
      rest.remove_prefix(1);
      auto range = readNumber(rest);
      if (!range) return range.error();
      // Each number may pass alone while the sum does not: 30000~3000 could reach 32999.
      if (*base + *range > kMaxTarget) return Error::New("random target len > 32768");
      line.targetLen.range = *range;
      // Range 0 freezes the draw: 250?100 becomes one base from 250 to 349.
      if (once) line.targetLen = TargetLength{line.targetLen.Len(), 0};
    }
    if (!rest.empty()) {
      if (rest[0] != '<') return runtime::Errorf("invalid script {}, {}", elem, byteList(rest));
      rest.remove_prefix(1);
      auto count = readNumber(rest);
      if (!count) return count.error();
      // Characters after the count are ignored.
      line.command = RestlsCommand::ActResponse(int8_t(uint8_t(*count)));
    }
    lines.push_back(line);
  }
  return lines;
}

Result<RestlsCommand> parseCommand(uint8_t type, uint8_t arg) {
  if (type == 0) return RestlsCommand::ActNoop();
  // An arg above 127 turns negative: 200 is read as -56.
  if (type == 1) return RestlsCommand::ActResponse(int8_t(arg));
  return Error::New("unsupported restls command");
}

}  // namespace zantor::transport::restls
