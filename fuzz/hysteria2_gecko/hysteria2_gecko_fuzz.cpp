// Decodes arbitrary datagrams as Gecko fragments and joins them: the input
// is a list of records, a source byte (eight sources), a length byte, then
// that many bytes. A joined packet is no longer than the chunks it came
// from, and the table of pending messages stays within its bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/hysteria2/obfs/obfs.h"

namespace obfs = zantor::protocol::hysteria2::obfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  obfs::GeckoPacketConn g(nullptr, "pw", 512, 1200);
  size_t off = 0, fed = 0;
  while (size - off >= 2) {
    std::string source = "192.0.2.1:" + std::to_string(data[off] % 8);
    size_t n = std::min<size_t>(data[off + 1], size - off - 2);
    std::span<const uint8_t> dg(data + off + 2, n);
    off += 2 + n;
    obfs::GeckoFragment f;
    if (!obfs::DecodeGeckoFragment(dg, f)) continue;
    if (f.count < 2 || f.count > 8 || f.index >= f.count || f.chunk.size() > dg.size()) std::abort();
    fed += f.chunk.size();
    if (auto whole = g.AcceptChunk(source, f); whole && whole->size() > fed) std::abort();
    if (g.Pending() > 8 * 8) std::abort();
  }
  return 0;
}
