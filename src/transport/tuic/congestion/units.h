// The controllers' shared units (defined with the sampler's package, which
// this one builds on).
#pragma once

#include "transport/tuic/congestion_v2/units.h"

namespace zantor::transport::tuic::congestion {

using congestion_v2::Bandwidth;
using congestion_v2::Bytes;
using congestion_v2::FromNanos;
using congestion_v2::kInfiniteBandwidth;
using congestion_v2::kMicrosecond;
using congestion_v2::kMillisecond;
using congestion_v2::kSecond;
using congestion_v2::MulDiv;
using congestion_v2::MulDivU;
using congestion_v2::Nanos;

}  // namespace zantor::transport::tuic::congestion
