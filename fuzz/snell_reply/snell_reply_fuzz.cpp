// Reads arbitrary bytes as the plaintext a Snell server sends for one
// request (the reply, then the response), in pieces of up to 7 bytes. The
// reply fails clearly or opens the tunnel; every read gives data or an
// error, never both; a reply byte is read once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/snell/snell.h"

namespace {

namespace net = zantor::platform::net;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

class snellReplyInput final : public net::Conn {
 public:
  snellReplyInput(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  IoResult Read(std::span<uint8_t> p) override {
    if (off_ == n_) return {0, zantor::runtime::ErrEOF};
    size_t k = std::min({p.size(), n_ - off_, size_t(7)});
    std::memcpy(p.data(), d_ + off_, k);
    off_ += k;
    return {k, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }

 private:
  const uint8_t* d_;
  size_t n_, off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zantor::transport::snell::Snell c(std::make_shared<snellReplyInput>(data, size));
  uint8_t buf[300];
  // A reply byte that was read is not read again, even when it failed the
  // request; a failed read of it may be tried again.
  Error first = c.ReadReply();
  if (first == zantor::transport::snell::ErrCommandNotSupport && c.ReadReply()) abort();
  for (int i = 0; i < 2000; i++) {
    IoResult r = c.Read(buf);
    if (r.err) {
      if (r.n != 0) abort();
      break;
    }
    if (r.n == 0 || r.n > sizeof buf) abort();
  }
  return 0;
}
