/*
 * Packs datagrams into frames on a byte-stream tunnel and unpacks the server's frames from it.
 * Writes check that the destination is an IP, build the header with PutClientHeader and send it
 * ahead of the payload. Reads end in ReadServerFrame, whether they come through ReadFrom,
 * ReadPacket or the read waiter. The stream has no marks between frames, so a frame must be
 * consumed whole before the next can be read; a result marked broken means that the position is
 * lost.
 */
#include "transport/trusttunnel/udp.h"

#include <algorithm>
#include <cstring>

#include "platform/bufio/forward.h"
#include "platform/bufio/packet.h"
#include "runtime/errorf.h"

namespace zantor::transport::trusttunnel {

namespace net = platform::net;
namespace buf = platform::buf;
namespace bufio = platform::bufio;
using runtime::Error;

namespace {

// Both write paths return this before writing anything, so a refused destination leaves the tunnel
// in step.
const Error errOnlyIP = Error::New("only support IP");

void putBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void putBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

void BuildPaddingIP(std::span<uint8_t, 16> out, const net::IP& ip) {
  std::fill(out.begin(), out.end(), 0);
  auto b = ip.Bytes();
  std::copy(b.begin(), b.end(), out.end() - b.size());
}

net::IP Parse16BytesIP(std::span<const uint8_t, 16> in) {
  static constexpr uint8_t loopback4[4] = {0, 0, 0, 1};
  bool zero12 = std::all_of(in.begin(), in.begin() + 12, [](uint8_t c) { return c == 0; });
  if (zero12 && std::memcmp(in.data() + 12, loopback4, 4) != 0) return net::IP::FromBytes(in.subspan(12, 4));
  return net::IP::FromBytes(in);
}

void PutClientHeader(std::span<uint8_t, kClientHeaderLen> out, const net::AddrPort& dst, size_t n) {
  uint8_t* p = out.data();
  // The length leaves out its own 4 bytes: a 10-byte payload with the 6-byte name gives 53, for 57
  // bytes on the wire.
  putBE32(p, uint32_t(37 + kAppName.size() + n));
  std::memset(p + 4, 0, 18);
  BuildPaddingIP(std::span<uint8_t, 16>(p + 22, 16), dst.ip);
  putBE16(p + 38, dst.port);
  p[40] = uint8_t(kAppName.size());
  std::memcpy(p + 41, kAppName.data(), kAppName.size());
}

ServerFrame ReadServerFrame(runtime::Reader& r, buf::Buffer& b) {
  ServerFrame f;
  uint8_t h[kServerHeaderLen];
  if (auto rr = runtime::ReadFull(r, h); rr.err) {
    f.err = rr.err;
    f.broken = true;
    return f;
  }
  uint32_t length = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  // The source is filled in before the length is checked, so use it only when err is empty. Bytes
  // 22 to 39 of the header are read but ignored.
  f.source.ip = Parse16BytesIP(std::span<const uint8_t, 16>(h + 4, 16));
  f.source.port = uint16_t(h[20] << 8 | h[21]);
  // Lengths 36 to 65571 pass, which keeps n within 0 to 65535. This comes before the room check,
  // so an impossible length is not skipped as if it were a real payload.
  if (length < 36 || length - 36 > kMaxPayload) {
    f.err = runtime::Errorf("invalid udp length: {}", length);
    f.broken = true;
    return f;
  }
  size_t n = length - 36;
  if (n > b.FreeLen()) {
    // Read the payload away, so the next header is read from its place.
    uint8_t sink[4096];
    // A payload of 10000 bytes goes in steps of 4096, 4096 and 1808. A failure part way loses the
    // frame boundary, hence broken.
    while (n > 0) {
      auto rr = runtime::ReadFull(r, std::span(sink, std::min(n, sizeof sink)));
      if (rr.err) {
        f.err = rr.err;
        f.broken = true;
        return f;
      }
      n -= rr.n;
    }
    // broken stays false, which lets ReadPacket keep the tunnel open.
    f.err = runtime::ErrShortBuffer;
    return f;
  }
  if (auto rr = runtime::ReadFull(r, b.FreeBytes().first(n)); rr.err) {
    f.err = rr.err;
    f.broken = true;
    return f;
  }
  // Only a complete payload counts: after a failed read b keeps its old length.
  b.Extend(n);
  f.n = n;
  return f;
}

namespace {

class clientPacketConn;

class readWaiter final : public bufio::PacketReadWaiter {
 public:
  explicit readWaiter(std::shared_ptr<clientPacketConn> c) : c_(std::move(c)) {}
  bool InitializeReadWaiter(const bufio::ReadWaitOptions& o) override {
    opts_ = o;
    return false;
  }
  // Defined after clientPacketConn, which is still an incomplete type here.
  bufio::WaitPacketResult WaitReadPacket() override;

