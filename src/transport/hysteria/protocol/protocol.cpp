/*
 * Encodes what a client sends and parses what it receives. Hello and request are built in memory
 * and leave in one write, while the server's replies are read as a fixed part whose last two bytes
 * give the length of a text behind it. For UDP, Pack and Unpack convert between a message and a
 * datagram, FragUDPMessage cuts a message that is too large, and Defragger joins the pieces.
 * Unpacked and cut messages borrow their bytes, so the source buffer must outlive them; the
 * defragger copies what it keeps.
 */
#include "transport/hysteria/protocol/protocol.h"

#include <charconv>
#include <cstring>

#include "platform/net/addr.h"
#include "runtime/errorf.h"

namespace zantor::transport::hysteria::protocol {

const Error ErrInvalidDataLength = Error::New("invalid data length");

namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  // The counter must be signed: the loop ends when it reaches -8.
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put64(Bytes& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
// The get functions check no bounds, so the caller must have made sure of the bytes.
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 would
// not fit.
uint32_t get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint64_t get64(const uint8_t* p) { return (uint64_t(get32(p)) << 32) | get32(p + 4); }

// Passes on the error and not the count, so the Writer has to report a short write as an error.
Error writeAll(runtime::Writer& w, const Bytes& b) {
  auto r = w.Write(b);
  return r.err;
}

// Reads the fixed part, then the message its last two bytes announce.
Result<std::string> readMessage(runtime::Reader& r, std::span<uint8_t> fixed) {
  // The fixed part must be at least two bytes long. ReadFull takes exactly what is asked, so bytes
  // after the message stay in the stream for the next reader.
  if (auto f = runtime::ReadFull(r, fixed); f.err) return f.err;
  size_t n = get16(fixed.data() + fixed.size() - 2);
  std::string msg(n, '\0');
  if (n > 0) {
    if (auto f = runtime::ReadFull(r, std::span(reinterpret_cast<uint8_t*>(msg.data()), n)); f.err) return f.err;
  }
  return msg;
}

}  // namespace

Result<Bytes> ClientHelloBytes(uint64_t sendBPS, uint64_t recvBPS, ByteView auth) {
  // The length field has 16 bits; without this check 65536 bytes would be announced as 0.
  if (auth.size() > 0xffff) return Error::New("hysteria: authentication longer than 65535 bytes");
  Bytes b;
  // 19 is the version byte, two rates of 8 bytes and the 2-byte length.
  b.reserve(19 + auth.size());
  b.push_back(kProtocolVersion);
  put64(b, sendBPS);
  put64(b, recvBPS);
  put16(b, uint16_t(auth.size()));
  b.insert(b.end(), auth.begin(), auth.end());
  return b;
}

Error WriteClientHello(runtime::Writer& w, uint64_t sendBPS, uint64_t recvBPS, ByteView auth) {
  auto b = ClientHelloBytes(sendBPS, recvBPS, auth);
  if (!b) return b.error();
  return writeAll(w, *b);
}

Result<ServerHello> ReadServerHello(runtime::Reader& r) {
  uint8_t fixed[kServerHelloFixed];
  auto msg = readMessage(r, fixed);
  if (!msg) return msg.error();
  // Byte 0 accepts with the value 1 and refuses with any other. The rates start at bytes 1 and 9,
  // and bytes 17 and 18 held the length that readMessage used.
  return ServerHello{fixed[0] == 1, get64(fixed + 1), get64(fixed + 9), std::move(*msg)};
}

Result<Bytes> ClientRequestBytes(bool udp, std::string_view host, uint16_t port) {
  if (host.size() > 0xffff) return Error::New("hysteria: host longer than 65535 bytes");
  Bytes b;
  // 5 is the flag byte, the 2-byte host length and the 2-byte port, which follows the host.
  b.reserve(5 + host.size());
  b.push_back(udp ? 1 : 0);
  put16(b, uint16_t(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  put16(b, port);
  return b;
}

Error WriteClientRequest(runtime::Writer& w, bool udp, std::string_view host, uint16_t port) {
  auto b = ClientRequestBytes(udp, host, port);
  if (!b) return b.error();
  return writeAll(w, *b);
}

Result<ServerResponse> ReadServerResponse(runtime::Reader& r) {
  uint8_t fixed[kServerResponseFixed];
  auto msg = readMessage(r, fixed);
  if (!msg) return msg.error();
  return ServerResponse{fixed[0] == 1, get32(fixed + 1), std::move(*msg)};
}

// Host and Data must each fit a 16-bit length, as nothing is checked here. The fields around them
// add up to kUDPMessageHeader: 4 + 2 + 2 + 2 + 1 + 1 + 2 = 14.
Bytes UDPMessage::Pack() const {
  Bytes b;
  b.reserve(Size());
  put32(b, SessionID);
  put16(b, uint16_t(Host.size()));
  b.insert(b.end(), Host.begin(), Host.end());
  put16(b, Port);
  put16(b, MsgID);
  b.push_back(FragID);
  b.push_back(FragCount);
  put16(b, uint16_t(Data.size()));
  b.insert(b.end(), Data.begin(), Data.end());
  return b;
}

Result<UDPMessage> Unpack(ByteView d) {
  UDPMessage m;
  // Six bytes cover the session id and the host length, which is needed before the full header
  // size is known.
  if (d.size() < 6) return runtime::ErrUnexpectedEOF;
  m.SessionID = get32(d.data());
  size_t h = get16(d.data() + 4);
  // Now the whole header must be there, e.g. 25 bytes for a host of 11. This keeps the eight bytes
  // read through p in range.
  if (d.size() < kUDPMessageHeader + h) return runtime::ErrUnexpectedEOF;
  m.Host = std::string_view(reinterpret_cast<const char*>(d.data() + 6), h);
  const uint8_t* p = d.data() + 6 + h;
  m.Port = get16(p);
  m.MsgID = get16(p + 2);
  m.FragID = p[4];
  m.FragCount = p[5];
  size_t n = get16(p + 6);
  ByteView rest = d.subspan(kUDPMessageHeader + h);
  // The match is exact, so surplus bytes are refused as well as missing ones.
  if (n != rest.size()) return ErrInvalidDataLength;
  m.Data = rest;
  return m;
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize) {
  if (m.Size() <= maxSize) return std::vector<UDPMessage>{m};
  size_t header = kUDPMessageHeader + m.Host.size();
  // Also protects the next lines: f would be 0 or wrap round, and f is a divisor.
  if (maxSize <= header) return runtime::Errorf("hysteria: a datagram of {} bytes leaves no room for data", maxSize);
  size_t f = maxSize - header;
  // Rounds up: 2500 bytes of data with f = 1178 give 3677 / 1178 = 3 fragments.
  size_t c = (m.Data.size() + f - 1) / f;
  if (c > 255) return runtime::Errorf("hysteria: {} bytes need more than 255 fragments", m.Data.size());
  std::vector<UDPMessage> out;
  out.reserve(c);
  for (size_t i = 0; i < c; ++i) {
    // The copy keeps m's MsgID. Defragger tells messages apart by that id alone, so the caller
    // must have set it.
    UDPMessage frag = m;
    frag.FragID = uint8_t(i);
    frag.FragCount = uint8_t(c);
    size_t from = i * f;
    // The last piece takes what is left: 2500 - 2 * 1178 = 144.
    frag.Data = m.Data.subspan(from, std::min(f, m.Data.size() - from));
    out.push_back(frag);
  }
  return out;
}

std::optional<OwnedUDPMessage> Defragger::Feed(const UDPMessage& m) {
  auto owned = [](const UDPMessage& x, Bytes data) {
    return OwnedUDPMessage{x.SessionID, std::string(x.Host), x.Port, x.MsgID, std::move(data)};
  };
  // A whole message goes straight through and leaves a half-built one untouched. A count of 0 is
  // treated like 1.
  if (m.FragCount <= 1) return owned(m, Bytes(m.Data.begin(), m.Data.end()));
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msgID_) {
    msgID_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    frags_[m.FragID] = Bytes(m.Data.begin(), m.Data.end());
    count_ = 1;
    return std::nullopt;
  }
  // The first fragment fixed the number of slots. Slots stay filled after delivery, so a repeated
  // fragment cannot deliver the message twice.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  frags_[m.FragID] = Bytes(m.Data.begin(), m.Data.end());
  // count_ rises just for newly filled slots, so on reaching the size every slot has a value and
  // the join below may dereference them all.
  if (++count_ < frags_.size()) return std::nullopt;
  Bytes data;
  for (const auto& f : frags_) data.insert(data.end(), f->begin(), f->end());
  return owned(m, std::move(data));
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  auto hp = platform::net::SplitHostPort(address);
  if (!hp) return runtime::Errorf("address {}: missing port in address", address);
  const std::string& port = hp->second;
  unsigned v = 0;
  // An unsigned parse takes no minus sign and stops at the first character that is not a digit, so
  // "-1" fails here and "12x" is caught by comparing end. 65536 parses and fails on the range.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v > 0xffff)
    return runtime::Errorf("address {}: invalid port", address);
  return std::pair{hp->first, uint16_t(v)};
}

}  // namespace zantor::transport::hysteria::protocol
