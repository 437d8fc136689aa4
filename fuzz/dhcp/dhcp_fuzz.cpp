// Parses arbitrary bytes as a DHCPv4 message, the way offers arrive from
// the network. Whatever parses must write and parse again to the same
// message, and the option accessors must hold up on it.
#include <cstdint>
#include <cstdlib>

#include "platform/dhcp/dhcp.h"

using namespace zantor::platform::dhcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Parse({data, size});
  if (!m.ok()) return 0;
  (void)m->Type();
  (void)m->DNS();
  (void)m->HardwareAddr();
  auto wire = m->Pack();
  if (!wire.ok()) abort();
  auto again = Parse(*wire);
  if (!again.ok() || !(*again == *m)) abort();
  return 0;
}
