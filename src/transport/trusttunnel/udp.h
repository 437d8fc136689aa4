// UDP over a TrustTunnel "_udp2" CONNECT: each datagram is one frame that
// names its addresses, so one tunnel carries datagrams for any number of
// destinations.
//
// Client to server (big-endian): length (4, the bytes after it: 37 + N +
// payload), source address (16, zero), source port (2, zero), destination
// address (16, the form below), destination port (2), N (1), the
// application name (N bytes), the payload.
// Server to client: length (4, 36 + payload, at least 36), source address
// (16), source port (2), destination address and port (18, skipped), the
// payload.
// Addresses take 16 bytes: an IPv4 address as 12 zero bytes and its 4 bytes,
// an IPv6 address as it is.
#pragma once

#include <cstdint>
#include <span>

#include "platform/buf/buf.h"
#include "platform/net/addr.h"
#include "platform/net/conn.h"
#include "runtime/io.h"

namespace zantor::transport::trusttunnel {

// The application name the client puts in its frames.
inline constexpr std::string_view kAppName = "zantor";
inline constexpr size_t kClientHeaderLen = 41 + kAppName.size();
// The largest client frame header (a name of 255 bytes): the head room the
// connection asks of the layers above.
inline constexpr size_t kFrontHeadroom = 41 + 255;
inline constexpr size_t kServerHeaderLen = 40;
// A datagram is at most this long; a frame announcing more is broken.
inline constexpr size_t kMaxPayload = 65535;

// The 16-byte address form.
void BuildPaddingIP(std::span<uint8_t, 16> out, const platform::net::IP& ip);
// 12 zero bytes followed by anything but 0.0.0.1 read as IPv4 (so 16 zero
// bytes are 0.0.0.0 and ::1 stays IPv6).
platform::net::IP Parse16BytesIP(std::span<const uint8_t, 16> in);

// The client header for a payload of n bytes to dst (dst must be an IP).
void PutClientHeader(std::span<uint8_t, kClientHeaderLen> out, const platform::net::AddrPort& dst, size_t n);

// Reads one server frame from r into b's free room. A frame whose payload
// does not fit gives ErrShortBuffer after its payload has been read away,
// so the next frame starts where it should. A length below 36 or a payload
// above kMaxPayload fails with "invalid udp length: N": the stream is no
// longer in step, so the caller ends the tunnel.
struct ServerFrame {
  platform::net::AddrPort source;
  size_t n = 0;
  runtime::Error err;
  bool broken = false;  // the stream cannot go on
};
ServerFrame ReadServerFrame(runtime::Reader& r, platform::buf::Buffer& b);

// The packet connection over a "_udp2" tunnel (a Conn whose Read and Write
// carry the response and request bodies). Writes of one frame are one or
// two writes and a read is two: concurrent writers (or readers) must be
// serialised by the caller.
platform::net::PacketConnPtr NewClientPacketConn(platform::net::ConnPtr tunnel);

}  // namespace zantor::transport::trusttunnel
