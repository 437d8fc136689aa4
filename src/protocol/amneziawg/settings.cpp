#include "protocol/amneziawg/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/crypto/random.h"
#include "platform/wireguard/ipc.h"
#include "runtime/errorf.h"

namespace zantor::protocol::amneziawg {

namespace {

using wg::MessageKind;

// Accepts plain decimal digits only, so an empty string, a sign or trailing text is a syntax
// error. The value is parsed as 64 bits so that 4294967296 can be told from bad syntax and
// reported as out of range.
Result<uint64_t> parseUint32(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow from_chars still moves end past all the digits but leaves v at 0. That is why
  // result_out_of_range is let through here and tested by its code below, not by the value.
  if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return runtime::Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", s);
  if (ec == std::errc::result_out_of_range || v > 0xffffffffu)
    return runtime::Errorf("strconv.ParseUint: parsing \"{}\": value out of range", s);
  return v;
}

// Gives a parse or validation error the IPC "invalid" code, which the configuration caller
// receives along with the message.
Error awgInvalid(const Error& e) {
  return wg::IpcError(wg::kIpcErrorInvalid, e);
}

// A signed draw from [min, max): min when the bounds are equal.
int64_t randomSizeInRange(int64_t min, int64_t max) {
  // Also covers max below min, and keeps the modulo below from dividing by zero. With 10 and 15
  // the draw is 10 plus a remainder of 0 to 4, so 15 itself is never returned.
  if (max <= min) return min;
  return min + int64_t(platform::crypto::FastRandomUint64() % uint64_t(max - min));
}

// Lengths without junk, in the same kind order as Settings::types, so index k here goes with
// MessageKind k + 1.
constexpr int64_t kBase[4] = {kInitiationSize, kResponseSize, kCookieReplySize, kTransportSize};
const char* const kKindNames[4] = {"init", "response", "underload", "transport"};

}  // namespace

// Writes the same form that ParseMagicHeader reads: "7" for a single value, "100-200" for a range.
std::string MagicHeader::String() const {
  return Min == Max ? std::to_string(Min) : fmt::format("{}-{}", Min, Max);
}

// A lone number becomes a range of one, so "7" gives {7, 7} and later code needs no separate case
// for it.
Result<MagicHeader> ParseMagicHeader(std::string_view key, std::string_view value) {
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) {
    auto n = parseUint32(value);
    if (!n) return Error::WithCause(fmt::format("parse key: {}; value: {}; {}", key, value, n.error()), n.error());
    return MagicHeader{uint32_t(*n), uint32_t(*n)};
  }
  // Both ends must be present: "-5" and "5-" stop here. With "1-2-3" the split is at the first
  // dash, and "2-3" then fails as a number.
  if (dash == 0 || dash == value.size() - 1)
    return runtime::Errorf("invalid value for key: {}; value: {}; expected format: min-max", key, value);
  std::string_view lo = value.substr(0, dash), hi = value.substr(dash + 1);
  auto min = parseUint32(lo);
  if (!min) return Error::WithCause(fmt::format("parse min key: {}; value: {}; {}", key, lo, min.error()), min.error());
  auto max = parseUint32(hi);
  if (!max) return Error::WithCause(fmt::format("parse max key: {}; value: {}; {}", key, hi, max.error()), max.error());
  // Equal ends such as "9-9" pass. Code that tests or draws from a range can therefore count on
  // Min <= Max.
  if (*max < *min) {
    Error inner = runtime::Errorf("min ({}) cannot be greater than max ({})", *min, *max);
    return Error::WithCause(fmt::format("new magicHeader key: {}; value: {}-{}; {}", key, lo, hi, inner), inner);
  }
  return MagicHeader{uint32_t(*min), uint32_t(*max)};
}

