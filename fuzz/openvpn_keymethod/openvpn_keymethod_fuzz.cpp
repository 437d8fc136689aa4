// Reads arbitrary bytes as the server's key method 2 record, and as a run
// of OpenVPN strings: no crash, no read past the input.
#include "transport/openvpn/keymethod.h"

namespace ovpn = zantor::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)ovpn::ParseServerKeyMethod2Record({data, size});
  size_t pos = 0;
  while (ovpn::readOpenVPNString({data, size}, pos)) {
  }
  return 0;
}
