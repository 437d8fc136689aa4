/*
 * Turns tag patterns into lists of byte generators and runs those lists to make whole packets.
 * ParseTagJunkGenerator cuts a pattern at each "<", picks the tag and its parameter out of every
 * piece, and has makeGenerator build the matching generator while the packet size is summed up.
 * When packets are made, the generators append to one buffer in pattern order, and GeneratePackets
 * moves the shared packet counter between packets. SpecialHandshakeHandler puts a time gate in
 * front of the special list. Parsing and Validate are meant to come before generation, which
 * reports no errors.
 */
#include "protocol/amneziawg/tags.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "platform/crypto/random.h"
#include "runtime/errorf.h"

namespace zantor::protocol::amneziawg {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The result is a view into the caller's text, as are the tags and parameters cut from it, so that
// text must outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}


class BytesGenerator final : public Generator {
 public:
  explicit BytesGenerator(Bytes v) : value_(std::move(v)) {}
  void Generate(const GenerateContext&, Bytes& out) override { out.insert(out.end(), value_.begin(), value_.end()); }
  size_t Size() const override { return value_.size(); }

 private:
  Bytes value_;
};

// Needs a "0x" or "0X" prefix; the prefix alone is accepted and gives a generator of no bytes.
Result<std::shared_ptr<Generator>> newBytesGenerator(std::string_view param) {
  if (param.size() < 2 || !(param.starts_with("0x") || param.starts_with("0X")))
    return runtime::Errorf("not correct hex: {}", param);
  std::string_view digits = param;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.starts_with("0X")) digits.remove_prefix(2);
  std::string h(digits);
  // An odd number of digits gets a leading zero, so that the loop can read pairs: "0xabc" becomes
  // "0abc" and gives the bytes 0a and bc.
  if (h.size() % 2) h.insert(h.begin(), '0');
  Bytes v;
  for (size_t i = 0; i < h.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(h[i]), lo = nibble(h[i + 1]);
    if (hi < 0 || lo < 0) {
      // The first bad digit of the pair is reported: "0xg1" names 'g' as U+0067. The cast through
      // uint8_t keeps bytes above 0x7F from printing as negative numbers.
      char bad = hi < 0 ? h[i] : h[i + 1];
      return Error::Wrap(Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", int(uint8_t(bad)), bad)),
                         "hexToBytes");
    }
    v.push_back(uint8_t(hi << 4 | lo));
  }
  return std::shared_ptr<Generator>(std::make_shared<BytesGenerator>(std::move(v)));
}

// Random output from the thread's cryptographic generator; rc and rd map
// each random byte onto their alphabet (its value modulo the alphabet's
// size).
class RandomGenerator final : public Generator {
 public:
  // The alphabet is kept as a view, so it must point at storage that outlives the generator, as
  // the constants and the literal passed by makeGenerator do.
  RandomGenerator(size_t size, std::string_view alphabet) : size_(size), alphabet_(alphabet) {}
  void Generate(const GenerateContext&, Bytes& out) override {
    // Earlier generators have already written to the buffer, so only the part from this offset on
    // is filled and mapped.
    size_t at = out.size();
    out.resize(at + size_);
    platform::crypto::FastRandomBytes(std::span(out).subspan(at));
    if (!alphabet_.empty()) {
      // With the 62-character alphabet a random byte of 200 gives 200 % 62 = 14, the letter 'O';
      // with the ten digits it gives '0'.
      for (size_t i = at; i < out.size(); ++i) out[i] = uint8_t(alphabet_[out[i] % alphabet_.size()]);
    }
  }
  size_t Size() const override { return size_; }

 private:
  size_t size_;
  std::string_view alphabet_;  // empty: raw bytes
};

// Both bounds are checked before the cast to size_t, where a negative number would turn into a
// huge length. Zero is allowed and adds no bytes.
Result<std::shared_ptr<Generator>> newRandomGenerator(std::string_view param, std::string_view alphabet) {
  auto n = ParseInt(param);
  if (!n) return Error::Wrap(n.error(), "parse int");
  if (*n > kMaxRandomSize) return Error::New("size must be less than 1000");
  // A negative size cannot be a length.
  if (*n < 0) return Error::New("size must not be negative");
  return std::shared_ptr<Generator>(std::make_shared<RandomGenerator>(size_t(*n), alphabet));
}

class TimestampGenerator final : public Generator {
 public:
  void Generate(const GenerateContext&, Bytes& out) override {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    uint64_t v = uint64_t(secs.count());
    // Seconds since the Unix epoch as eight bytes, highest byte first.
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  }
  size_t Size() const override { return 8; }
};

class PacketCounterGenerator final : public Generator {
 public:
  void Generate(const GenerateContext& ctx, Bytes& out) override {
    // Only reads the counter; GeneratePackets is what changes it. Without a counter eight zero
    // bytes are written, so the packet still has the size that Size promised.
    uint64_t v = ctx.packetCounter ? ctx.packetCounter->load() : 0;
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  }
  size_t Size() const override { return 8; }
};

