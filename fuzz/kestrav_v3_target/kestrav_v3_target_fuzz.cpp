// Encodes a Kestrav V3 target from arbitrary input: two bytes of port, one
// byte choosing whether a destination address is set, then the host name
// (any bytes, through IDNA). A target that comes out has one of the three
// forms, the port at its end, and a domain of 1..253 letters, digits,
// hyphens and dots.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/kestrav/v3.h"

namespace kes = zantor::transport::kestrav;
namespace net = zantor::platform::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  zantor::constant::Metadata m;
  m.DstPort = uint16_t(data[0] << 8 | data[1]);
  if (data[2] & 1) m.DstIP = net::IP::V4(192, 0, 2, data[2]);
  m.Host.assign(reinterpret_cast<const char*>(data + 3), size - 3);
  auto t = kes::encodeKestravV3Target(m);
  if (!t) return 0;
  const auto& b = *t;
  // The shortest target is a one-letter domain: type, length, letter, port.
  if (m.DstPort == 0 || b.size() < 5) abort();
  if (b[b.size() - 2] != uint8_t(m.DstPort >> 8) || b.back() != uint8_t(m.DstPort)) abort();
  switch (b[0]) {
    case 1:
      if (b.size() != 7) abort();
      break;
    case 4:
      if (b.size() != 19) abort();
      break;
    case 3: {
      size_t n = b[1];
      if (n == 0 || n > 253 || b.size() != n + 4) abort();
      for (size_t i = 2; i < 2 + n; i++) {
        char c = char(b[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) abort();
      }
      break;
    }
    default:
      abort();
  }
  return 0;
}
