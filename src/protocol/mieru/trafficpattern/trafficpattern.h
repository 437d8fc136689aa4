// Traffic patterns: the option text that shapes how Mieru traffic looks
// (TCP fragmentation, nonce bytes, padding lengths, low-entropy payloads),
// its checks, and its completion into the pattern actually used. Every
// setting the user left out is chosen from a seed, so one machine (or one
// given seed) always shapes its traffic the same way and machines differ.
#pragma once

#include <memory>
#include <string_view>

#include "protocol/mieru/appctl/appctl.h"
#include "runtime/result.h"

namespace zantor::protocol::mieru::trafficpattern {

using appctl::TrafficPattern;

// Standard base64 (line breaks skipped), then the binary message. Does not
// validate. The empty text is an empty pattern.
runtime::Result<std::shared_ptr<TrafficPattern>> Decode(std::string_view text);

// The first problem of the pattern, or success (also for null).
runtime::Error Validate(const TrafficPattern* p);

class Config {
 public:
  // The pattern as given (never changed) and its completed copy.
  const std::shared_ptr<const TrafficPattern>& Original() const { return original_; }
  const std::shared_ptr<const TrafficPattern>& Effective() const { return effective_; }

 private:
  friend runtime::Result<std::shared_ptr<Config>> NewConfig(std::shared_ptr<const TrafficPattern> p);
  std::shared_ptr<const TrafficPattern> original_;
  std::shared_ptr<const TrafficPattern> effective_;
};

// Validates p (null counts as empty) and fills every absent setting of its
// four parts. Fails only on validation ("TrafficPattern is invalid: ...").
runtime::Result<std::shared_ptr<Config>> NewConfig(std::shared_ptr<const TrafficPattern> p);

}  // namespace zantor::protocol::mieru::trafficpattern