 private:
  // Shared ownership keeps the connection alive for as long as the waiter.
  std::shared_ptr<clientPacketConn> c_;
  bufio::ReadWaitOptions opts_;
};

// Datagrams framed over the tunnel: closing, the local address and the
// deadlines are the tunnel's, and the tunnel is its upstream.
class clientPacketConn final : public bufio::StreamPacketConn<>,
                               public bufio::BufferPacketConn,
                               public bufio::PacketReadWaitCreator,
                               public std::enable_shared_from_this<clientPacketConn> {
 public:
  explicit clientPacketConn(net::ConnPtr t) : StreamPacketConn(std::move(t)) {}

  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    // Wraps the caller's memory, so the payload lands directly in p and p's size is the room a
    // frame has to fit.
    buf::Buffer b = buf::With(p);
    return ReadPacket(b);
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    if (!addr.IsIP()) return {0, errOnlyIP};
    uint8_t h[kClientHeaderLen];
    PutClientHeader(h, addr.addrPort, p.size());
    if (auto w = stream_->Write(h); w.err) return {0, w.err};
    if (p.empty()) return {0, {}};
    auto w = stream_->Write(p);
    return {w.err ? 0 : p.size(), w.err};
  }

  net::PacketResult ReadPacket(buf::Buffer& b) override {
    auto f = ReadServerFrame(*stream_, b);
    // A plain EOF is passed on without closing the tunnel here; other broken results close it,
    // because the next bytes may not start a frame.
    if (f.broken && !runtime::Is(f.err, runtime::ErrEOF)) stream_->Close();
    if (f.err) return {0, {}, f.err};
    return {f.n, net::Addr::Udp(f.source), {}};
  }

  // The header goes in front of the payload when the buffer has the room,
  // so the frame leaves in one write.
  Error WritePacket(buf::Buffer& b, const net::Addr& addr) override {
    // Releases b on every return path, refused destinations and failed writes included, so the
    // caller must not use its contents afterwards.
    struct release {
      buf::Buffer& b;
      ~release() { b.Release(); }
    } guard{b};
    if (!addr.IsIP()) return errOnlyIP;
    // Taken before ExtendHeader, which makes the header part of b and would inflate the length.
    size_t n = b.Len();
    // 47 bytes in front are enough, though FrontHeadroom asks for 296.
    if (b.Start() >= kClientHeaderLen) {
      PutClientHeader(std::span<uint8_t, kClientHeaderLen>(b.ExtendHeader(kClientHeaderLen).data(), kClientHeaderLen),
                      addr.addrPort, n);
      return stream_->Write(b.Bytes()).err;
    }
    uint8_t h[kClientHeaderLen];
    PutClientHeader(h, addr.addrPort, n);
    if (auto w = stream_->Write(h); w.err) return w.err;
    if (n == 0) return {};
    return stream_->Write(b.Bytes()).err;
  }

  // shared_from_this needs a connection already owned by a shared_ptr, as NewClientPacketConn
  // makes it.
  bufio::PacketReadWaiterPtr CreateReadWaiter() override { return std::make_shared<readWaiter>(shared_from_this()); }

  size_t FrontHeadroom() const { return kFrontHeadroom; }
};

bufio::WaitPacketResult readWaiter::WaitReadPacket() {
  bufio::WaitPacketResult out;
  // With an mtu, the rear room is reserved during the read so that a payload can't grow into it,
  // then handed back by OverCap. Without one, a default-sized buffer is used and only the front
  // room is kept.
  size_t size = opts_.mtu == 0 ? buf::kBufferSize : opts_.frontHeadroom + opts_.rearHeadroom + opts_.mtu;
  buf::Buffer b = buf::NewSize(size);
  b.Advance(opts_.frontHeadroom);
  if (opts_.mtu != 0) b.Reserve(opts_.rearHeadroom);
  auto r = c_->ReadPacket(b);
  if (r.err) {
    b.Release();
    out.err = r.err;
    return out;
  }
  if (opts_.mtu != 0) b.OverCap(opts_.rearHeadroom);
  out.buffer = std::move(b);
  out.addr = r.addr;
  return out;
}

}  // namespace

net::PacketConnPtr NewClientPacketConn(net::ConnPtr tunnel) {
  return std::make_shared<clientPacketConn>(std::move(tunnel));
}

}  // namespace zantor::transport::trusttunnel
