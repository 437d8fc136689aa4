/*
 * Carries datagrams over a byte stream in two layers. On the way out the wrapper puts the
 * destination in front of the payload and the tunnel wraps the result in a length-delimited frame;
 * on the way in the same layers are peeled off in reverse. The destination travels only inside the
 * packet, because the tunnel ignores the address it is given. Readers share one lock, so a frame
 * is consumed whole by a single caller before the next begins.
 */
#include "protocol/mieru/apis/client/udp_associate.h"

#include <cstring>

#include "protocol/mieru/apis/model/model.h"
#include "runtime/errorf.h"
#include "runtime/io.h"

namespace zantor::protocol::mieru::apis::client {

using runtime::Error;
using runtime::Errorf;

// The limit comes from the two-byte length field. A 300-byte packet goes out as 00 01 2C, the 300
// bytes, then FF.
runtime::IoResult PacketOverStreamTunnel::Write(std::span<const uint8_t> p) {
  if (p.size() > 65535) return {0, Errorf("packet length {} is larger than maximum length 65535", p.size())};
  std::vector<uint8_t> frame(p.size() + 4);
  frame[0] = 0x00;
  frame[1] = static_cast<uint8_t>(p.size() >> 8);
  frame[2] = static_cast<uint8_t>(p.size());
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!p.empty()) std::memcpy(frame.data() + 3, p.data(), p.size());
  frame.back() = 0xFF;
  auto w = stream_->Write(frame);
  if (w.err) return {0, w.err};
  // Counts the caller's bytes, without the four of framing.
  return {p.size(), {}};
}

runtime::IoResult PacketOverStreamTunnel::Read(std::span<uint8_t> p) {
  std::lock_guard lk(readMu_);
  uint8_t head[3];
  // Read alone, so a wrong first byte is reported without waiting for a length that may never
  // arrive.
  if (auto r = runtime::ReadFull(*stream_, std::span(head, 1)); r.err) return {0, r.err};
  if (head[0] != 0x00) return {0, Errorf("packet prefix 0x{:x} is not 0x00", head[0])};
  if (auto r = runtime::ReadFull(*stream_, std::span(head + 1, 2)); r.err) return {0, r.err};
  const size_t n = (size_t{head[1]} << 8) | head[2];
  // An oversized packet is read and dropped whole, with its suffix, so the
  // next frame still starts at a frame boundary; then the truncation is
  // reported.
  const bool tooLong = n > p.size();
  std::vector<uint8_t> spill;
  std::span<uint8_t> into = p.first(std::min(n, p.size()));
  if (tooLong) {
    spill.resize(n);
    into = spill;
  }
  if (auto r = runtime::ReadFull(*stream_, into); r.err) return {0, r.err};
  uint8_t suffix = 0;
  if (auto r = runtime::ReadFull(*stream_, std::span(&suffix, 1)); r.err) return {0, r.err};
  if (suffix != 0xFF) return {0, Errorf("packet suffix 0x{:x} is not 0xff", suffix)};
  // Nothing was copied into p: the packet went to spill.
  if (tooLong) return {0, runtime::ErrShortBuffer};
  return {n, {}};
}

// The address is the stream's remote end; the tunnel knows nothing of the datagram's sender.
net::PacketResult PacketOverStreamTunnel::ReadFrom(std::span<uint8_t> p) {
  net::Addr from = RemoteAddr();
  auto r = Read(p);
  return {r.n, from, r.err};
}

runtime::IoResult UDPAssociateWrapper::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  model::AddrSpec dst;
  if (addr.IsIP()) {
    dst.IP = addr.addrPort.ip;
    dst.Port = addr.addrPort.port;
  } else if (Error e = dst.From(addr.String())) {
    return {0, e};
  }
  auto head = dst.Socks5Bytes();
  if (!head) return {0, head.error()};
  std::vector<uint8_t> pkt = {0, 0, 0};
  pkt.insert(pkt.end(), head->begin(), head->end());
  pkt.insert(pkt.end(), p.begin(), p.end());
  auto w = inner_->WriteTo(pkt, addr);
  if (w.err) return {0, w.err};
  return {p.size(), {}};
}

namespace {
// Lets the address parser run over memory; the offset then tells where the variable-length address
// ended.
class spanReader final : public runtime::Reader {
 public:
  explicit spanReader(std::span<const uint8_t> b) : b_(b) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (off_ == b_.size()) return {0, runtime::ErrEOF};
    const size_t n = std::min(p.size(), b_.size() - off_);
    std::memcpy(p.data(), b_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  size_t Offset() const { return off_; }

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};
}  // namespace

net::PacketResult UDPAssociateWrapper::ReadFrom(std::span<uint8_t> p) {
  // The extra 256 bytes leave room for the header, so a payload somewhat longer than p still
  // arrives and is cut below. A packet larger than this buffer fails in the tunnel with
  // ErrShortBuffer.
  std::vector<uint8_t> buf(p.size() + 256);
  auto r = inner_->Read(buf);
  if (r.err) return {0, {}, r.err};
  std::span<const uint8_t> pkt(buf.data(), r.n);
  if (pkt.size() < 7) return {0, {}, Errorf("packet size {} is too short to hold UDP associate header", pkt.size())};
  if (pkt[0] != 0 || pkt[1] != 0) return {0, {}, Error::New("invalid UDP header")};
  if (pkt[2] != 0) return {0, {}, Error::New("UDP fragment is not supported")};
  spanReader rd(pkt.subspan(3));
  model::AddrSpec src;
  if (Error e = src.ReadFromSocks5(rd)) return {0, {}, e};
  if (!src.IP) return {0, {}, Error::New("peer used FQDN in UDP associate header, which is unsupported")};
  // An IPv4 address takes 1 + 4 + 2 = 7 bytes, so its payload starts at offset 10.
  const auto payload = pkt.subspan(3 + rd.Offset());
  const size_t n = std::min(payload.size(), p.size());
  if (n > 0) std::memcpy(p.data(), payload.data(), n);
  // An empty datagram is a datagram, not the end of the association.
  return {n, net::Addr::Udp(net::AddrPort{*src.IP, static_cast<uint16_t>(src.Port)}), {}};
}

}  // namespace zantor::protocol::mieru::apis::client
