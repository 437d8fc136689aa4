/*
 * Carries UDP packets as frames on one stream. WriteTo turns the address into a Destination, puts
 * the header from XUDPFrameHeader before the payload and sends both in a single Write. ReadFrom
 * takes frames apart in the same layout, passes over those without data and returns one packet a
 * call. Writers share frame_ and requestWritten_ under writeMu_, while ReadFrom takes no lock, so
 * its calls must come one at a time.
 */
#include "protocol/vmess/xudp.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/pool/owned.h"
#include "runtime/io.h"
#include "runtime/errorf.h"

namespace zantor::protocol::vmess {

namespace net = platform::net;
namespace socksaddr = platform::socksaddr;
using runtime::Error;
using runtime::IoResult;

const Error ErrUnexpectedFrameNew = Error::New("unexpected frame new");

namespace {

constexpr uint8_t statusNew = 1, statusKeep = 2, statusEnd = 3, statusKeepAlive = 4;
constexpr uint8_t optionData = 0x01, optionError = 0x02;
constexpr uint8_t networkUDP = 2;

// Lets the address parser, which reads from a Reader, work on bytes already in memory. It only
// views them, so their owner must outlive it.
struct spanReader final : runtime::Reader {
  std::span<const uint8_t> b;
  IoResult Read(std::span<uint8_t> p) override {
    if (b.empty()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), b.size());
    std::memcpy(p.data(), b.data(), n);
    b = b.subspan(n);
    return {n, {}};
  }
};

}  // namespace

std::optional<socksaddr::Destination> DestinationOf(const net::Addr& a) {
  if (a.IsIP()) return socksaddr::Destination::FromAddrPort({a.addrPort.ip.Unmap(), a.addrPort.port});
  auto hp = net::SplitHostPort(a.name);
  if (!hp) return std::nullopt;
  int port = 0;
  for (char ch : hp->second) {
    // Testing the port before it grows keeps the int from overflowing on long digit strings. A
    // value such as 70000 passes here and is caught after the loop.
    if (ch < '0' || ch > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (ch - '0');
  }
  if (hp->second.empty() || port > 65535) return std::nullopt;
  if (auto ip = net::IP::Parse(hp->first)) return socksaddr::Destination{ip->Unmap(), {}, uint16_t(port)};
  return socksaddr::Destination::FromFqdn(hp->first, uint16_t(port));
}

net::Addr UDPAddrOf(const socksaddr::Destination& d) {
  if (!d.IsFqdn()) return net::Addr::Udp({d.ip, d.port});
  return net::Addr::Named("udp", net::JoinHostPort(d.fqdn, std::to_string(d.port)));
}

runtime::Result<std::vector<uint8_t>> XUDPFrameHeader(bool first, const GlobalID& id,
                                                      const socksaddr::Destination& d, size_t n) {
  auto a = socksaddr::VMessSerializer.Encode(d);
  if (!a) return a.error();
  bool withID = first && id != GlobalID{};
  // Counts what follows the length field up to the payload length: session (2), status, option and
  // network make 5. IPv4 adds 7, giving 12, or 20 with the id.
  size_t m = 5 + a->size() + (withID ? 8 : 0);
  std::vector<uint8_t> h;
  h.reserve(2 + m + 2);
  h.push_back(uint8_t(m >> 8));
  h.push_back(uint8_t(m));
  h.push_back(0);
  h.push_back(0);
  h.push_back(first ? statusNew : statusKeep);
  h.push_back(optionData);
  h.push_back(networkUDP);
  h.insert(h.end(), a->begin(), a->end());
  if (withID) h.insert(h.end(), id.begin(), id.end());
  // Only the low 16 bits are kept, so n must not exceed 65535; WriteTo checks this.
  h.push_back(uint8_t(n >> 8));
  h.push_back(uint8_t(n));
  return h;
}

XUDPConn::XUDPConn(net::ConnPtr conn, socksaddr::Destination destination, GlobalID id)
    : StreamPacketConn(std::move(conn)), destination_(std::move(destination)), id_(id) {}

bool XUDPConn::NeedHandshake() const {
  return !requestWritten_;
}

size_t XUDPConn::FrontHeadroom() const {
  // 268 is the longest header, with a 255-byte name: 2 + 5 + (2 + 1 + 1 + 255) + 2. A first frame
  // with an id needs 8 more.
  return requestWritten_ || id_ == GlobalID{} ? 268 : 276;
}

IoResult XUDPConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  auto d = DestinationOf(addr);
  if (!d) return {0, socksaddr::ErrUnsupportedAddress};
  if (p.size() > 0xffff) return {0, runtime::Errorf("xudp: packet of {} bytes is too large", p.size())};
  // Held through the Write, so frames do not mix and just one opens the session.
  std::lock_guard lk(writeMu_);
  auto h = XUDPFrameHeader(!requestWritten_, id_, *d, p.size());
  if (!h) return {0, h.error()};
  // Set before the Write: even after a failed one, no second new frame follows.
  requestWritten_ = true;
  frame_ = std::move(*h);
  frame_.insert(frame_.end(), p.begin(), p.end());
  if (auto r = stream_->Write(frame_); r.err) return {0, r.err};
  return {p.size(), {}};
}

