// Kestrav lane route planning: the carriers of a flow's two directions
// (a `mix` direction gets TLS or QUIC by one bit of a SplitMix64 mix of the
// session and flow ids), the fallback to the other carrier once with the
// next flow id, and the fallback timeout from KES_MIX_FALLBACK_TIMEOUT.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "transport/kestrav/kestrav.h"

namespace zantor::transport::kestrav {

struct KestravRoute {
  KestravCarrier up = KestravCarrier::TCP, down = KestravCarrier::TCP;
};

struct KestravRoutePlan {
  KestravRoute primary;
  std::optional<KestravRoute> fallback;
};

// SplitMix64 of the session and flow ids: bit 0 picks `udp` for a `mix`
// direction.
uint64_t kestravRouteMix(std::span<const uint8_t, 16> sessionID, uint32_t flowID);
KestravRoutePlan planKestravRoute(KestravCarrier uplink, KestravCarrier downlink, uint32_t flowID,
                                  std::span<const uint8_t, 16> sessionID);
// The flow id after id within the profile's width, 0 skipped.
uint32_t nextKestravFlowID(const KestravProfile& p, uint32_t id);

// A duration text: an optional sign, then decimal numbers each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h), such as "1m30s";
// a bare "0" is zero. Nothing for a text that does not read.
std::optional<runtime::Duration> parseKestravDuration(std::string_view text);
// KES_MIX_FALLBACK_TIMEOUT: 1 s when unset or empty; a text that does not
// read, or a duration of zero or less, is "invalid KES_MIX_FALLBACK_TIMEOUT".
Result<runtime::Duration> kestravFallbackTimeout();

using KestravLanePreparation =
    std::function<Result<KestravFlow>(const Context&, KestravCarrier up, KestravCarrier down, uint32_t flowID)>;

struct KestravPreparedRoute {
  KestravFlow flow;
  KestravRoute route;
};

// The primary attempt (under the fallback timeout when there is a
// fallback, else the connect timeout), then at most one fallback attempt
// with the next flow id and the connect timeout.
Result<KestravPreparedRoute> prepareKestravRoute(const KestravProfile& p, const Context& ctx,
                                                 const KestravRoutePlan& plan, uint32_t flowID,
                                                 runtime::Duration fallbackTimeout,
                                                 runtime::Duration connectTimeout,
                                                 const KestravLanePreparation& prepare);

}  // namespace zantor::transport::kestrav
