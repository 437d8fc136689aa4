// Reads arbitrary datagrams through the Kestrav Morph UDP layer: each
// datagram is a length byte's worth of the input (the length scaled so
// that large datagrams occur too); short ones are dropped, the rest
// decoded into a buffer that may be smaller. No crash, no read past the
// datagram.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "transport/kestrav/morph.h"

namespace kes = zantor::transport::kestrav;
namespace net = zantor::platform::net;

namespace {

class datagrams final : public net::PacketConn {
 public:
  std::deque<std::vector<uint8_t>> queue;
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    if (queue.empty()) return {0, {}, zantor::runtime::ErrEOF};
    auto d = std::move(queue.front());
    queue.pop_front();
    size_t n = std::min(d.size(), p.size());
    std::copy_n(d.begin(), n, p.begin());
    return {n, net::Addr::Udp({net::IP::V4(127, 0, 0, 1), 9}), {}};
  }
  zantor::runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override { return {p.size(), {}}; }
  zantor::runtime::Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  zantor::runtime::Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  zantor::runtime::Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = std::make_shared<datagrams>();
  size_t off = 0;
  while (off < size) {
    size_t len = size_t(data[off++]) * 7;
    len = std::min(len, size - off);
    d->queue.emplace_back(data + off, data + off + len);
    off += len;
  }
  std::array<uint8_t, 32> key{1};
  kes::KestravMorphUDP m(d, key, key);
  std::vector<uint8_t> buf(size % 64 + 1);
  for (;;) {
    auto r = m.ReadFrom(buf);
    if (r.err) break;
    if (r.n > buf.size()) abort();
  }
  return 0;
}
