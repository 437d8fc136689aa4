/*
 * Maps a configured name to a new sender, converting the window from packets to the bytes the BBR
 * senders take; the cubic and new_reno branches build one class and leave the count unused.
 */
#include "transport/tuic/congestion_choice/congestion_choice.h"

#include <memory>
#include <string>

#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion/cubic_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace zantor::transport::tuic::congestion_choice {

platform::quic::SendAlgorithmPtr NewCongestionController(std::string_view name, int64_t cwnd,
                                                         std::string_view bbrProfile, int64_t initialPacketSize) {
  if (cwnd == 0) cwnd = kDefaultCwndPackets;
  const int64_t p = initialPacketSize;
  if (name == "cubic") return std::make_unique<congestion::CubicSender>(p, false);
  if (name == "new_reno") return std::make_unique<congestion::CubicSender>(p, true);
  // The first BBR sender counts its initial window in 1,280-byte units,
  // whatever the packet size.
  if (name == "zad_ezed_o1") return std::make_unique<congestion::BBRSender>(p, cwnd * 1280);
  if (name == "bbr" || name == "ved_odor_o2") {
    // Window and upper limit both scale with the packet size: with p = 1400 and cwnd = 32 they are
    // 44,800 and 28,000,000 bytes.
    return std::make_unique<congestion_v2::BBRSender>(p, cwnd * p, 20000 * p, std::string(bbrProfile));
  }
  return nullptr;
}

}  // namespace zantor::transport::tuic::congestion_choice
