// Snell versions 1 to 3: the connection that carries one tunnel over the
// encrypted stream (cipher.h), the connect header that opens it, the reply
// that answers it, and version 3's UDP frames.
//
// Layers of one connection, from the wire up: TCP, simple-obfs (when
// configured), the AEAD stream with the Snell cipher, then Snell (reply
// handling). A request is the connect header as the first plaintext; the
// server answers with a reply byte (0 = tunnel open, 2 = error report) and
// ends its response with a zero chunk, which reads as the end of stream.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "platform/bufio/forward.h"
#include "transport/snell/cipher.h"

namespace zantor::transport::snell {

namespace net = platform::net;

inline constexpr uint8_t kHeaderVersion = 1;
inline constexpr uint8_t CommandConnect = 0x01;
// Connect, and keep the connection for later requests.
inline constexpr uint8_t CommandConnectV2 = 0x05;
inline constexpr uint8_t CommandUDP = 0x06;
inline constexpr uint8_t CommandUDPForward = 0x01;

inline constexpr uint8_t ResponseTunnel = 0x00;
inline constexpr uint8_t ResponseError = 0x02;

inline constexpr int Version1 = 1;
inline constexpr int Version2 = 2;
inline constexpr int Version3 = 3;

// The largest UDP frame: one chunk of the AEAD stream.
inline constexpr size_t kMaxFrame = 16383;

extern const Error ErrCommandNotSupport;  // "command not support"
using protocol::snell::ErrHostTooLong;     // "snell: host too long"; the host follows
extern const Error ErrUnsupportUDPVersion;
extern const Error ErrUDPAddressTooLarge;    // "snell UDP address too large"
extern const Error ErrUDPPayloadTooLarge;    // "snell UDP payload too large"
extern const Error ErrUDPAddressInvalid;     // "snell UDP address invalid"
extern const Error ErrInsufficientUDPLength;  // "insufficient UDP length"
extern const Error ErrIPVersionInvalid;      // "ip version invalid"

// A layer that can send one whole datagram frame as one unit (one chunk of
// the stream beneath). Where the chain has none, a frame is one Write.
class PacketFrameWriter {
 public:
  virtual ~PacketFrameWriter() = default;
  virtual IoResult WritePacketFrame(std::span<const uint8_t> frame) = 0;
};

// One tunnel over the encrypted stream: the first Read reads the server's
// reply before any data, and the server's end marker (a zero chunk) reads
// as ErrEOF. Writes go to the stream unchanged.
class Snell final : public platform::bufio::ForwardingConn<>, public PacketFrameWriter {
 public:
  explicit Snell(net::ConnPtr stream) : ForwardingConn(std::move(stream)) {}

  IoResult Read(std::span<uint8_t> p) override;
  // Reads and checks the reply once per request; a failed reply is not
  // read again (the connection is unusable then).
  Error ReadReply();
  IoResult WritePacketFrame(std::span<const uint8_t> frame) override;

  // The stream's end-of-request marker (a zero chunk).
  Error WriteEndOfStream();
  // The server's end marker of the current request has been read.
  bool ResponseEnded() const { return ended_.load(); }
  // Readies the connection for another request on the same stream: the
  // next read reads a new reply, then the next response. Only between
  // requests (no read running).
  void NextRequest();

 private:
  uint8_t buffer_ = 0;
  bool reply_ = false;
  std::atomic<bool> ended_{false};
};

// The encrypted stream and the Snell connection over c (after any
// obfuscation): the AEAD stream with the version's cipher for versions 1 to
// 3; the engine's version 4 framing (v4.h) for a higher version.
std::shared_ptr<Snell> NewStreamConn(net::ConnPtr c, ByteView psk, int version);

// Writes the connect header for host and port in one write (one chunk):
// command 5 for version 2 or with reuse, else 1. A host over 255 bytes does
// not fit its length byte and is refused before anything is written.
Error WriteHeaderWithReuse(runtime::Writer& w, std::string_view host, uint16_t port, int version, bool reuse);

// The UDP header (version 3 and later): 01 06 00, in one write.
Error WriteUDPHeader(runtime::Writer& w, int version);

// One client-to-server UDP frame in one write (one WritePacketFrame when w
// offers it): command 1, the destination from its SOCKS5 address bytes,
// the payload. Limits are checked before anything is written. The count is
// the payload's length.
IoResult WritePacket(runtime::Writer& w, std::span<const uint8_t> socksAddr, std::span<const uint8_t> payload);

// One server-to-client frame read with one Read of up to 16384 bytes (one
// chunk): IP version 4 or 6, the source address and port, the datagram,
// which is copied into buf and cut to its size.
net::PacketResult ReadPacket(runtime::Reader& r, std::span<uint8_t> buf);

// A version 3 UDP association: one Snell connection opened with the UDP
// header, one frame per datagram each way. One ReadFrom and one WriteTo may
// run at once; each side is serialised by its own lock.
class packetConn final : public platform::bufio::StreamPacketConn<Snell>, public PacketFrameWriter {
 public:
  explicit packetConn(std::shared_ptr<Snell> conn) : StreamPacketConn(std::move(conn)) {}

  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  IoResult WritePacketFrame(std::span<const uint8_t> frame) override { return stream_->WritePacketFrame(frame); }

 private:
  std::mutex rMux_, wMux_;
};

}  // namespace zantor::transport::snell
