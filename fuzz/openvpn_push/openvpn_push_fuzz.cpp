// Parses arbitrary text as a push reply: no crash; a reply that parses has
// a tunnel address and a peer id that fits 24 bits.
#include <cstdlib>
#include <string_view>

#include "transport/openvpn/push.h"

namespace ovpn = zantor::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ovpn::ParsePushReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r && (r->Prefixes.empty() || r->PeerID > 0xFFFFFF)) abort();
  return 0;
}
