// Hostile server bytes against every ShadowsocksR response decoder: the
// first byte picks the obfuscation or protocol (stream or datagram), the
// rest is what the server sends. The TLS-ticket case also runs behind a
// genuine server flight, so the record layer after the handshake is
// reached. Reads give data that fits or an error; after a protocol's
// decode error every later read fails.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "transport/shadowsocks/core/core.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"
#include "transport/ssr/tools/tools.h"

namespace {

namespace net = zantor::platform::net;
namespace ssr = zantor::transport::ssr;
using Bytes = std::vector<uint8_t>;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

class memConn final : public net::Conn {
 public:
  Bytes in, out;
  size_t off = 0;
  // Called once the client's first write is seen, to add bytes in front.
  std::function<void(memConn&)> onFirstWrite;
  IoResult Read(std::span<uint8_t> p) override {
    if (off == in.size()) return {0, zantor::runtime::ErrEOF};
    size_t k = std::min({p.size(), in.size() - off, size_t(97)});  // short reads too
    std::memcpy(p.data(), in.data() + off, k);
    off += k;
    return {k, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    bool first = out.empty();
    out.insert(out.end(), p.begin(), p.end());
    if (first && onFirstWrite) onFirstWrite(*this);
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
};

const char* const kObfs[] = {"http_simple", "http_post", "random_head", "tls1.2_ticket_auth"};
const char* const kProtocols[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                  "auth_chain_b"};
const uint8_t kAddr[] = {1, 127, 0, 0, 1, 0, 80};

// A server flight that passes the client's checks, built from its hello.
Bytes flightFor(const Bytes& hello, const Bytes& cipherKey) {
  Bytes key = cipherKey;
  key.insert(key.end(), hello.begin() + 44, hello.begin() + 76);
  Bytes f = {0x16, 0x03, 0x03, 0x00, 0x4C, 0x02, 0x00, 0x00, 0x48, 0x03, 0x03};
  Bytes rnd(22, 0x42);
  f.insert(f.end(), rnd.begin(), rnd.end());
  auto t = ssr::tools::HmacSHA1(key, rnd);
  f.insert(f.end(), t.begin(), t.begin() + 10);
  f.push_back(0x20);
  f.insert(f.end(), hello.begin() + 44, hello.begin() + 76);
  f.insert(f.end(), {0xC0, 0x2F, 0x00, 0x00, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
  f.insert(f.end(), 22, 0x11);
  t = ssr::tools::HmacSHA1(key, f);
  f.insert(f.end(), t.begin(), t.begin() + 10);
  return f;
}

void drain(const net::ConnPtr& c, bool latched) {
  uint8_t buf[4096];
  Error failed;
  for (int i = 0; i < 200; i++) {
    auto r = c->Read(buf);
    if (r.n > sizeof buf) abort();
    if (r.err && r.n != 0) abort();
    if (failed && latched && !r.err) abort();
    if (r.err) {
      if (zantor::runtime::Is(r.err, zantor::runtime::ErrEOF)) break;
      if (failed) break;
      failed = r.err;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  Bytes body(data + 1, data + size);
  Bytes key = zantor::transport::shadowsocks::core::Kdf("fuzz", 16);
  auto wire = std::make_shared<memConn>();
  wire->in = body;
  size_t nObfs = std::size(kObfs), nProto = std::size(kProtocols);
  unsigned pick = mode % (nObfs + 1 + 2 * nProto);
  if (pick <= nObfs) {
    ssr::obfs::Base b{"fuzz.example", 443, key, 0, ""};
    bool genuine = pick == nObfs;
    auto o = ssr::obfs::PickObfs(kObfs[genuine ? nObfs - 1 : pick], b);
    if (!o.ok()) abort();
    if (genuine) wire->onFirstWrite = [&](memConn& m) {
      Bytes f = flightFor(m.out, key);
      m.in.insert(m.in.begin(), f.begin(), f.end());
    };
    auto c = o->Obfs->StreamConn(wire);
    c->Write(kAddr);
    drain(c, false);
    return 0;
  }
  pick -= nObfs + 1;
  ssr::protocol::Base base{key, 0, mode & 0x80 ? "7:fuzzkey" : ""};
  auto p = ssr::protocol::PickProtocol(kProtocols[pick % nProto], base);
  if (!p.ok()) abort();
  if (pick < nProto) {
    auto c = (*p)->StreamConn(wire, {});
    c->Write(kAddr);
    drain(c, true);
    return 0;
  }
  // Datagrams: the decoder alone, over a copy it may rewrite.
  struct one final : net::PacketConn {
    Bytes d;
    net::PacketResult ReadFrom(std::span<uint8_t> b) override {
      size_t n = std::min(b.size(), d.size());
      if (n) std::memcpy(b.data(), d.data(), n);
      return {n, {}, {}};
    }
    IoResult WriteTo(std::span<const uint8_t> b, const net::Addr&) override { return {b.size(), {}}; }
    Error Close() override { return {}; }
    net::Addr LocalAddr() const override { return {}; }
    Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
    Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
  };
  auto src = std::make_shared<one>();
  src->d = body;
  auto pc = (*p)->PacketConn(src);
  Bytes buf(body.size() + 1);
  auto r = pc->ReadFrom(buf);
  if (!r.err && r.n > body.size()) abort();
  return 0;
}
