// AmneziaWG: the device lines of the configuration text that change how
// WireGuard looks on the wire (junk packets before initiations, random
// junk in front of messages, message types drawn from ranges, special
// handshake packets), how a text's set is checked and applied, and the
// shaping itself, as the WireGuard device's shaper.
//
// The applied settings are an immutable snapshot swapped in whole, so a
// packet in flight never sees half of a new set; the random sources are
// the thread-safe generator of platform/crypto (no one can observe the
// stream, so the generator's construction does not matter on the wire).
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/wireguard/shaper.h"
#include "protocol/amneziawg/tags.h"

namespace zantor::protocol::amneziawg {

namespace wg = platform::wireguard;

// The published sizes of the four messages and the largest datagram.
inline constexpr int64_t kInitiationSize = 148;
inline constexpr int64_t kResponseSize = 92;
inline constexpr int64_t kCookieReplySize = 64;
inline constexpr int64_t kTransportSize = 32;
inline constexpr int64_t kMaxSegmentSize = 65535;

struct MagicHeader {
  uint32_t Min = 0, Max = 0;
  // "N" or "MIN-MAX".
  std::string String() const;
};

// A header value of key: "N" or "MIN-MAX" in unsigned 32-bit decimals.
Result<MagicHeader> ParseMagicHeader(std::string_view key, std::string_view value);

struct Cfg {
  bool IsSet = false;
  int64_t JunkPacketCount = 0;
  int64_t JunkPacketMinSize = 0;
  int64_t JunkPacketMaxSize = 0;
  int64_t InitHeaderJunkSize = 0;
  int64_t ResponseHeaderJunkSize = 0;
  int64_t CookieReplyHeaderJunkSize = 0;
  int64_t TransportHeaderJunkSize = 0;
  std::array<MagicHeader, 4> MagicHeaders{};
};

class Settings;

class Shaper final : public wg::Shaper {
 public:
  Shaper();
  void SetLogger(const wg::Logger& log) override { log_ = log; }
  void BeginConfig() override;
  std::optional<Error> DeviceLine(std::string_view key, std::string_view value) override;
  Error EndConfig() override;
  wg::ObfuscationPtr Current() const override;
  void DeviceClosed() override;

  // 0 plain, 1 settings applied, 2 with special handshake packets.
  uint8_t Version() const;
  // The applied settings, as the device holds them.
  Cfg Applied() const;
  std::array<uint32_t, 4> MessageTypes() const;

 private:
  void verbose(const std::string& s) const {
    if (log_.Verbosef) log_.Verbosef(s);
  }

  wg::Logger log_;
  mutable std::mutex mu_;  // guards current_
  std::shared_ptr<const Settings> current_;
  std::shared_ptr<std::atomic<uint64_t>> counter_ = std::make_shared<std::atomic<uint64_t>>(0);
  // The set of the text being read.
  Cfg pending_;
  std::shared_ptr<SpecialHandshakeHandler> pendingHandler_;
};

}  // namespace zantor::protocol::amneziawg