// One applied set of settings (immutable once published).
class Settings final : public wg::Obfuscation {
 public:
  // 0 means plain WireGuard, 1 means header and junk settings apply, and 2 means the special
  // handshake handler is in use as well.
  uint8_t version = 0;
  Cfg cfg;                // the device's values
  bool hasRanges = true;  // false after an overlap: no header value can be drawn
  // The lowest value of each kind's range, which stands for the whole range when kinds are
  // compared or looked up.
  std::array<uint32_t, 4> types{1, 2, 3, 4};
  // Full datagram length, junk included, to the type expected at that length.
  std::map<int64_t, uint32_t> sizeToType;
  // Type to the number of junk bytes that precede its header.
  std::map<uint32_t, int64_t> typeToJunk;
  Cfg junk;  // the junk creator's copy
  std::shared_ptr<SpecialHandshakeHandler> handler;
  // Copies of Settings share this one counter, so the count carries on across reconfiguration.
  std::shared_ptr<std::atomic<uint64_t>> counter;
  wg::Logger log;

  bool Plain() const override { return version == 0; }

  Result<uint32_t> TypeValue(MessageKind k) override {
    // Message kinds are numbered from 1 and the arrays from 0.
    int i = int(k) - 1;
    if (i < 0 || i > 3) return runtime::Errorf("invalid msg type: {}", int(k));
    if (version == 0) return uint32_t(k);
    if (!hasRanges) return runtime::Errorf("invalid msg type: {}", int(k));
    const MagicHeader& r = cfg.MagicHeaders[size_t(i)];
    // A single-value range returns here, since the modulo below would otherwise divide by zero.
    if (r.Min == r.Max) return r.Min;
    return r.Min + uint32_t(platform::crypto::FastRandomUint64() % uint64_t(r.Max - r.Min));
  }

  size_t HeaderJunk(MessageKind k) const override {
    if (version == 0) return 0;
    const int64_t* s = &cfg.InitHeaderJunkSize;
    int64_t v = s[int(k) - 1];
    return v > 0 ? size_t(v) : 0;
  }

  void FillJunk(std::span<uint8_t> out) override { platform::crypto::FastRandomBytes(out); }

  // Builds the packets in order: special junk first, controlled junk only if there was no special
  // junk, then the plain random packets. The note is set only when one of the first two applies.
  std::vector<std::vector<uint8_t>> BeforeInitiation(std::string& note) override {
    std::vector<std::vector<uint8_t>> out;
    GenerateContext ctx{counter.get()};
    // The version is tested along with the pointer because a later version 1 configuration still
    // carries the old handler in its copy.
    if (version == 2 && handler) {
      out = handler->GenerateSpecialJunk(ctx);
      if (!out.empty()) {
        note = "Special junks sent";
      } else if (handler->ControlledJunk.IsDefined()) {
        out = handler->ControlledJunk.GeneratePackets(ctx);
        note = "Controlled junks sent";
      }
    }
    for (int64_t i = 0; i < junk.JunkPacketCount; ++i) {
      std::vector<uint8_t> p(size_t(randomSizeInRange(junk.JunkPacketMinSize, junk.JunkPacketMaxSize)));
      platform::crypto::FastRandomBytes(p);
      out.push_back(std::move(p));
    }
    return out;
  }

  // The Min of the first range (h1 to h4) that holds v.
  std::optional<uint32_t> minFor(uint32_t v) const {
    if (!hasRanges) return std::nullopt;
    for (const auto& r : cfg.MagicHeaders)
      if (r.Min <= v && v <= r.Max) return r.Min;
    return std::nullopt;
  }

  std::optional<MessageKind> kindOf(uint32_t type) const {
    for (size_t i = 0; i < 4; ++i)
      if (types[i] == type) return MessageKind(i + 1);
    return std::nullopt;
  }

