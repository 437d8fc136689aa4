/*
 * Turns one multiplexed stream into a TCP-like or datagram connection by folding the stream
 * request into the first write and consuming the stream response at the first read. Datagrams
 * travel as an optional address, a big-endian 16-bit length and the payload; the write faces meet
 * in WriteToDestination and the read faces in readPacket. The request flags change only after a
 * write succeeds, so a failed first write leaves the request to the next one.
 */
#include "protocol/mux/conn.h"

#include <charconv>
#include <vector>

namespace zantor::protocol::mux {

using platform::net::PacketResult;

const Error ErrDatagramTooLarge = Error::New("datagram too large");

namespace {

// Only StatusError refuses: a response with any other status, such as 2, counts as success.
Error readResponse(runtime::Reader& r) {
  auto resp = ReadStreamResponse(r);
  if (!resp) return resp.error();
  if (resp.value().Status == StatusError) return RemoteError(resp.value().Message);
  return {};
}

Addr destinationAddr(const Destination& d, const char* network) {
  if (d.ip.IsValid()) return Addr{network, platform::net::AddrPort{d.ip, d.port}, {}};
  return Addr::Named(network, d.fqdn + ":" + std::to_string(d.port));
}

void append(std::string& out, std::span<const uint8_t> p) {
  out.append(reinterpret_cast<const char*>(p.data()), p.size());
}

// Big-endian, for values up to 65535, as higher bits are dropped: 2000 gives 0x07 0xD0.
void put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

Result<Destination> destinationOf(const Addr& a) {
  if (a.IsIP()) return Destination::FromAddrPort(a.addrPort);
  auto hp = platform::net::SplitHostPort(a.name);
  unsigned port = 0;
  if (hp) {
    const auto& ps = hp->second;
    auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    // The whole text must be a port: "53x" stops before its end and 70000 is out of range, so both
    // end in the unsupported-address error.
    if (ec == std::errc() && end == ps.data() + ps.size() && port <= 65535) {
      return Destination::FromFqdn(hp->first, static_cast<uint16_t>(port));
    }
  }
  return platform::socksaddr::ErrUnsupportedAddress;
}

}  // namespace

IoResult ClientConn::Write(std::span<const uint8_t> p) {
  if (requestWritten_) return inner_->Write(p);
  std::string buf;
  if (auto err = EncodeStreamRequest("tcp", destination_, false, buf)) return {0, err};
  append(buf, p);
  auto r = inner_->Write(runtime::AsBytes(buf));
  if (r.err) return {0, r.err};
  requestWritten_ = true;
  // Counts the caller's bytes only; the request in front of them stays hidden.
  return {p.size(), {}};
}

IoResult ClientConn::Read(std::span<uint8_t> p) {
  if (!responseRead_) {
    if (auto err = readResponse(*inner_)) return {0, err};
    responseRead_ = true;
  }
  return inner_->Read(p);
}

Addr ClientConn::RemoteAddr() const {
  return destinationAddr(destination_, "tcp");
}

Addr ClientPacketConn::RemoteAddr() const {
  if (packetAddr_) return inner_->RemoteAddr();
  return destinationAddr(destination_, "udp");
}

IoResult ClientPacketConn::Write(std::span<const uint8_t> p) {
  return WriteToDestination(p, destination_);
}

IoResult ClientPacketConn::WriteTo(std::span<const uint8_t> p, const Addr& addr) {
  // A connected flow ignores addr, since its wire format has no place for one.
  if (!packetAddr_) return WriteToDestination(p, destination_);
  auto d = destinationOf(addr);
  if (!d) return {0, d.error()};
  return WriteToDestination(p, d.value());
}

IoResult ClientPacketConn::WriteToDestination(std::span<const uint8_t> p, const Destination& d) {
  // The length field has 16 bits: a longer payload is refused, never cut.
  if (p.size() > kMaxDatagram) return {0, ErrDatagramTooLarge};
  std::string header;
  if (packetAddr_) {
    // Encoded before the request is built, so an address that cannot be encoded sends nothing.
    auto a = platform::socksaddr::DefaultSerializer.Encode(d);
    if (!a) return {0, a.error()};
    header = a.value();
  }
  put16(header, p.size());
  // The unlocked check keeps later writes off the mutex; the second one catches a writer that lost
  // the race and now sends a plain datagram. The lock spans the request's write, so no datagram
  // reaches the stream ahead of it.
  if (!requestWritten_.load()) {
    std::lock_guard lock(access_);
    if (!requestWritten_.load()) {
      std::string buf;
      if (auto err = EncodeStreamRequest("udp", destination_, packetAddr_, buf)) return {0, err};
      // An empty first datagram sends the bare request without a zero length behind it; later
      // empty datagrams do go out as a header.
      if (!p.empty()) {
        buf += header;
        append(buf, p);
      }
      auto r = inner_->Write(runtime::AsBytes(buf));
      if (r.err) return {0, r.err};
      requestWritten_.store(true);
      return {p.size(), {}};
    }
  }
  // Header and payload in one write keep datagrams whole on the stream.
  append(header, p);
  auto r = inner_->Write(runtime::AsBytes(header));
  if (r.err) return {0, r.err};
  return {p.size(), {}};
}

PacketResult ClientPacketConn::readPacket(std::span<uint8_t> p) {
  if (broken_) return {0, {}, broken_};
  if (!responseRead_) {
    if (auto err = readResponse(*inner_)) return {0, {}, err};
    responseRead_ = true;
  }
  Addr from;
  if (packetAddr_) {
    auto d = platform::socksaddr::DefaultSerializer.Read(*inner_);
    if (!d) return {0, {}, d.error()};
    from = destinationAddr(d.value(), "udp");
  }
  uint8_t lb[2];
  auto r = runtime::ReadFull(*inner_, lb);
  if (r.err) return {0, {}, r.err};
  size_t n = (size_t(lb[0]) << 8) | lb[1];
  if (n > p.size()) {
    // The payload stays on the stream: nothing after it can be framed.
    broken_ = runtime::ErrShortBuffer;
    return {0, {}, broken_};
  }
  r = runtime::ReadFull(*inner_, p.first(n));
  // The length was already announced, so an end of stream here cuts a datagram even if none of its
  // payload arrived.
  if (r.err) return {0, {}, r.err == runtime::ErrEOF && n > 0 ? runtime::ErrUnexpectedEOF : r.err};
  return {n, from, {}};
}

IoResult ClientPacketConn::Read(std::span<uint8_t> p) {
  auto r = readPacket(p);
  return {r.n, r.err};
}

PacketResult ClientPacketConn::ReadFrom(std::span<uint8_t> p) {
  auto r = readPacket(p);
  if (!packetAddr_) r.addr = {};
  return r;
}

}  // namespace zantor::protocol::mux
