// Reads arbitrary bytes as a punch packet, as the punch engine does with
// every datagram while it punches: the first 48 bytes are the nonce and the
// key, the rest the packet. A packet built from the same bytes as random
// input always decodes to its type.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/hysteria2/realm/punch.h"

namespace realm = zantor::protocol::hysteria2::realm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 48) return 0;
  std::array<uint8_t, 16> nonce;
  std::array<uint8_t, 32> key;
  std::memcpy(nonce.data(), data, 16);
  std::memcpy(key.data(), data + 16, 32);
  std::span<const uint8_t> packet(data + 48, size - 48);
  auto t = realm::DecodePunchPacket(packet, nonce, key);
  if (t && *t != realm::kPunchProbe && *t != realm::kPunchAnswer) std::abort();

  std::array<uint8_t, realm::kPunchRandomSize> random{};
  std::memcpy(random.data(), packet.data(), std::min(packet.size(), random.size()));
  for (uint8_t type : {realm::kPunchProbe, realm::kPunchAnswer}) {
    auto p = realm::EncodePunchPacketFrom(type, nonce, key, random);
    auto back = realm::DecodePunchPacket(p, nonce, key);
    if (!back || *back != type || p.size() < realm::kPunchHeaderSize || p.size() > realm::kPunchMaxSize) std::abort();
  }
  return 0;
}
