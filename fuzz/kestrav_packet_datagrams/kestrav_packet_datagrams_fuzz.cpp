// Feeds arbitrary datagrams to one Kestrav datagram reader of flow 7: the
// first byte picks the wire version (1, 2 or 3); then each record is a
// clock byte (seconds to move on, low 4 bits), a length byte and that many
// datagram bytes. The packets under reassembly never pass 64, each keeps
// within its announced length and fragment count, and a packet that comes
// out of fragments has exactly the announced length.
#include <cstdint>
#include <cstdlib>

#include "transport/kestrav/packet.h"

namespace kes = zantor::transport::kestrav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto w = kes::KestravPacketWire(1 + data[0] % 3);
  const size_t h = kes::kestravSingleHeader(w);
  kes::KestravFragmentMap m;
  auto now = zantor::runtime::TimePoint{} + std::chrono::hours(1);
  size_t off = 1;
  while (size - off >= 2) {
    now += std::chrono::seconds(data[off] & 15);
    size_t n = std::min<size_t>(data[off + 1], size - off - 2);
    std::vector<uint8_t> d(data + off + 2, data + off + 2 + n);
    off += 2 + n;
    bool fragment = n > h && (w == kes::KestravPacketWire::V1 ? d[0] == 1 : (d[0] >> 6) == 1);
    size_t announced = fragment && n >= h + 8 ? size_t(d[h + 6]) << 8 | d[h + 7] : 0;
    auto r = kes::decodeKestravDatagram(w, 7, m, d, now);
    if (r.kind == kes::KestravDecoded::Packet && fragment && r.packet().size() != announced) std::abort();
    if (m.size() > kes::kKestravMaxReassembly) std::abort();
    for (const auto& [id, st] : m) {
      if (id == 0 || st.parts.size() != st.count || st.received >= st.count || st.bytes > st.total) std::abort();
    }
  }
  return 0;
}
