// The choice of a QUIC connection's congestion controller by its configured
// name. SetCongestionController installs what this returns through the
// connection's congestion hook; a name that is not ours yields nothing and
// the connection keeps the transport's own controller.
#pragma once

#include <string_view>

#include "platform/quic/congestion.h"

namespace zantor::transport::tuic::congestion_choice {

inline constexpr int64_t kDefaultCwndPackets = 32;
inline constexpr int64_t kDefaultInitialPacketSize = 1280;

// name: compared exactly ("cubic", "new_reno", "zad_ezed_o1", "bbr",
// "ved_odor_o2"); cwnd: initial window in packets, 0 for 32 (BBR senders
// only); bbrProfile: passed on unchanged to the BBR sender with profiles;
// initialPacketSize: the connection's initial packet size.
platform::quic::SendAlgorithmPtr NewCongestionController(std::string_view name, int64_t cwnd,
                                                         std::string_view bbrProfile,
                                                         int64_t initialPacketSize = kDefaultInitialPacketSize);

}  // namespace zantor::transport::tuic::congestion_choice