// Adds no bytes and reports size 0, so a pause leaves packetSize alone. It sleeps on the calling
// thread, at its place in the pattern, and a zero or negative time means no pause.
class WaitTimeoutGenerator final : public Generator {
 public:
  explicit WaitTimeoutGenerator(int64_t ms) : ms_(ms) {}
  void Generate(const GenerateContext&, Bytes&) override {
    if (ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
  }
  size_t Size() const override { return 0; }

 private:
  int64_t ms_;
};

constexpr std::string_view kAsciiAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kDigitAlphabet = "0123456789";

// Expects a tag that ParseTagJunkGenerator has already checked against its name list: whatever
// matches no branch is treated as "wt". A new tag therefore needs a branch here as well as an
// entry in that list.
Result<std::shared_ptr<Generator>> makeGenerator(std::string_view tag, std::string_view param) {
  if (tag == "b") return newBytesGenerator(param);
  if (tag == "c") {
    if (!param.empty()) return runtime::Errorf("packet counter param needs to be empty: {}", param);
    return std::shared_ptr<Generator>(std::make_shared<PacketCounterGenerator>());
  }
  if (tag == "t") {
    if (!param.empty()) return runtime::Errorf("timestamp param needs to be empty: {}", param);
    return std::shared_ptr<Generator>(std::make_shared<TimestampGenerator>());
  }
  if (tag == "r" || tag == "rc" || tag == "rd") {
    auto g = newRandomGenerator(param, tag == "r" ? "" : tag == "rc" ? kAsciiAlphabet : kDigitAlphabet);
    if (g) return g;
    const char* what = tag == "r" ? "new random bytes generator" : tag == "rc" ? "new random ascii generator"
                                                                              : "new random digit generator";
    return Error::Wrap(g.error(), what);
  }
  // tag == "wt"
  auto ms = ParseInt(param);
  if (!ms) return Error::Wrap(ms.error(), "timeout parse int");
  if (*ms > kMaxWaitMs) return Error::New("timeout must be less than 5000ms");
  return std::shared_ptr<Generator>(std::make_shared<WaitTimeoutGenerator>(*ms));
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars does not take a leading plus sign, so it is skipped by hand; a lone "+" then
  // leaves b == e and is refused.
  if (b != e && *b == '+') ++b;
  auto [end, ec] = std::from_chars(b, e, v);
  // An out-of-range result passes this test when the digits reach the end of the text, so that it
  // gets its own message below. Twenty nines are "out of range", while the same digits followed by
  // "x" are "invalid syntax".
  if (s.empty() || b == e || end != e || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return runtime::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", s);
  if (ec == std::errc::result_out_of_range)
    return runtime::Errorf("strconv.ParseInt: parsing \"{}\": value out of range", s);
  return v;
}

Bytes TagJunkPacketGenerator::Generate(const GenerateContext& ctx) const {
  Bytes out;
  out.reserve(packetSize);
  for (const auto& g : generators) g->Generate(ctx, out);
  return out;
}

// Text before the first "<" is ignored. "<b 0x01><c>" is cut into "b 0x01>" and "c>": the opening
// bracket is dropped and the closing one stays for the checks below.
Result<TagJunkPacketGenerator> ParseTagJunkGenerator(std::string_view name, std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t lt = text.find('<');
  if (lt == std::string_view::npos) return runtime::Errorf("empty input: {}", text);
  for (size_t at = lt; at != std::string_view::npos;) {
    size_t next = text.find('<', at + 1);
    pieces.push_back(text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    at = next;
  }
  TagJunkPacketGenerator out;
  out.name = std::string(name);
  out.tagValue = std::string(text);
  bool seenC = false, seenT = false;
  for (std::string_view piece : pieces) {
    // The shortest valid piece is one letter and ">", so "<>" is refused here.
    if (piece.size() < 2) {
      std::string all = "[";
      for (size_t i = 0; i < pieces.size(); ++i) all += (i ? " " : "") + std::string(pieces[i]);
      return runtime::Errorf("empty tag in input: {}]", all);
    }
    if (std::count(piece.begin(), piece.end(), '>') != 1) return runtime::Errorf("ill formated input: {}", text);
    // The first place where a name (letters), then either ">" or white
    // space, a parameter and ">", stands.
    std::string_view tag, param;
    bool found = false;
    // If a run of letters is followed by neither ">" nor a usable parameter, the search goes on
    // one character later: in "b2c>" the "b" fails at the "2" and the tag found is "c".
    for (size_t i = 0; i < piece.size() && !found; ++i) {
      if (!isLetter(piece[i])) continue;
      size_t j = i;
      while (j < piece.size() && isLetter(piece[j])) ++j;
      if (j < piece.size() && piece[j] == '>') {
        tag = piece.substr(i, j - i);
        found = true;
      } else if (j < piece.size() && isSpace(piece[j])) {
        size_t close = piece.find('>', j);
        // At least one character must stand between the first white space and ">". "<c >"
        // therefore does not match, while "<c  >" with two spaces matches and its parameter is
        // trimmed to nothing.
        if (close != std::string_view::npos && close > j + 1) {
          tag = piece.substr(i, j - i);
          param = trim(piece.substr(j, close - j));
          found = true;
        }
      }
    }
    if (!found) return runtime::Errorf("invalid tag pattern: <{}", piece);
    static constexpr std::string_view kNames[] = {"b", "c", "t", "r", "rc", "rd", "wt"};
    if (std::find(std::begin(kNames), std::end(kNames), tag) == std::end(kNames))
      return runtime::Errorf("invalid tag: {}", tag);
    // The flags are local, so the limit holds within one pattern; two patterns may each have their
    // own <c> or <t>.
    if ((tag == "c" && seenC) || (tag == "t" && seenT)) return runtime::Errorf("tag {} needs to be unique", tag);
    seenC |= tag == "c";
    seenT |= tag == "t";
    auto g = makeGenerator(tag, param);
    if (!g) return Error::Wrap(g.error(), "gen");
    // Read before the generator is moved into the list. For "<b 0x0102><r 10><t>" the sum is 2 +
    // 10 + 8 = 20 bytes.
    out.packetSize += (*g)->Size();
    out.generators.push_back(std::move(g).value());
  }
  return out;
}

std::vector<Bytes> TagJunkPacketGenerators::GeneratePackets(const GenerateContext& ctx) const {
  std::vector<Bytes> out;
  // DefaultJunkCount only affects the reserved room, not how many packets are made. Clamping it at
  // zero matters because a negative value cast to size_t would ask for an enormous reservation.
  out.reserve(tagGenerators.size() + size_t(std::max<int64_t>(DefaultJunkCount, 0)));
  for (const auto& g : tagGenerators) {
    out.push_back(g.Generate(ctx));
    // With the counter at 10, two patterns and a DefaultJunkCount of 5, the packets see 10 and 9,
    // and the counter ends at 8 + 5 = 13 if nobody else changes it. The arithmetic is unsigned and
    // wraps modulo 2^64.
    if (ctx.packetCounter) ctx.packetCounter->fetch_sub(1);
  }
  if (ctx.packetCounter) ctx.packetCounter->fetch_add(uint64_t(DefaultJunkCount));
  return out;
}

// Requires the digits in the names to be exactly 1 to n for n patterns, in whatever order. An
// empty list passes, and the first character of a name is not checked here.
Error TagJunkPacketGenerators::Validate() const {
  std::vector<bool> seen(tagGenerators.size() + 1, false);
  for (const auto& g : tagGenerators) {
    if (g.name.size() != 2) return Error::Wrap(runtime::Errorf("name must be 2 character long: {}", g.name), "name index");
    char d = g.name[1];
    if (d < '0' || d > '9') {
      Error inner = runtime::Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", g.name.substr(1));
      return Error::Wrap(Error::WithCause("name 2 char should be an int " + inner.Text(), inner), "name index");
    }
    size_t index = size_t(d - '0');
    if (index == 0 || index > tagGenerators.size()) return Error::New("junk packet index should be consecutive");
    seen[index] = true;
  }
  // With n names and indexes limited to 1 to n, a duplicate always leaves a gap: "i1" twice sets
  // only seen[1], and the missing 2 is found here.
  for (size_t i = 1; i <= tagGenerators.size(); ++i)
    if (!seen[i]) return Error::New("junk packet index should be consecutive");
  return {};
}

Error SpecialHandshakeHandler::Validate() const {
  std::vector<Error> errs;
  if (Error e = SpecialJunk.Validate()) errs.push_back(e);
  if (Error e = ControlledJunk.Validate()) errs.push_back(e);
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  return runtime::Join(std::move(errs));
}

std::vector<Bytes> SpecialHandshakeHandler::GenerateSpecialJunk(const GenerateContext& ctx) {
  if (!SpecialJunk.IsDefined()) return {};
  // Held until the packets are made, so of two simultaneous initiations one gets them and the
  // other finds the new time already set.
  std::lock_guard lk(mu_);
  // The flag lets the first call through without relying on the initial value of nextItime_. At
  // exactly nextItime_ the packets are still held back.
  if (isFirstDone_ && runtime::Now() <= nextItime_) return {};
  isFirstDone_ = true;
  auto packets = SpecialJunk.GeneratePackets(ctx);
  // Taken after generation, so pauses inside the patterns do not shorten the interval.
  nextItime_ = runtime::Now() + ITimeout;
  return packets;
}

}  // namespace zantor::protocol::amneziawg
