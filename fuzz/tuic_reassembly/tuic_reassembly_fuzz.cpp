// Feeds arbitrary fragments to one association's reassembly: each record
// is PKT_ID (1 byte, so ids collide), FRAG_TOTAL, FRAG_ID, a length byte
// and that many data bytes (repeated 64 times, so the byte bound is
// reached). A yielded packet is whole (FRAG_TOTAL 1, SIZE its length, at
// most a UDP payload), and the kept partial packets stay within their
// bounds after every fragment.
#include <cstdint>
#include <cstdlib>

#include "transport/tuic/v5/protocol.h"

namespace v5 = zantor::transport::tuic::v5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  v5::Defragger d;
  size_t off = 0;
  while (size - off >= 4) {
    v5::Packet p;
    p.pktId = data[off];
    p.fragTotal = data[off + 1];
    p.fragId = data[off + 2];
    size_t n = data[off + 3];
    off += 4;
    n = std::min(n, size - off);
    for (int i = 0; i < 64; ++i) p.data.insert(p.data.end(), data + off, data + off + n);
    off += n;
    p.size = uint16_t(p.data.size());
    if (auto whole = d.Feed(std::move(p))) {
      if (whole->fragTotal > 1 || whole->fragId != 0 || whole->size != whole->data.size() ||
          whole->data.size() > v5::Defragger::kMaxPacketBytes)
        std::abort();
    }
    if (d.Bags() > v5::Defragger::kMaxBags || d.KeptBytes() > v5::Defragger::kMaxBytes) std::abort();
  }
  return 0;
}
