/*
 * Speaks the client side of VLESS over an existing connection. The request header is built up
 * front but travels with the first write, and the server's short response is stripped on the first
 * read; after that both directions pass straight through. Datagrams are carried on such a stream
 * with a two-byte length before each.
 */
#include "transport/vless/vless.h"

#include <algorithm>

#include "transport/vless/vision/vision.h"

namespace zantor::transport::vless {

namespace net = platform::net;

namespace {

// Base-128, lowest seven bits first, with the high bit set on each byte but the last: 300 becomes
// 0xac 0x02.
void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

void putBytesField(std::vector<uint8_t>& out, uint8_t number, std::span<const uint8_t> b) {
  // An empty field is left out altogether, so add-ons with neither flow nor seed encode to
  // nothing.
  if (b.empty()) return;
  out.push_back(uint8_t(number << 3 | 2));  // wire type 2: length-delimited
  putVarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

std::vector<uint8_t> EncodeAddons(const Addons& a) {
  std::vector<uint8_t> out;
  putBytesField(out, 1, std::span(reinterpret_cast<const uint8_t*>(a.Flow.data()), a.Flow.size()));
  putBytesField(out, 2, a.Seed);
  return out;
}

Result<DstAddr> DomainAddr(std::string_view name, uint16_t port, bool udp, bool mux) {
  // The length is stored in a single byte ahead of the name, so 255 is the largest that fits.
  if (name.size() > 255) return Error::New("domain name too long for a VLESS address");
  DstAddr d;
  d.UDP = udp;
  d.Mux = mux;
  d.Port = port;
  d.AddrType = AtypDomainName;
  d.Addr.push_back(uint8_t(name.size()));
  d.Addr.insert(d.Addr.end(), name.begin(), name.end());
  return d;
}

std::vector<uint8_t> EncodeRequest(std::span<const uint8_t, 16> id, const std::optional<Addons>& addons,
                                   const DstAddr& dst, std::span<const uint8_t> payload) {
  std::vector<uint8_t> a;
  if (addons) a = EncodeAddons(*addons);
  std::vector<uint8_t> out;
  // 22 covers the fixed fields: version 1, id 16, add-ons length 1, command 1, port 2 and address
  // type 1.
  out.reserve(22 + a.size() + dst.Addr.size() + payload.size());
  out.push_back(Version);
  out.insert(out.end(), id.begin(), id.end());
  // Two flow names of the length byte's width would never be configured;
  // the encoder's output for our one flow is 18 bytes.
  out.push_back(uint8_t(a.size()));
  out.insert(out.end(), a.begin(), a.end());
  // A mux request ends at the command, with no port or address.
  if (dst.Mux) {
    out.push_back(CommandMux);
  } else {
    out.push_back(dst.UDP ? CommandUDP : CommandTCP);
    out.push_back(uint8_t(dst.Port >> 8));
    out.push_back(uint8_t(dst.Port));
    out.push_back(dst.AddrType);
    out.insert(out.end(), dst.Addr.begin(), dst.Addr.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  if (sent_.load()) return inner_->Write(p);
  auto buf = EncodeRequest(id_, addons_, dst_, p);
  auto w = inner_->Write(buf);
  if (w.err) return {0, w.err};
  sent_.store(true);
  // Counts only the caller's bytes; the header sent with them must not show in the result.
  return {p.size(), {}};
}

Error Conn::recvResponse() {
  uint8_t head[2];
  if (auto r = runtime::ReadFull(*inner_, head); r.err) return r.err;
  if (head[0] != Version) return Error::New("unexpected response version");
  if (head[1] > 0) {
    // The server's add-ons carry nothing for us, but they must leave the
    // stream: a failure here would hand their rest to the caller as data.
    uint8_t discard[255];
    if (auto r = runtime::ReadFull(*inner_, std::span(discard, head[1])); r.err) return r.err;
  }
  return {};
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (!received_.load()) {
    if (Error e = recvResponse()) return {0, e};
    // Set only after the whole response has been consumed, since from then on bytes go to the
    // caller untouched.
    received_.store(true);
  }
  return inner_->Read(p);
}

Result<net::ConnPtr> NewConn(net::ConnPtr conn, const Client& client, DstAddr dst) {
  auto c = std::make_shared<Conn>(conn, client, std::move(dst));
  // Vision gets conn as well as c, because it searches for the outer layer from the connection
  // beneath VLESS.
  if (client.addons && client.addons->Flow == XRV) return vision::NewConn(c, conn, client.uuid);
  return net::ConnPtr(c);
}

net::PacketResult PacketConn::ReadFrom(std::span<uint8_t> p) {
  std::lock_guard lk(rmu_);
  if (broken_) return {0, {}, broken_};
  uint8_t head[2];
  auto h = runtime::ReadFull(*stream_, head);
  if (h.err) {
    // A failure before the first length byte leaves the stream at a datagram boundary, so a later
    // read may try again. Once part of a datagram is consumed the boundary is lost, and the error
    // is kept for every later call.
    if (h.n > 0) broken_ = h.err;
    return {0, {}, h.err};
  }
  size_t length = size_t(head[0]) << 8 | head[1];
  size_t n = std::min(length, p.size());
  auto r = runtime::ReadFull(*stream_, p.first(n));
  if (r.err) {
    broken_ = r.err;
    return {0, {}, r.err};
  }
  if (n < length) {
    // Too large for the caller: drained, so the next read starts at the
    // next datagram.
    uint8_t scratch[4096];
    // With a 1000-byte buffer and a 10000-byte datagram, 9000 bytes are drained in steps of 4096,
    // 4096 and 808.
    for (size_t left = length - n; left > 0;) {
      size_t k = std::min(left, sizeof scratch);
      auto d = runtime::ReadFull(*stream_, std::span(scratch, k));
      if (d.err) {
        broken_ = d.err;
        return {0, {}, d.err};
      }
      left -= k;
    }
    return {0, {}, runtime::ErrShortBuffer};
  }
  return {n, rAddr_, {}};
}

IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  if (p.size() > MaxPacketLength) return {0, Error::New("vless: datagram larger than 65535 bytes")};
  std::vector<uint8_t> buf;
  buf.reserve(2 + p.size());
  buf.push_back(uint8_t(p.size() >> 8));
  buf.push_back(uint8_t(p.size()));
  buf.insert(buf.end(), p.begin(), p.end());
  // Length and data go out in one write under the lock, so datagrams from several threads cannot
  // interleave.
  std::lock_guard lk(wmu_);
  auto w = stream_->Write(buf);
  // The two length bytes are taken off the count: 10 bytes written means 8 of the datagram, and 2
  // or fewer means none.
  if (w.err) return {w.n > 2 ? w.n - 2 : 0, w.err};
  return {p.size(), {}};
}

}  // namespace zantor::transport::vless
