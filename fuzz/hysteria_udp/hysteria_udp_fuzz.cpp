// Decodes arbitrary datagrams as Hysteria UDP messages and feeds them to the
// reassembly: the input is a list of records, two length bytes then that
// many bytes of datagram. A decoded message re-encodes to the same bytes, a
// joined message holds at most 255 fragments of one datagram each, and the
// fragmenting of a joined message rejoins to it.
#include <cstdint>
#include <cstdlib>

#include "transport/hysteria/protocol/protocol.h"

namespace v1proto = zantor::transport::hysteria::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  v1proto::Defragger d;
  size_t off = 0;
  while (off + 2 <= size) {
    size_t n = std::min<size_t>(size_t(data[off]) << 8 | data[off + 1], size - off - 2);
    std::span<const uint8_t> dg(data + off + 2, n);
    off += 2 + n;
    auto m = v1proto::Unpack(dg);
    if (!m) continue;
    auto again = m->Pack();
    if (again.size() != dg.size() || !std::equal(again.begin(), again.end(), dg.begin())) std::abort();
    auto whole = d.Feed(*m);
    if (!whole) continue;
    if (whole->Data.size() > 255 * 65535) std::abort();
    std::string host = whole->Host;
    v1proto::UDPMessage w{whole->SessionID, host, whole->Port, 7, 0, 1, whole->Data};
    auto frags = v1proto::FragUDPMessage(w, 100);
    if (!frags) continue;
    v1proto::Defragger rejoin;
    std::optional<v1proto::OwnedUDPMessage> back;
    for (const auto& f : *frags) {
      if (f.Size() > 100 && frags->size() > 1) std::abort();
      auto packed = f.Pack();
      auto u = v1proto::Unpack(packed);
      if (!u) std::abort();
      back = rejoin.Feed(*u);
    }
    if (!back || back->Data != whole->Data) std::abort();
  }
  return 0;
}