net::PacketResult XUDPConn::ReadFrom(std::span<uint8_t> p) {
  if (broken_) return {0, {}, broken_};
  // A failure after the first byte of a frame leaves no way to find the
  // next frame: later reads fail with the same error.
  auto fail = [&](const Error& e) {
    broken_ = e;
    return net::PacketResult{0, {}, e};
  };
  for (;;) {
    uint8_t head[6];
    if (auto r = runtime::ReadFull(*stream_, head); r.err) {
      // With no byte read the stream is still between frames, so the error, a deadline for
      // instance, is not kept and the next call can try again.
      if (r.n > 0) return fail(r.err);
      return {0, {}, r.err};
    }
    size_t m = size_t(head[0]) << 8 | head[1];
    uint8_t status = head[4], option = head[5];
    net::Addr source;
    // Four of the m bytes are already in head. The test keeps a smaller m from wrapping around.
    platform::pool::Owned meta(m > 4 ? m - 4 : 0);
    if (meta.Len() > 0) {
      if (auto r = runtime::ReadFull(*stream_, meta.Span()); r.err) return fail(r.err);
    }
    switch (status) {
      case statusNew:
        return fail(ErrUnexpectedFrameNew);
      case statusKeep:
        if (meta.Len() == 0) {
          // A frame without an address comes from the destination given at construction.
          source = UDPAddrOf(destination_);
        } else {
          spanReader sr;
          // Skips the network byte before the address.
          sr.b = std::span<const uint8_t>(meta.Span()).subspan(1);
          auto d = socksaddr::VMessSerializer.Read(sr);
          if (!d) return fail(d.error());
          source = UDPAddrOf(*d);
        }
        break;
      case statusEnd:
        broken_ = runtime::ErrEOF;
        return {0, {}, runtime::ErrEOF};
      case statusKeepAlive:
        break;
      default:
        return fail(runtime::Errorf("unexpected frame: {}", status));
    }
    if (option & optionError) return fail(Error::Wrap(runtime::ErrClosed, "remote closed"));
    // Without the data bit no payload length follows, so the next frame starts right here.
    if (!(option & optionData)) continue;
    uint8_t lb[2];
    if (auto r = runtime::ReadFull(*stream_, lb); r.err) return fail(r.err);
    size_t n = size_t(lb[0]) << 8 | lb[1];
    if (n > p.size()) {
      // The packet does not fit: read it away so the next frame is found.
      platform::pool::Owned drop(n);
      if (auto r = runtime::ReadFull(*stream_, drop.Span()); r.err) return fail(r.err);
      // broken_ stays unset, since the stream stands at a frame start again.
      return {0,
              {},
              Error::WithCause(fmt::format("short buffer: xudp packet need {}", n), runtime::ErrShortBuffer)};
    }
    if (n > 0) {
      if (auto r = runtime::ReadFull(*stream_, p.first(n)); r.err) return fail(r.err);
    }
    return {n, source, {}};
  }
}

}  // namespace zantor::protocol::vmess
