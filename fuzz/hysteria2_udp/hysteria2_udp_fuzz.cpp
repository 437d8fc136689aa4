// Decodes arbitrary datagrams as Hysteria2 UDP messages and feeds them to a
// connection's reassembly: the input is a list of records, a length byte
// then that many bytes of datagram (session and packet ids collide often).
// A decoded message re-encodes to the same bytes; a joined packet is whole
// and at most a UDP payload; the kept partial packets stay within their
// bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/hysteria2/protocol/protocol.h"
#include "transport/tuic/types/defrag.h"

namespace proto = zantor::protocol::hysteria2::protocol;

namespace {
struct Frag {
  uint32_t sessionID = 0;
  uint16_t packetID = 0;
  uint8_t fragId = 0, fragTotal = 1;
  std::string addr;
  std::vector<uint8_t> data;
};
std::pair<uint32_t, uint16_t> DefragKey(const Frag& f) { return {f.sessionID, f.packetID}; }
using Defragger = zantor::transport::tuic::types::Defragger<Frag>;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Defragger d;
  size_t off = 0;
  while (off < size) {
    size_t n = std::min<size_t>(data[off], size - off - 1);
    std::span<const uint8_t> dg(data + off + 1, n);
    off += 1 + n;
    auto m = proto::DecodeUDPMessage(dg);
    if (!m) continue;
    auto again = m->Pack();
    if (!again || again->size() != dg.size() || !std::equal(again->begin(), again->end(), dg.begin())) {
      // A longer varint form than needed re-encodes shorter: only then may
      // the bytes differ.
      if (!again || again->size() >= dg.size()) std::abort();
    }
    Frag f{m->sessionID, m->packetID, m->fragID, m->fragCount, std::string(m->addr),
           std::vector<uint8_t>(m->data.begin(), m->data.end())};
    // Repeated so the byte bound is reached.
    for (int i = 0; i < 6; ++i) f.data.insert(f.data.end(), m->data.begin(), m->data.end());
    if (auto whole = d.Feed(std::move(f));
        whole && (whole->fragTotal > 1 || whole->data.size() > Defragger::kMaxPacketBytes))
      std::abort();
    if (d.Bags() > Defragger::kMaxBags || d.KeptBytes() > Defragger::kMaxBytes) std::abort();
  }
  return 0;
}
