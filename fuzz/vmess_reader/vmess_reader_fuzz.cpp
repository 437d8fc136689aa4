// Reads arbitrary bytes as what a VMess server sends: the body chunks of
// each security and option set, XUDP frames and packet-address datagrams.
// Every read must end in data or an error, never overrun or hang.
#include <cstdint>
#include <cstring>

#include "protocol/vmess/packetaddr.h"
#include "protocol/vmess/vmess.h"
#include "protocol/vmess/xudp.h"

namespace {

namespace net = zantor::platform::net;
namespace pv = zantor::protocol::vmess;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

// In-memory stream over the input. The span b is a view of the part not yet read, not a copy, so
// the bytes must outlive the connection; each Read moves b forward by what it copied.
struct bytesConn final : net::Conn {
  std::span<const uint8_t> b;
  IoResult Read(std::span<uint8_t> p) override {
    // Without this check a drained input would give zero bytes and no error, and a reader waiting
    // for more would never see the stream end.
    if (b.empty()) return {0, zantor::runtime::ErrEOF};
    size_t n = std::min(p.size(), b.size());
    std::memcpy(p.data(), b.data(), n);
    b = b.subspan(n);
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
};

// Datagram source that does not advance b, so repeated reads give the same packet again and never
// an end. A packet longer than p is cut to p.size() without an error.
struct onePacket final : net::PacketConn {
  std::span<const uint8_t> b;
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    size_t n = std::min(p.size(), b.size());
    std::memcpy(p.data(), b.data(), n);
    return {n, {}, {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override { return {p.size(), {}}; }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  constexpr struct {
    uint8_t security, option;
  } kinds[] = {{pv::SecurityAES128GCM, 0x05},        {pv::SecurityAES128GCM, 0x1d},
               {pv::SecurityChacha20Poly1305, 0x0d}, {pv::SecurityNone, 0x01},
               {pv::SecurityLegacy, 0x01},           {pv::SecurityNone, 0x00}};
  // The modulo keeps any first byte inside the table: 7 % 6 = 1 picks AES-128-GCM with option
  // 0x1d.
  auto kind = kinds[data[0] % std::size(kinds)];
  pv::Key16 k{}, iv{};
  bytesConn c;
  c.b = in;
  pv::BodyReader r(c, nullptr, k, iv, k, iv, kind.security, kind.option);
  uint8_t buf[4096];
  // Stops at the first error; the cap bounds reads that keep succeeding.
  for (int i = 0; i < 1000 && !r.Read(buf).err; ++i) {
  }

  // A fresh connection starts again at the first body byte, since the reads above used up c's own
  // span.
  auto xc = std::make_shared<bytesConn>();
  xc->b = in;
  pv::XUDPConn x(xc, pv::Destination::FromFqdn("example.com", 53), {});
  for (int i = 0; i < 1000 && !x.ReadFrom(buf).err; ++i) {
  }

  // One read is enough here, as onePacket would only repeat itself.
  auto pc = std::make_shared<onePacket>();
  pc->b = in;
  pv::packetaddr::PacketConn p(pc, net::Addr{});
  (void)p.ReadFrom(buf);
  return 0;
}
