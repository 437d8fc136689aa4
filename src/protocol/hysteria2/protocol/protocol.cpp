/*
 * Builds and parses the protocol's messages, with the variable-length integer functions as the
 * base for the lengths in strings, TCP heads and UDP messages. Stream readers consume a
 * runtime::Reader field by field in wire order, so a failed read leaves the stream in mid-message.
 * UDP messages are decoded from a whole datagram instead, and both decoded messages and fragments
 * are views into the caller's bytes. Nothing is remembered between calls.
 */
#include "protocol/hysteria2/protocol/protocol.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/crypto/random.h"
#include "platform/quic/wire.h"
#include "runtime/errorf.h"

namespace zantor::protocol::hysteria2::protocol {

const Error ErrInvalidAddressLength = Error::New("invalid address length");
const Error ErrInvalidMessageLength = Error::New("invalid message length");
const Error ErrInvalidPaddingLength = Error::New("invalid padding length");

namespace {

Error tooLarge(uint64_t v) { return runtime::Errorf("{:#x} doesn't fit into 62 bits", v); }

// Returns 0 for n == 0, where the remainder would be undefined.
uint64_t randomBelow(uint64_t n) { return n == 0 ? 0 : platform::crypto::FastRandomUint64() % n; }

// Folds ASCII letters only, whatever the locale. HTTP/3 carries field names in lower case while
// the header constants are in mixed case, so a plain comparison would miss them.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first match wins when a name is repeated. The pointer goes into h and is valid only while h
// is unchanged; null means the field is absent.
const std::string* findField(const platform::h3::Fields& h, std::string_view name) {
  for (const auto& f : h)
    if (equalFold(f.name, name)) return &f.value;
  return nullptr;
}

// The usual boolean words; anything else is unparsable.
bool parseBool(std::string_view s, bool& v) {
  // The comma expression stores the value in v and then returns true for "parsed". When no word
  // matches, v keeps its old value.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return v = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return v = false, true;
  return false;
}

}  // namespace

size_t VarintLen(uint64_t v) { return platform::quic::VarintLen(v); }

Result<size_t> VarintPut(std::span<uint8_t> b, uint64_t v) {
  size_t n = VarintLen(v);
  // A length of 0 marks a value above 2^62 - 1, so it must be caught before it is used as a byte
  // count.
  if (n == 0) return tooLarge(v);
  if (b.size() < n || !platform::quic::PutVarintWithLen(b, v, n)) return Error::New("varint: buffer too small");
  return n;
}

// The top two bits of the first byte give the size: 1, 2, 4 or 8 bytes. For 0x44 0x01 they are 01,
// so two bytes are read; the low six bits give 4, and (4 << 8) | 1 is 0x401. An end of stream
// before the first byte stays ErrEOF, so a caller can tell a stream that ended from a number cut
// short.
Result<uint64_t> ReadVarint(runtime::Reader& r) {
  uint8_t b[8];
  if (auto rr = runtime::ReadFull(r, std::span(b, 1)); rr.err) return rr.err;
  size_t n = size_t(1) << (b[0] >> 6);
  if (n > 1) {
    if (auto rr = runtime::ReadFull(r, std::span(b + 1, n - 1)); rr.err) {
      return runtime::Is(rr.err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : rr.err;
    }
  }
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

Error WriteUVariant(runtime::Writer& w, uint64_t v) {
  uint8_t b[8];
  auto n = VarintPut(b, v);
  if (!n) return n.error();
  return w.Write(std::span<const uint8_t>(b, *n)).err;
}

Error WriteVString(runtime::Writer& w, std::string_view s) {
  // Length and text share one buffer so they leave in a single write.
  Bytes b(VarintLen(s.size()) + s.size());
  auto n = VarintPut(b, s.size());
  if (!n) return n.error();
  std::memcpy(b.data() + *n, s.data(), s.size());
  return w.Write(b).err;
}

Result<std::string> ReadVString(runtime::Reader& r) {
  auto n = ReadVarint(r);
  if (!n) return n.error();
  if (*n > kMaxAddressLength) return ErrInvalidAddressLength;
  std::string s(*n, '\0');
  if (*n > 0) {
    auto rr = runtime::ReadFull(r, std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
    // The length has already been read, so an end of stream here is a cut message and not a normal
    // end.
    if (rr.err) return runtime::Is(rr.err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : rr.err;
  }
  return s;
}

std::string Padding::String() const {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // max itself is not drawn: {64, 512} gives 64 to 511 characters. When max is not above min the
  // length is min.
  size_t n = max > min ? min + size_t(randomBelow(max - min)) : min;
  std::string s(n, 'a');
  for (auto& c : s) c = kAlphabet[randomBelow(kAlphabet.size())];
  return s;
}

// Appends to h and leaves fields already there in place; rx is written as a decimal number.
void AuthRequestToHeader(platform::h3::Fields& h, std::string_view password, uint64_t rx) {
  h.push_back({std::string(kHeaderAuth), std::string(password)});
  h.push_back({std::string(kHeaderCCRX), std::to_string(rx)});
  h.push_back({std::string(kHeaderPadding), kAuthRequestPadding.String()});
}

// A field that is missing or cannot be parsed leaves its default: no UDP, rate 0, not automatic.
AuthResponse AuthResponseFromHeader(const platform::h3::Fields& h) {
  AuthResponse a;
  if (const auto* v = findField(h, kHeaderUDP)) {
    bool b = false;
    if (parseBool(*v, b)) a.udpEnabled = b;
  }
  if (const auto* v = findField(h, kHeaderCCRX)) {
    // The digit test is needed because from_chars stops at the first other character and would
    // read "12x" as 12.
    if (*v == "auto") {
      a.rxAuto = true;
    } else if (!v->empty() && v->find_first_not_of("0123456789") == std::string::npos) {
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), a.rx);
      // A number too large for 64 bits counts as the largest one.
      if (ec == std::errc::result_out_of_range) a.rx = std::numeric_limits<uint64_t>::max();
      else if (ec != std::errc()) a.rx = 0;
    }
  }
  return a;
}

// Layout: frame type, address length, address, padding length, padding, then the payload with no
// length of its own. An 8-byte address with 100 bytes of padding makes a head of 2 + 1 + 8 + 2 +
// 100 = 113 bytes.
Result<Bytes> WriteTCPRequest(std::string_view address, ByteView payload) {
  std::string padding = kTCPRequestPadding.String();
  size_t head = VarintLen(kFrameTypeTCPRequest) + VarintLen(address.size()) + address.size() +
                VarintLen(padding.size()) + padding.size();
  if (VarintLen(address.size()) == 0) return tooLarge(address.size());
  Bytes b(head + payload.size());
  size_t off = 0;
  // The frame type is paired with an empty text, so one loop can write each number followed by its
  // text.
  for (auto part : {std::pair<uint64_t, std::string_view>{kFrameTypeTCPRequest, {}}, {address.size(), address},
                    {padding.size(), padding}}) {
    auto n = VarintPut(std::span(b).subspan(off), part.first);
    if (!n) return n.error();
    off += *n;
    if (!part.second.empty()) std::memcpy(b.data() + off, part.second.data(), part.second.size());
    off += part.second.size();
  }
  if (!payload.empty()) std::memcpy(b.data() + off, payload.data(), payload.size());
  return b;
}

// Message and padding are read even when the status is not 0, so the server's reason reaches the
// caller. The padding must be consumed too, or the reader would not stand at the first byte of the
// stream's data afterwards.
Result<TCPResponse> ReadTCPResponse(runtime::Reader& r) {
  uint8_t status;
  if (auto rr = runtime::ReadFull(r, std::span(&status, 1)); rr.err) return rr.err;
  auto msgLen = ReadVarint(r);
  if (!msgLen) return msgLen.error();
  if (*msgLen > kMaxMessageLength) return ErrInvalidMessageLength;
  TCPResponse resp;
  resp.ok = status == 0;
  resp.message.resize(*msgLen);
  if (*msgLen > 0) {
    auto rr = runtime::ReadFull(r, std::span(reinterpret_cast<uint8_t*>(resp.message.data()), resp.message.size()));
    if (rr.err) return runtime::Is(rr.err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : rr.err;
  }
  auto padLen = ReadVarint(r);
  if (!padLen) return padLen.error();
  if (*padLen > kMaxPaddingLength) return ErrInvalidPaddingLength;
  if (*padLen > 0) {
    // The bound check above is what makes this fixed buffer large enough.
    uint8_t pad[kMaxPaddingLength];
    auto rr = runtime::ReadFull(r, std::span(pad, *padLen));
    if (rr.err) return runtime::Is(rr.err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : rr.err;
  }
  return resp;
}

Result<Bytes> UDPMessage::Pack() const {
  if (VarintLen(addr.size()) == 0) return tooLarge(addr.size());
  Bytes b;
  // Size() counts the same fields as the appends below: 8 fixed bytes, the address length, the
  // address and the data.
  b.reserve(Size());
  platform::quic::AppendU32(b, sessionID);
  platform::quic::AppendU16(b, packetID);
  b.push_back(fragID);
  b.push_back(fragCount);
  platform::quic::AppendVarint(b, addr.size());
  b.insert(b.end(), addr.begin(), addr.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// addr and data point into datagram, which must outlive the result. What remains after the address
// is the data, possibly empty.
Result<UDPMessage> DecodeUDPMessage(ByteView datagram) {
  platform::quic::Reader r(datagram);
  UDPMessage m;
  uint64_t addrLen;
  if (!r.ReadU32(m.sessionID) || !r.ReadU16(m.packetID) || !r.ReadU8(m.fragID) || !r.ReadU8(m.fragCount) ||
      !r.ReadVarint(addrLen)) {
    // Only an empty datagram gives ErrEOF; one cut inside the header gives ErrUnexpectedEOF.
    return r.Offset() == 0 && datagram.empty() ? runtime::ErrEOF : runtime::ErrUnexpectedEOF;
  }
  if (addrLen > kMaxAddressLength) return ErrInvalidAddressLength;
  ByteView a;
  if (!r.ReadBytes(addrLen, a)) return runtime::ErrUnexpectedEOF;
  m.addr = std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
  m.data = r.Rest();
  return m;
}

// With size 1200 and a 14-byte address the header is 8 + 1 + 14 = 23 bytes and a chunk 1177. 3000
// bytes of data then need (3000 + 1176) / 1177 = 3 fragments, the last with 646 bytes.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t size) {
  size_t header = m.HeaderSize();
  if (m.Size() <= size) return std::vector<UDPMessage>{m};
  // Must precede the subtraction, which would wrap for a smaller size and give a zero divisor for
  // an equal one.
  if (size <= header) return runtime::Errorf("udp message: {} bytes leave no room for data behind a {}-byte header", size, header);
  size_t chunk = size - header;
  size_t count = (m.data.size() + chunk - 1) / chunk;
  // fragCount is a single byte on the wire.
  if (count > 255) return runtime::Errorf("udp message: {} bytes of data need {} fragments (at most 255)", m.data.size(), count);
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // The copy keeps session id, packet id and address, so the fragments differ only in number and
    // data.
    UDPMessage f = m;
    f.fragID = uint8_t(i);
    f.fragCount = uint8_t(count);
    f.data = m.data.subspan(i * chunk, std::min(chunk, m.data.size() - i * chunk));
    out.push_back(f);
  }
  return out;
}

}  // namespace zantor::protocol::hysteria2::protocol
