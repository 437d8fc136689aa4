// Reads arbitrary bytes as a STUN answer, as the rendezvous client does
// with every datagram on its socket while it waits for a binding answer:
// the header, then the XOR-MAPPED-ADDRESS among the attributes. A decoded
// message is the input's head, and decodes again to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/hysteria2/realm/stun/stun.h"

namespace stun = zantor::protocol::hysteria2::realm::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = stun::Decode({data, size});
  if (!m) return 0;
  if (m->Raw.size() < stun::kHeaderSize || m->Raw.size() > size) std::abort();
  if (std::memcmp(m->Raw.data(), data, m->Raw.size()) != 0) std::abort();
  auto again = stun::Decode(m->Raw);
  if (!again || again->Raw != m->Raw || again->TransactionID != m->TransactionID) std::abort();
  auto a = m->XORMappedAddress();
  if (a && !a->ip.IsValid()) std::abort();
  return 0;
}