  // Returns the kind and the number of junk bytes before its header. The length gives a first
  // guess, which the header value must confirm; otherwise the datagram is tried as transport. If
  // s1 is 8, a datagram of kInitiationSize + 8 bytes has 8 bytes skipped, and a value inside the
  // h1 range makes it an initiation.
  Result<std::pair<MessageKind, size_t>> Classify(std::span<const uint8_t> d) override {
    auto sized = sizeToType.find(int64_t(d.size()));
    if (sized != sizeToType.end()) {
      uint32_t t = sized->second;
      auto j = typeToJunk.find(t);
      size_t junkSize = j == typeToJunk.end() ? 0 : size_t(std::max<int64_t>(j->second, 0));
      // Keeps the four-byte load below inside the datagram.
      if (junkSize + 4 > d.size()) return Error::New("datagram too short for its header");
      uint32_t v = wg::LoadLE32(d.data() + junkSize);
      auto found = minFor(v);
      if (!found) {
        return Error::Wrap(Error::Wrap(runtime::Errorf("no header for value: {}", v), "get magic header min"),
                           "get msg type");
      }
      // Transport data varies in length and can happen to match a handshake length. Its header
      // then falls in another range, so control drops to the transport path instead of failing.
      if (*found == t) {
        auto k = kindOf(t);
        if (k) return std::pair{*k, junkSize};
      }
      if (log.Verbosef) log.Verbosef("awg: transport packet lined up with another msg type");
    }
    size_t s4 = size_t(std::max<int64_t>(cfg.TransportHeaderJunkSize, 0));
    if (s4 + 4 > d.size()) return Error::New("handle transport: datagram too short for its header");
    uint32_t v = wg::LoadLE32(d.data() + s4);
    auto found = minFor(v);
    if (!found) {
      return Error::Wrap(Error::Wrap(runtime::Errorf("no header for value: {}", v), "get magic header min"),
                         "handle transport");
    }
    // Handshake and cookie messages have fixed lengths, so at this point only the transport type
    // is accepted.
    if (*found != types[3]) {
      return Error::Wrap(runtime::Errorf("Received message with unknown type: {}", *found), "handle transport");
    }
    return std::pair{MessageKind::Transport, s4};
  }

  void Counted(size_t n) override { counter->fetch_add(n); }
};

Shaper::Shaper() {
  auto s = std::make_shared<Settings>();
  s->counter = counter_;
  current_ = s;
}

// The returned pointer shares ownership, so the settings stay alive after a later EndConfig
// replaces them. The cast is needed because the interface has non-const methods.
wg::ObfuscationPtr Shaper::Current() const {
  std::lock_guard lk(mu_);
  return std::const_pointer_cast<Settings>(current_);
}

uint8_t Shaper::Version() const {
  std::lock_guard lk(mu_);
  return current_->version;
}

Cfg Shaper::Applied() const {
  std::lock_guard lk(mu_);
  return current_->cfg;
}

std::array<uint32_t, 4> Shaper::MessageTypes() const {
  std::lock_guard lk(mu_);
  return current_->types;
}

// The pending values are touched without mu_, so BeginConfig, DeviceLine and EndConfig must not
// run in parallel with one another.
void Shaper::BeginConfig() {
  pending_ = Cfg{};
  pendingHandler_ = std::make_shared<SpecialHandshakeHandler>();
}

