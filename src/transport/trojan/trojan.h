// The client side of the Trojan wire format: the password key, the request
// header that opens every stream, the framing of UDP packets over a stream,
// and the packet connection the adapter returns for UDP. It knows nothing of
// TLS or transports: it writes to and reads from whatever stream it is given.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/bufio/forward.h"
#include "platform/net/conn.h"
#include "runtime/error.h"
#include "runtime/io.h"
#include "transport/socks5/socks5.h"

namespace zantor::transport::trojan {

using runtime::Error;
using runtime::IoResult;

inline constexpr size_t KeyLength = 56;
inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;
// The largest payload of one UDP packet on the wire.
inline constexpr size_t MaxPacketLength = 8192;

using KeyBytes = std::array<uint8_t, KeyLength>;

// The lower-case hexadecimal SHA-224 digest of the password.
KeyBytes Key(std::string_view password);

// The whole header (key, CR LF, command, address, CR LF) in exactly one
// Write; that write's error unchanged.
Error WriteHeader(runtime::Writer& w, std::span<const uint8_t> key, uint8_t command,
                  std::span<const uint8_t> socksAddr);

// The payload as packets of at most MaxPacketLength bytes, each in one
// Write. On a failure: the payload bytes of the pieces written before it.
IoResult WritePacket(runtime::Writer& w, std::span<const uint8_t> socksAddr,
                     std::span<const uint8_t> payload);

struct PacketRead {
  platform::net::Addr addr;
  size_t n = 0;       // payload bytes at the start of the buffer
  size_t remain = 0;  // payload bytes of this packet still in the stream
  Error err;
  // Bytes of the stream consumed before the error: with none, the stream is
  // still at a packet boundary.
  bool consumed = false;
};

// One packet header and as much of its payload as fits into buf. buf also
// serves as scratch space for the address, so it needs MaxAddrLen (259)
// bytes; a shorter one fails with "read addr error" before anything is read.
PacketRead ReadPacket(runtime::Reader& r, std::span<uint8_t> buf);

// The UDP view of one Trojan stream (after a header with CommandUDP).
//
// A packet larger than the caller's buffer is delivered over several
// ReadFrom calls, each with the packet's source address. Headers are read
// into space of its own, so any buffer size works here. A read that fails
// inside a packet leaves the stream at no packet boundary, and nothing could
// find one again: the connection then fails every later read with that
// error instead of taking payload bytes for a header.
class PacketConn final : public platform::bufio::StreamPacketConn<> {
 public:
  explicit PacketConn(platform::net::ConnPtr conn) : StreamPacketConn(std::move(conn)) {}

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;

 private:
  std::mutex mux_;
  size_t remain_ = 0;
  platform::net::Addr rAddr_;
  Error broken_;  // the framing is lost: every later read fails with this
};

}  // namespace zantor::transport::trojan
