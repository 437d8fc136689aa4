// Parses arbitrary bytes as a host-key entry of an ssh proxy map (one
// authorized-keys line, outside input). A key that parses names its type in
// its wire form and survives the base64 round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/encoding/base64.h"
#include "platform/ssh/keys.h"

using namespace zantor::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = ssh::ParseAuthorizedKey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!key.ok()) return 0;
  const auto& wire = key->wire;
  if (key->type.empty() || wire.size() < 4 + key->type.size()) abort();
  if (std::string_view(reinterpret_cast<const char*>(wire.data() + 4), key->type.size()) != key->type) abort();
  auto back = encoding::StdBase64.Decode(ssh::WireBase64(*key));
  if (!back.ok() || *back != wire) abort();
  return 0;
}
