// AmneziaWG's special handshake packets: up to five special packets (i1 to
// i5) and three controlled ones (j1 to j3) sent before an initiation, each
// made from a short pattern of tags: <b 0x..> fixed bytes, <c> the packet
// counter, <t> the time, <r N> random bytes, <rc N> random letters and
// digits, <rd N> random digits, <wt MS> a pause. The special packets repeat
// only after an interval (itime); the controlled ones fill the initiations
// in between.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace zantor::protocol::amneziawg {

using runtime::Error;
using runtime::Result;
using Bytes = std::vector<uint8_t>;

// What a pattern reads while a packet is made.
struct GenerateContext {
  std::atomic<uint64_t>* packetCounter = nullptr;
};

class Generator {
 public:
  virtual ~Generator() = default;
  virtual void Generate(const GenerateContext& ctx, Bytes& out) = 0;
  virtual size_t Size() const = 0;
};

// Limits of the tags' parameters.
inline constexpr int64_t kMaxRandomSize = 1000;
inline constexpr int64_t kMaxWaitMs = 5000;

// One packet: its key (such as "i1"), its pattern, and the generators in
// pattern order; every packet it makes has exactly packetSize bytes.
struct TagJunkPacketGenerator {
  std::string name;
  std::string tagValue;
  size_t packetSize = 0;
  std::vector<std::shared_ptr<Generator>> generators;

  Bytes Generate(const GenerateContext& ctx) const;
};

// A signed decimal integer (a leading "+" allowed), with the error texts the
// configuration's readers report. The settings and the tags share it.
Result<int64_t> ParseInt(std::string_view s);

// Parses one pattern.
Result<TagJunkPacketGenerator> ParseTagJunkGenerator(std::string_view name, std::string_view text);

// The packets of one list (special or controlled), in line order.
struct TagJunkPacketGenerators {
  std::vector<TagJunkPacketGenerator> tagGenerators;
  int64_t DefaultJunkCount = 0;

  size_t length() const { return tagGenerators.size(); }
  bool IsDefined() const { return !tagGenerators.empty(); }
  // Makes every packet in order (the counter is lowered by one after each,
  // then raised by DefaultJunkCount at the end).
  std::vector<Bytes> GeneratePackets(const GenerateContext& ctx) const;
  Error Validate() const;
};

class SpecialHandshakeHandler {
 public:
  TagJunkPacketGenerators SpecialJunk;
  TagJunkPacketGenerators ControlledJunk;
  runtime::Duration ITimeout{};
  bool IsSet = false;

  // The checks of both lists (special first); their errors are joined.
  Error Validate() const;
  // The special packets when they are due (the first call after the
  // handler was applied, or after the interval); else nothing.
  std::vector<Bytes> GenerateSpecialJunk(const GenerateContext& ctx);

 private:
  std::mutex mu_;  // two initiations at once update the state in turn
  bool isFirstDone_ = false;
  runtime::TimePoint nextItime_{};
};

}  // namespace zantor::protocol::amneziawg
