/*
 * Turns destinations into the bytes TUIC commands carry and back. The Put functions write integers
 * high byte first; the ReadU functions rebuild them and take their bytes through ReadExact, so a
 * short input gives the same error everywhere. ReadAddress undoes AppendTo, provided both are
 * given the same noneType. The NewAddress functions feed one another: a network address that has
 * an IP form becomes an IP destination, and the rest pass through a connection record to
 * NewAddress.
 */
#include "transport/tuic/types/address.h"

#include <cstring>

#include "runtime/errorf.h"

namespace zantor::transport::tuic::types {

namespace net = platform::net;

void PutU16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void PutU32(Bytes& out, uint32_t v) {
  PutU16(out, uint16_t(v >> 16));
  PutU16(out, uint16_t(v));
}

// Each call takes bytes off the front of the view, so the bytes must outlive the reader. With 5
// left and 8 asked for, it returns 5 without an error, and the next call reports the end.
runtime::IoResult SpanReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (b_.empty()) return {0, runtime::ErrEOF};
  size_t n = std::min(p.size(), b_.size());
  std::memcpy(p.data(), b_.data(), n);
  b_ = b_.subspan(n);
  return {n, {}};
}

// An end of input before the first byte also comes back as ErrUnexpectedEOF. An empty p succeeds
// without touching the reader, which a domain name of length 0 relies on.
Error ReadExact(runtime::Reader& r, std::span<uint8_t> p) {
  if (p.empty()) return {};
  auto res = runtime::ReadFull(r, p);
  if (res.err && runtime::Is(res.err, runtime::ErrEOF)) return runtime::ErrUnexpectedEOF;
  return res.err;
}

Result<uint8_t> ReadU8(runtime::Reader& r) {
  uint8_t b[1];
  if (Error e = ReadExact(r, b)) return e;
  return b[0];
}

Result<uint16_t> ReadU16(runtime::Reader& r) {
  uint8_t b[2];
  if (Error e = ReadExact(r, b)) return e;
  return uint16_t(b[0] << 8 | b[1]);
}

Result<uint32_t> ReadU32(runtime::Reader& r) {
  uint8_t b[4];
  if (Error e = ReadExact(r, b)) return e;
  // Widened before shifting: as a plain int, a top byte of 0x80 or more would reach the sign bit.
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

Result<CommandHead> ReadCommandHead(runtime::Reader& r) {
  uint8_t b[2];
  if (Error e = ReadExact(r, b)) return e;
  return CommandHead{b[0], b[1]};
}

std::string CommandTypeText(uint8_t type, bool v4) {
  switch (type) {
    case 0x00: return "Authenticate";
    case 0x01: return "Connect";
    case 0x02: return "Packet";
    case 0x03: return "Dissociate";
    case 0x04: return "Heartbeat";
    case 0xFF:
      if (v4) return "Response";
      break;
  }
  return fmt::format("UnknowCommand: {:#x}", type);
}

Error ErrCommandType(uint8_t type, bool v4) {
  return Error::New("error command type: " + CommandTypeText(type, v4));
}

void Address::AppendTo(Bytes& out, bool noneType) const {
  out.push_back(type);
  // The type byte stands alone here; addr and port are left out even if they are set.
  if (noneType && type == kAtypNone) return;
  out.insert(out.end(), addr.begin(), addr.end());
  PutU16(out, port);
}

size_t Address::EncodedLen(bool noneType) const {
  // Must stay in step with AppendTo. IPv4 gives 1 + 4 + 2 = 7, and so does "a.b", whose length
  // byte is counted in addr.
  return noneType && type == kAtypNone ? 1 : 1 + addr.size() + 2;
}

std::string Address::String() const {
  if (type == kAtypDomain && !addr.empty()) {
    // Skips the length byte, which is not part of the name.
    std::string name(addr.begin() + 1, addr.end());
    return net::JoinHostPort(name, std::to_string(port));
  }
  auto ap = AddrPort();
  if (!ap.IsValid()) return "invalid AddrPort";
  return ap.String();
}

net::AddrPort Address::AddrPort() const {
  if (addr.size() != 4 && addr.size() != 16) return {};
  return net::AddrPort{net::IP::FromBytes(addr), port};
}

Result<Address> ReadAddress(runtime::Reader& r, bool noneType) {
  Address a;
  auto t = ReadU8(r);
  if (!t) return t.error();
  a.type = *t;
  switch (a.type) {
    case kAtypDomain: {
      auto n = ReadU8(r);
      if (!n) return n.error();
      // One byte more than the name, as the length byte stays in front; AppendTo can then copy
      // addr out unchanged.
      a.addr.resize(size_t(*n) + 1);
      a.addr[0] = *n;
      if (Error e = ReadExact(r, std::span(a.addr).subspan(1))) return e;
      break;
    }
    case kAtypIPv4:
      a.addr.resize(4);
      if (Error e = ReadExact(r, a.addr)) return e;
      break;
    case kAtypIPv6:
      a.addr.resize(16);
      if (Error e = ReadExact(r, a.addr)) return e;
      break;
    default:
      break;
  }
  if (noneType && a.type == kAtypNone) return a;
  auto p = ReadU16(r);
  if (!p) return p.error();
  a.port = *p;
  return a;
}

Result<Address> NewAddress(const constant::Metadata& m) {
  Address a;
  a.port = m.DstPort;
  // With neither a host nor a valid IP the result is a domain address with an empty name, whose
  // only address byte is a 0 length.
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The length byte would wrap and the rest of the name would be read
    // as the port and the relayed data.
    if (m.Host.size() > 255) return runtime::Errorf("tuic: host name of {} bytes is longer than 255", m.Host.size());
    a.type = kAtypDomain;
    a.addr.push_back(uint8_t(m.Host.size()));
    a.addr.insert(a.addr.end(), m.Host.begin(), m.Host.end());
    return a;
  }
  net::IP ip = m.DstIP.Unmap();
  a.type = ip.Is4() ? kAtypIPv4 : kAtypIPv6;
  auto b = ip.Bytes();
  a.addr.assign(b.begin(), b.end());
  return a;
}

Address NewAddressAddrPort(const net::AddrPort& ap) {
  Address a;
  a.port = ap.port;
  net::IP ip = ap.ip.Unmap();
  a.type = ip.Is4() ? kAtypIPv4 : kAtypIPv6;
  auto b = ip.Bytes();
  a.addr.assign(b.begin(), b.end());
  return a;
}

Result<Address> NewAddressNetAddr(const net::Addr& addr) {
  if (addr.IsIP()) return NewAddressAddrPort(addr.addrPort);
  std::string text = addr.String();
  // A named address may still spell out an IP and port; only other text is taken as a host and
  // port.
  if (auto ap = net::AddrPort::Parse(text)) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  if (Error e = m.SetRemoteAddress(text)) return e;
  return NewAddress(m);
}

}  // namespace zantor::transport::tuic::types
