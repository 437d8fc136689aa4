// The Kestrav test constants as one record, for the unit tests of the wire
// code and of the adapter: random values for the test server, not any real
// server's, so the tests run the same whatever constants the build carries.
#pragma once

#include "transport/kestrav/kestrav.h"

namespace zantor::transport::kestrav {

namespace kestrav_test_values {
#include "transport/kestrav/kestrav_test_constants.inc"
}  // namespace kestrav_test_values

inline const KestravConstants& KestravTestConstants() {
  namespace v = kestrav_test_values;
  static const KestravConstants c{
      v::kV1RootLabel,
      v::kV2RootLabel,
      v::kExpandLabel,
      v::kExporterLabel,
      KestravMorphLabels{v::kMorphRootLabel, v::kMorphC2SLabel, v::kMorphS2CLabel, v::kMorphUdpC2SLabel,
                         v::kMorphUdpS2CLabel, v::kMorphUdpLabel},
      true,
      KestravV3Labels{v::kV3RootLabel, v::kV3ExpandLabel, v::kV3ExporterLabel, v::kV3MorphLabel},
  };
  return c;
}

}  // namespace zantor::transport::kestrav
