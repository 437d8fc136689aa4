// Unwraps arbitrary bytes as a tls-crypt control packet under a fixed
// fuzzing key (a key made here, not a secret of anything): no crash; what a
// server wraps unwraps to the same packet, and changed bytes never do.
#include <cstdlib>

#include "transport/openvpn/packet.h"

namespace ovpn = zantor::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto keys = [] {
    std::vector<uint8_t> k(256);
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 31 + 7);
    return std::make_pair(*ovpn::TLSCrypt::New(k, true), *ovpn::TLSCrypt::New(k, false));
  }();
  const auto& [client, server] = keys;
  auto u = client.Unwrap({data, size});
  (void)ovpn::DecodeControlPacket(&client, {data, size});
  // The input as a body: wrapped by the server, it unwraps whole.
  std::vector<uint8_t> header = {0x20, 1, 2, 3, 4, 5, 6, 7, 8};
  auto w = server.Wrap(header, 1, 2, {data, size});
  if (!w) abort();
  auto back = client.Unwrap(*w);
  if (!back || back->body.size() != size || !std::equal(back->body.begin(), back->body.end(), data)) abort();
  if (size > 0) {
    (*w)[49 + size / 2] ^= 1;
    if (client.Unwrap(*w)) abort();
  }
  (void)u;
  return 0;
}