// Has three outcomes: no value means the key does not belong here, an empty Error means the line
// was accepted, and a filled Error means it was refused.
std::optional<Error> Shaper::DeviceLine(std::string_view key, std::string_view value) {
  struct IntKey {
    std::string_view key;
    std::string_view name;
    int64_t Cfg::*field;
  };
  static const IntKey kInts[] = {
      {"jc", "junk_packet_count", &Cfg::JunkPacketCount},
      {"jmin", "junk_packet_min_size", &Cfg::JunkPacketMinSize},
      {"jmax", "junk_packet_max_size", &Cfg::JunkPacketMaxSize},
      {"s1", "init_packet_junk_size", &Cfg::InitHeaderJunkSize},
      {"s2", "response_packet_junk_size", &Cfg::ResponseHeaderJunkSize},
      {"s3", "cookie_reply_packet_junk_size", &Cfg::CookieReplyHeaderJunkSize},
      {"s4", "transport_packet_junk_size", &Cfg::TransportHeaderJunkSize},
  };
  // EndConfig leaves this pointer null, so a line that arrives without BeginConfig starts a fresh
  // batch.
  if (!pendingHandler_) BeginConfig();
  for (const auto& k : kInts) {
    if (key != k.key) continue;
    auto v = ParseInt(value);
    if (!v) return awgInvalid(Error::WithCause(fmt::format("parse {} {}", k.name, v.error()), v.error()));
    pending_.*k.field = *v;
    pending_.IsSet = true;
    verbose(fmt::format("UAPI: Updating {}", k.name));
    return Error{};
  }
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    auto h = ParseMagicHeader(key, value);
    if (!h) return awgInvalid(Error::Wrap(h.error(), "uapi"));
    pending_.MagicHeaders[size_t(key[1] - '1')] = *h;
    pending_.IsSet = true;
    return Error{};
  }
  bool special = key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5';
  bool controlled = key.size() == 2 && key[0] == 'j' && key[1] >= '1' && key[1] <= '3';
  if (special || controlled) {
    // An empty value is accepted but does not mark the handler as set, so on its own it will not
    // cause a new configuration.
    if (value.empty()) {
      verbose(fmt::format("UAPI: received empty {}", key));
      return Error{};
    }
    auto g = ParseTagJunkGenerator(key, value);
    if (!g) return awgInvalid(runtime::Wrapf(g.error(), "invalid {}", key));
    auto& list = special ? pendingHandler_->SpecialJunk : pendingHandler_->ControlledJunk;
    // Generators are appended in order of arrival; sending i1 twice adds two of them instead of
    // replacing the first.
    list.tagGenerators.push_back(std::move(g).value());
    pendingHandler_->IsSet = true;
    verbose(fmt::format("UAPI: Updating {}", key));
    return Error{};
  }
  if (key == "itime") {
    if (value.empty()) {
      verbose("UAPI: received empty itime");
      return Error{};
    }
    auto v = ParseInt(value);
    if (!v) return awgInvalid(Error::WithCause(fmt::format("parse itime {}", v.error()), v.error()));
    // The interval is kept in the clock's ticks: a count of seconds that
    // does not fit them (some three hundred years) would overflow.
    constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(runtime::Duration::max()).count();
    if (*v > kMaxSeconds) {
      Error range = runtime::Errorf("strconv.ParseInt: parsing \"{}\": value out of range", value);
      return awgInvalid(Error::WithCause(fmt::format("parse itime {}", range), range));
    }
    // Zero and negative counts both become a zero duration.
    pendingHandler_->ITimeout = *v > 0 ? std::chrono::duration_cast<runtime::Duration>(std::chrono::seconds(*v))
                                       : runtime::Duration{};
    pendingHandler_->IsSet = true;
    verbose("UAPI: Updating itime");
    return Error{};
  }
  return std::nullopt;
}

