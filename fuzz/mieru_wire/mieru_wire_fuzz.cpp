// Mieru's decoders of outside bytes: the first byte picks the segment
// metadata decoders (on a fixed clock, so a seed can carry a valid minute),
// the low-entropy decoder (parameters from the next bytes) or the traffic
// pattern option (as binary and as its base64 text). Every input gives a
// value or an error; a decoded pattern encodes and decodes to itself.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <span>
#include <string_view>

#include "protocol/mieru/appctl/wire.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/protocol/lowentropy.h"
#include "protocol/mieru/protocol/metadata.h"
#include "protocol/mieru/trafficpattern/trafficpattern.h"

namespace mieru = zantor::protocol::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // 2024-01-01 12:00:30 UTC: minute 0x01b160b0.
  static mieru::common::ScopedWallSource* clock =
      new mieru::common::ScopedWallSource(mieru::common::FromUnixMilli(1'704'110'430'000));
  (void)clock;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      mieru::protocol::sessionStruct s;
      if (!s.Unmarshal(in) && s.payloadLen > mieru::protocol::kMaxSessionPayloadLen) abort();
      mieru::protocol::dataAckStruct d;
      if (!d.Unmarshal(in)) {
        if (mieru::protocol::isLowEntropyProtocol(static_cast<uint8_t>(d.Protocol())) &&
            mieru::protocol::validateLowEntropyDataAckMetadata(d))
          abort();
        (void)d.String();
      }
      break;
    }
    case 1: {
      if (in.size() < 8) return 0;
      const int mode = in[0] % 6;
      const int rotation = in[1];
      const uint32_t mask = (uint32_t{in[2]} << 24) | (uint32_t{in[3]} << 16) | (uint32_t{in[4]} << 8) | in[5];
      const int n = (in[6] << 8) | in[7];
      auto enc = in.subspan(8);
      auto out = mieru::protocol::decodeLowEntropyPayload(enc, n, mode, mask, rotation);
      if (out && out->size() != static_cast<size_t>(n)) abort();
      if (out) {
        // Decoding is exact: the output encodes back to the input with one
        // of the two padding bits.
        bool same = false;
        for (int bit : {0, 1}) {
          auto back = mieru::protocol::encodeLowEntropyPayloadWithPaddingBit(*out, mode, mask, rotation, bit);
          same = same || (back && std::equal(back->begin(), back->end(), enc.begin(), enc.end()));
        }
        if (!same) abort();
      }
      break;
    }
    case 2: {
      auto p = mieru::appctl::UnmarshalTrafficPattern(in);
      if (p) {
        const std::string wire = mieru::appctl::MarshalTrafficPattern(*p);
        auto again = mieru::appctl::UnmarshalTrafficPattern(
            std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
        if (!again || !(*again == *p)) abort();
        (void)mieru::trafficpattern::Validate(&*p);
      }
      break;
    }
    default: {
      auto p = mieru::trafficpattern::Decode(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      if (p && !mieru::trafficpattern::Validate(p->get())) (void)mieru::trafficpattern::NewConfig(*p);
      break;
    }
  }
  return 0;
}
