// Reads arbitrary bytes as a Snell version 3 association's server frames.
// The first byte picks the caller's buffer size; the rest is cut into
// frames, each a 2-byte length and that many bytes, one frame per read of
// the stream (as its chunks come). Every read gives a datagram that fits
// the buffer from an IP source, or an error.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/snell/snell.h"

namespace {

using zantor::runtime::IoResult;

class snellFrameInput final : public zantor::runtime::Reader {
 public:
  snellFrameInput(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  IoResult Read(std::span<uint8_t> p) override {
    if (n_ - off_ < 2) return {0, zantor::runtime::ErrEOF};
    size_t len = size_t(d_[off_]) << 8 | d_[off_ + 1];
    off_ += 2;
    len = std::min({len, n_ - off_, p.size()});
    if (len == 0) return {0, zantor::runtime::ErrNoProgress};
    std::memcpy(p.data(), d_ + off_, len);
    off_ += len;
    return {len, {}};
  }

 private:
  const uint8_t* d_;
  size_t n_, off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> buf(size_t(data[0]) * 64);
  snellFrameInput in(data + 1, size - 1);
  for (int i = 0; i < 1000; i++) {
    auto r = zantor::transport::snell::ReadPacket(in, buf);
    if (r.err) {
      if (r.n != 0) abort();
      if (zantor::runtime::Is(r.err, zantor::runtime::ErrEOF)) break;
      continue;
    }
    if (r.n > buf.size() || !r.addr.IsIP()) abort();
  }
  return 0;
}
