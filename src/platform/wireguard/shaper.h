// The device's extension point for traffic shaping (the AmneziaWG
// additions live in protocol/amneziawg and plug in here): how a message of
// each kind looks on the wire, what goes before an initiation, and how a
// received datagram is recognised. With no shaper, or with one whose
// settings are plain, the device sends and accepts the published messages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wireguard/noise.h"
#include "platform/wireguard/tun.h"

namespace zantor::platform::wireguard {

// One applied set of settings. The device takes one for each packet, so a
// packet never sees half of a new set. Safe to call from any thread.
class Obfuscation {
 public:
  virtual ~Obfuscation() = default;
  // No setting applied: the published messages.
  virtual bool Plain() const = 0;
  // The type field of a message of kind k sent now; fails when the kind
  // has no value.
  virtual Result<uint32_t> TypeValue(MessageKind k) = 0;
  // How many random bytes go in front of a message of kind k.
  virtual size_t HeaderJunk(MessageKind k) const = 0;
  // Random bytes for junk.
  virtual void FillJunk(std::span<uint8_t> out) = 0;
  // The datagrams that go out before an initiation, in order (they may
  // take time to make: a pattern can ask for a pause). note names what was
  // made, for the log ("Special junks sent", "Controlled junks sent" or
  // empty).
  virtual std::vector<std::vector<uint8_t>> BeforeInitiation(std::string& note) = 0;
  // The kind of a received datagram and where its message starts; an
  // error drops it (its text goes to the verbose log).
  virtual Result<std::pair<MessageKind, size_t>> Classify(std::span<const uint8_t> datagram) = 0;
  // n datagrams of a counted kind (initiations, responses, transport) were
  // sent.
  virtual void Counted(size_t n) = 0;
};
using ObfuscationPtr = std::shared_ptr<Obfuscation>;

// The configuration side, called while the device holds its configuration
// lock.
class Shaper {
 public:
  virtual ~Shaper() = default;
  virtual void SetLogger(const Logger& log) = 0;
  // A configuration text starts.
  virtual void BeginConfig() = 0;
  // A device line the plain device does not know; nullopt when the key is
  // not one of the shaper's either.
  virtual std::optional<Error> DeviceLine(std::string_view key, std::string_view value) = 0;
  // The text has been read: check and apply what it set.
  virtual Error EndConfig() = 0;
  virtual ObfuscationPtr Current() const = 0;
  virtual void DeviceClosed() = 0;
};
using ShaperPtr = std::shared_ptr<Shaper>;

}  // namespace zantor::platform::wireguard
