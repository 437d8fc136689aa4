/*
 * Opens a tunnel or a UDP association over the encrypted stream and translates its replies and
 * datagrams. A header goes out first; the first Read then consumes the server's reply before it
 * returns data, and a zero chunk becomes end of stream. NextRequest clears that state so the same
 * stream can serve another request. UDP frames are built and parsed as whole units, since one read
 * must yield exactly one frame.
 */
#include "transport/snell/snell.h"

#include <cstring>

#include "platform/pool/pool.h"
#include "runtime/errorf.h"
#include "transport/snell/v4.h"
#include "transport/socks5/socks5.h"

namespace zantor::transport::snell {

const Error ErrCommandNotSupport = Error::New("command not support");
const Error ErrUnsupportUDPVersion = Error::New("unsupport UDP version");
const Error ErrUDPAddressTooLarge = Error::New("snell UDP address too large");
const Error ErrUDPPayloadTooLarge = Error::New("snell UDP payload too large");
const Error ErrUDPAddressInvalid = Error::New("snell UDP address invalid");
const Error ErrInsufficientUDPLength = Error::New("insufficient UDP length");
const Error ErrIPVersionInvalid = Error::New("ip version invalid");

namespace {

// The stream beneath a Snell connection: its end marker and reading on past
// the peer's marker.
shadowaead::Conn* aeadStream(const net::ConnPtr& c) {
  // Null when the stream is of another type, such as v4Conn, so callers must test the result.
  return dynamic_cast<shadowaead::Conn*>(c.get());
}

// One frame as one unit: the chain's own frame write when the writer has
// one, else one plain write.
IoResult writeFrame(runtime::Writer& w, std::span<const uint8_t> frame) {
  // Snell offers this interface too, so a frame given to a Snell passes through here again for its
  // inner stream.
  if (auto* f = dynamic_cast<PacketFrameWriter*>(&w)) return f->WritePacketFrame(frame);
  return w.Write(frame);
}

}  // namespace

IoResult Snell::Read(std::span<uint8_t> p) {
  // An empty read returns at once instead of blocking on the server's reply.
  if (p.empty()) return {};
  if (Error e = ReadReply()) return {0, e};
  IoResult r = inner_->Read(p);
  // The server's end of its response is the end of this stream, for every
  // version: a body that ends with the connection must not fail.
  if (runtime::Is(r.err, shadowaead::ErrZeroChunk)) {
    ended_ = true;
    return {0, runtime::ErrEOF};
  }
  return r;
}

Error Snell::ReadReply() {
  if (reply_) return {};
  IoResult r = runtime::ReadFull(*inner_, std::span(&buffer_, 1));
  if (r.err) return r.err;
  // Set before the byte is judged, so a refusal is not followed by a second attempt to read a
  // reply from the stream.
  reply_ = true;
  switch (buffer_) {
    case ResponseTunnel:
      return {};
    case ResponseError: {
      uint8_t head[2];  // code, message length
      if (IoResult h = runtime::ReadFull(*inner_, head); h.err) return h.err;
      // The second byte sizes the message: after 02, the bytes 05 03 announce code 5 and three
      // bytes of text.
      std::string msg(head[1], '\0');
      if (IoResult m = runtime::ReadFull(*inner_, std::span(reinterpret_cast<uint8_t*>(msg.data()), msg.size())); m.err) return m.err;
      return runtime::Errorf("server reported code: {}, message: {}", head[0], msg);
    }
    default:
      return ErrCommandNotSupport;
  }
}

IoResult Snell::WritePacketFrame(std::span<const uint8_t> frame) {
  return writeFrame(*inner_, frame);
}

Error Snell::WriteEndOfStream() {
  if (auto* a = aeadStream(inner_)) return a->WriteEndOfStream();
  // On this stream an empty write serves as the end marker.
  if (auto* v = dynamic_cast<v4Conn*>(inner_.get())) return v->Write({}).err;
  return Error::New("snell: the stream has no end marker");
}

std::shared_ptr<Snell> NewStreamConn(net::ConnPtr c, ByteView psk, int version) {
  if (version > Version3) return std::make_shared<Snell>(std::make_shared<v4Conn>(std::move(c), psk));
  return std::make_shared<Snell>(std::make_shared<shadowaead::Conn>(std::move(c), NewCipher(psk, version)));
}

void Snell::NextRequest() {
  // Both flags must be cleared: a stale reply_ would pass the next reply byte on as data, and a
  // stale ended_ would let the connection be pooled too early.
  reply_ = false;
  ended_ = false;
  if (auto* a = aeadStream(inner_)) a->ResumeAfterZeroChunk();
}

Error WriteHeaderWithReuse(runtime::Writer& w, std::string_view host, uint16_t port, int version, bool reuse) {
  // The library's stream request with no user key: the same bytes. A host
  // over 255 bytes is refused before anything is written.
  protocol::snell::Request req{version == Version2 || reuse ? CommandConnectV2 : CommandConnect, {},
                               platform::socksaddr::Destination::FromFqdn(std::string(host), port)};
  Bytes buf;
  buf.reserve(req.Len());
  if (Error e = req.Write(buf)) return e;
  return w.Write(buf).err;
}

Error WriteUDPHeader(runtime::Writer& w, int version) {
  if (version < Version3) return ErrUnsupportUDPVersion;
  const uint8_t h[3] = {kHeaderVersion, CommandUDP, 0};
  return w.Write(h).err;
}

IoResult WritePacket(runtime::Writer& w, std::span<const uint8_t> socksAddr, std::span<const uint8_t> payload) {
  // The frame's address part: 00 04 ip port, 00 06 ip port, or len name port.
  size_t h = 16384, need = 0;
  if (!socksAddr.empty()) {
    switch (socksAddr[0]) {
      case socks5::AtypIPv4:
        // Here h counts the command, 00 04, four address bytes and the port, 9 in all. The SOCKS5
        // form needs 7: type, address and port.
        h = 9;
        need = 7;
        break;
      case socks5::AtypIPv6:
        h = 21;
        need = 19;
        break;
      case socks5::AtypDomainName:
        if (socksAddr.size() >= 2) {
          // An 11-byte name gives 15 both ways: command or type byte, length byte, name and port.
          h = size_t(socksAddr[1]) + 4;
          need = h;
        }
        break;
    }
  }
  if (h >= kMaxFrame) return {0, ErrUDPAddressTooLarge};
  // The check above keeps h below kMaxFrame, so the subtraction cannot wrap. An IPv4 frame leaves
  // room for 16374 payload bytes.
  if (payload.size() > kMaxFrame - h) return {0, ErrUDPPayloadTooLarge};
  // The copies below read need bytes from socksAddr, so a truncated address has to be stopped
  // here.
  if (socksAddr.size() < need) return {0, ErrUDPAddressInvalid};

  platform::pool::Slice buf = platform::pool::Get(h + payload.size());
  uint8_t* b = buf.ptr;
  b[0] = CommandUDPForward;
  switch (socksAddr[0]) {
    case socks5::AtypIPv4:
    case socks5::AtypIPv6: {
      size_t ipLen = socksAddr[0] == socks5::AtypIPv4 ? 4 : 16;
      b[1] = 0;
      b[2] = ipLen == 4 ? 4 : 6;
      std::memcpy(b + 3, socksAddr.data() + 1, ipLen + 2);
      break;
    }
    default:  // domain: the length byte, the name and the port as they are
      std::memcpy(b + 1, socksAddr.data() + 1, h - 1);
  }
  if (!payload.empty()) std::memcpy(b + h, payload.data(), payload.size());
  IoResult r = writeFrame(w, std::span(b, h + payload.size()));
  platform::pool::Put(buf);
  // The pooled buffer is already back by now, on success and failure alike.
  if (r.err) return {0, r.err};
  return {payload.size(), {}};
}

net::PacketResult ReadPacket(runtime::Reader& r, std::span<uint8_t> buf) {
  platform::pool::Slice frame = platform::pool::Get(kMaxFrame + 1);
  IoResult n = r.Read(frame.Span());
  net::PacketResult out;
  if (n.err) {
    out.err = n.err;
  } else if (n.n == 0) {
    out.err = ErrInsufficientUDPLength;
  } else {
    const uint8_t* f = frame.ptr;
    // Zero marks an unknown address family, which is rejected before any offset is computed from
    // it.
    size_t ipLen = f[0] == 4 ? 4 : f[0] == 6 ? 16 : 0;
    if (ipLen == 0) {
      out.err = ErrIPVersionInvalid;
    } else if (n.n < 1 + ipLen + 2) {
      out.err = ErrInsufficientUDPLength;
    } else {
      net::AddrPort src{net::IP::FromBytes(std::span(f + 1, ipLen)), uint16_t(f[1 + ipLen] << 8 | f[2 + ipLen])};
      // The length check above keeps this subtraction from wrapping. A 107-byte IPv4 frame carries
      // 100 bytes, and a 60-byte buf receives the first 60.
      size_t len = std::min(buf.size(), n.n - 3 - ipLen);
      if (len) std::memcpy(buf.data(), f + 3 + ipLen, len);
      out = {len, net::Addr::Udp(src), {}};
    }
  }
  platform::pool::Put(frame);
  return out;
}

net::PacketResult packetConn::ReadFrom(std::span<uint8_t> p) {
  std::lock_guard lk(rMux_);
  return ReadPacket(*stream_, p);
}

IoResult packetConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  std::lock_guard lk(wMux_);
  auto socksAddr = socks5::ParseAddrToSocksAddr(addr);
  // An address with no SOCKS5 form is passed as an empty span, which WritePacket refuses before
  // writing.
  return WritePacket(*stream_, socksAddr ? std::span<const uint8_t>(*socksAddr) : std::span<const uint8_t>(), p);
}

}  // namespace zantor::transport::snell
