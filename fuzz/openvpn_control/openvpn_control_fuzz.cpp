// Decodes arbitrary bytes as an OpenVPN control packet: no crash, and a
// packet that decodes encodes back to the same bytes.
#include <cstdlib>

#include "transport/openvpn/packet.h"

namespace ovpn = zantor::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = ovpn::DecodeControlPacket(nullptr, {data, size});
  if (!d) return 0;
  auto again = ovpn::Encode(d->packet, nullptr, 0, 0);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) abort();
  return 0;
}
