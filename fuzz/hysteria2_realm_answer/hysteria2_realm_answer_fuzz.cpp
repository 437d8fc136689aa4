// Reads arbitrary bytes as the control server's answer to a rendezvous
// registration: JSON with the peer's addresses, the nonce and the key. What
// decodes encodes back (as a request body) to an answer that decodes to the
// same addresses and metadata.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/hysteria2/realm/control.h"

namespace realm = zantor::protocol::hysteria2::realm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = realm::DecodeConnectResponse({reinterpret_cast<const char*>(data), size});
  if (!r) return 0;
  auto again = realm::DecodeConnectResponse(realm::EncodeConnectRequest(r->Addresses, r->PunchMetadata));
  if (!again || again->Addresses != r->Addresses || !(again->PunchMetadata == r->PunchMetadata)) std::abort();
  return 0;
}