// Validates the whole batch and publishes it even when some checks fail, returning the errors
// together. Each failing step decides what the device keeps.
Error Shaper::EndConfig() {
  Cfg p = pending_;
  auto handler = pendingHandler_;
  // The pending state is cleared before any check, so a refused batch leaves nothing behind for
  // the next one.
  pendingHandler_ = nullptr;
  pending_ = Cfg{};
  bool handlerSet = handler && handler->IsSet;
  // With nothing set, the current settings and version stay as they are.
  if (!p.IsSet && !handlerSet) return {};

  std::lock_guard lk(mu_);
  // Works on a copy under the lock. Readers see either the old settings or the finished new ones,
  // and two configurations cannot overwrite each other's changes.
  auto next = std::make_shared<Settings>(*current_);
  next->log = log_;
  Cfg& dev = next->cfg;
  std::vector<Error> errs;
  auto fail = [&](Error e) { errs.push_back(awgInvalid(e)); };

  // 1-3: junk packets.
  if (p.JunkPacketCount < 0) fail(Error::New("JunkPacketCount should be non negative"));
  // The pending values started from Cfg{}, so a key left out of this batch takes that default and
  // not the device's earlier value.
  dev.JunkPacketCount = p.JunkPacketCount;
  // A negative size cannot be a length: refused, the device keeps its
  // previous minimum.
  if (p.JunkPacketMinSize < 0) {
    fail(runtime::Errorf("JunkPacketMinSize: {}; should be non negative", p.JunkPacketMinSize));
  } else {
    dev.JunkPacketMinSize = p.JunkPacketMinSize;
  }
  // The upper bound of a size draw is exclusive. With jmin and jmax both 50 the bound becomes 51,
  // and each packet is 50 bytes long.
  if (p.JunkPacketCount > 0 && p.JunkPacketMaxSize == p.JunkPacketMinSize) p.JunkPacketMaxSize++;
  if (p.JunkPacketMaxSize >= kMaxSegmentSize) {
    fail(runtime::Errorf("JunkPacketMaxSize: {}; should be smaller than maxSegmentSize: {}", p.JunkPacketMaxSize,
                         kMaxSegmentSize));
    // Draws from [0, 1) give 0, so an oversized maximum leaves the junk packets empty.
    dev.JunkPacketMinSize = 0;
    dev.JunkPacketMaxSize = 1;
  } else if (p.JunkPacketMaxSize < p.JunkPacketMinSize) {
    fail(runtime::Errorf("maxSize: {}; should be greater than minSize: {}", p.JunkPacketMaxSize, p.JunkPacketMinSize));
  } else {
    dev.JunkPacketMaxSize = p.JunkPacketMaxSize;
  }

  // 4: message types; only Min decides whether a kind keeps its default.
  std::array<MagicHeader, 4> ranges;
  static const char* const kDefaultLog[4] = {"UAPI: Using default init type", "UAPI: Using default response type",
                                             "UAPI: Using default underload type",
                                             "UAPI: Using default transport type"};
  static const char* const kUpdateLog[4] = {
      "UAPI: Updating init_packet_magic_header", "UAPI: Updating response_packet_magic_header",
      "UAPI: Updating underload_packet_magic_header", "UAPI: Updating transport_packet_magic_header"};
  for (size_t k = 0; k < 4; ++k) {
    // Values up to 4 are the standard types, so a range starting there is replaced whole: "3-900"
    // for h1 becomes {1, 1}. Custom types therefore start at 5 and cannot equal a default.
    if (p.MagicHeaders[k].Min <= 4) {
      next->types[k] = uint32_t(k + 1);
      ranges[k] = {uint32_t(k + 1), uint32_t(k + 1)};
      verbose(kDefaultLog[k]);
    } else {
      next->types[k] = p.MagicHeaders[k].Min;
      ranges[k] = p.MagicHeaders[k];
      verbose(kUpdateLog[k]);
    }
  }
  // 5: ranges must not overlap (touching counts).
  std::array<MagicHeader, 4> sorted = ranges;
  // Once sorted by Min, any overlap shows up between neighbours, so three comparisons are enough.
  // Sorting a copy keeps ranges in kind order, which the lookups by index rely on.
  std::sort(sorted.begin(), sorted.end(), [](const MagicHeader& a, const MagicHeader& b) { return a.Min < b.Min; });
  bool overlap = false;
  for (size_t i = 0; i + 1 < 4 && !overlap; ++i) {
    // 5-10 and 10-20 are refused, because 10 would belong to two kinds.
    if (sorted[i].Max >= sorted[i + 1].Min) {
      Error inner = runtime::Errorf("magic headers shouldn't overlap; {} > {}", sorted[i].Max, sorted[i + 1].Min);
      fail(Error::Wrap(inner, "new magic headers"));
      overlap = true;
    }
  }
  dev.MagicHeaders = ranges;
  // Without usable ranges, TypeValue returns an error and minFor finds nothing.
  next->hasRanges = !overlap;
  // 6: the types must differ.
  const auto& t = next->types;
  // Two equal Min values have already failed the overlap test, so this adds a second error that
  // names all four types.
  if (t[0] == t[1] || t[0] == t[2] || t[0] == t[3] || t[1] == t[2] || t[1] == t[3] || t[2] == t[3]) {
    fail(runtime::Errorf("magic headers should differ; got: init:{}; recv:{}; unde:{}; tran:{}", t[0], t[1], t[2],
                         t[3]));
  }

  // 7: header junk sizes.
  int64_t* devJunk[4] = {&dev.InitHeaderJunkSize, &dev.ResponseHeaderJunkSize, &dev.CookieReplyHeaderJunkSize,
                         &dev.TransportHeaderJunkSize};
  const int64_t pendJunk[4] = {p.InitHeaderJunkSize, p.ResponseHeaderJunkSize, p.CookieReplyHeaderJunkSize,
                               p.TransportHeaderJunkSize};
  static const char* const kJunkName[4] = {"init", "response", "cookie reply", "transport"};
  for (size_t k = 0; k < 4; ++k) {
    // A refused size leaves the device's previous value for that kind in place.
    if (pendJunk[k] < 0) {
      fail(runtime::Errorf("{} header junk size: {}; should be non negative", kJunkName[k], pendJunk[k]));
    } else if (pendJunk[k] + kBase[k] >= kMaxSegmentSize) {
      fail(runtime::Errorf("{} header size({}) + junkSize:{}; should be smaller than maxSegmentSize: {}",
                           kJunkName[k], kBase[k], pendJunk[k], kMaxSegmentSize));
    } else {
      *devJunk[k] = pendJunk[k];
    }
  }
  // 8: the four lengths must differ, so a length names one kind.
  int64_t len[4];
  for (size_t k = 0; k < 4; ++k) len[k] = pendJunk[k] + kBase[k];
  // With WireGuard's 148-byte initiation and 92-byte response, s1 = 0 and s2 = 56 would both give
  // 148, and the length could no longer tell them apart.
  if (len[0] == len[1] || len[0] == len[2] || len[0] == len[3] || len[1] == len[2] || len[1] == len[3] ||
      len[2] == len[3]) {
    fail(runtime::Errorf("new sizes should differ; init: {}; response: {}; cookie: {}; trans: {}", len[0], len[1],
                         len[2], len[3]));
  } else {
    next->sizeToType.clear();
    next->typeToJunk.clear();
    for (size_t k = 0; k < 4; ++k) {
      next->sizeToType[len[k]] = t[k];
      next->typeToJunk[t[k]] = *devJunk[k];
    }
  }
  // 9: the junk creator takes what the steps left.
  dev.IsSet = p.IsSet;
  next->junk = dev;

  // 10: special handshake packets.
  if (handlerSet) {
    // If validation fails, the earlier handler and version carry over from the copy.
    if (Error e = handler->Validate()) {
      fail(Error::Wrap(e, "handshake handler validate"));
    } else {
      // Both junk lists get the plain junk count of this same batch, so this has to wait until the
      // batch is complete.
      handler->SpecialJunk.DefaultJunkCount = p.JunkPacketCount;
      handler->ControlledJunk.DefaultJunkCount = p.JunkPacketCount;
      next->handler = handler;
      next->version = 2;
    }
  } else {
    next->version = 1;
  }
  // The swap comes last, after every field is filled in, because published settings are read
  // without the lock.
  current_ = next;
  if (errs.empty()) return {};
  // A single error is returned as it is, keeping its own code and text; only several are joined.
  if (errs.size() == 1) return errs[0];
  return runtime::Join(std::move(errs));
}

// Puts the reported message types back to 1 to 4 and leaves the other settings alone. It replaces
// the object rather than editing it, so snapshots already handed out do not change.
void Shaper::DeviceClosed() {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<Settings>(*current_);
  next->types = {1, 2, 3, 4};
  current_ = next;
}

}  // namespace zantor::protocol::amneziawg
