// CUBIC congestion control (RFC 8312) counted in segments, for a Mieru
// session on the packet transport: slow start grows the window by one
// segment per acknowledged segment, a loss found by duplicate
// acknowledgements cuts it to 0.7 and starts the cubic curve, a
// retransmission timeout drops it to the minimum and back to slow start.
// The window always stays within [min, max].
#pragma once

#include <cstdint>
#include <shared_mutex>

namespace zantor::protocol::mieru::congestion {

enum class cubicOperationMode : uint8_t { slowStart = 0, congestionAvoidance = 1 };

class CubicSendAlgorithm {
 public:
  CubicSendAlgorithm(uint32_t minWindowSize, uint32_t maxWindowSize);

  uint32_t CongestionWindowSize() const;
  cubicOperationMode Mode() const;
  // W_max: the window before the last loss, 0 after a timeout.
  uint32_t WindowSizeBeforeLastReduction() const;
  // One segment was acknowledged.
  uint32_t OnAck();
  // A loss was found by duplicate acknowledgements.
  uint32_t OnLoss();
  // A retransmission timer expired.
  uint32_t OnTimeout();

 private:
  uint32_t inRange(uint64_t w) const;

  const uint32_t minWindowSize_;
  const uint32_t maxWindowSize_;
  mutable std::shared_mutex mu_;
  cubicOperationMode mode_ = cubicOperationMode::slowStart;
  uint32_t congestionWindow_;
  uint32_t windowSizeBeforeLastReduction_ = 0;
  double lastReductionTime_ = 0;  // Unix seconds
  uint32_t accumulatedAcks_ = 0;
};

// K of the cubic curve: the seconds after a loss at which the window is
// back at w_max.
double CubicK(uint32_t wMax);

}  // namespace zantor::protocol::mieru::congestion
