// What every Shadowsocks method offers the adapter, the options it is made
// with, the key rule the AEAD and stream-cipher families share, and the
// errors all families share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/socksaddr/socksaddr.h"
#include "runtime/result.h"

namespace zantor::protocol::shadowsocks {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using platform::socksaddr::Destination;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;

struct MethodOptions {
  std::string Password;
  Bytes Key;  // a raw key, used instead of the password when its length is right
  std::vector<Bytes> KeyList;
  std::function<std::chrono::system_clock::time_point()> TimeFunc;
};

class Method {
 public:
  virtual ~Method() = default;
  // Writes the request at once; on failure the caller closes conn.
  virtual Result<platform::net::ConnPtr> DialConn(platform::net::ConnPtr conn, const Destination& dest) = 0;
  // The request goes with the first write.
  virtual platform::net::ConnPtr DialEarlyConn(platform::net::ConnPtr conn, const Destination& dest) = 0;
  // Datagrams to and from server over pc; every datagram carries its own
  // address. Datagrams from any other source are dropped: on a socket that
  // anyone can reach, only the server's answers are answers.
  virtual platform::net::PacketConnPtr DialPacketConn(platform::net::PacketConnPtr pc,
                                                      platform::net::Addr server) = 0;
};
using MethodPtr = std::shared_ptr<Method>;

extern const Error ErrMissingPassword;  // "missing password"
extern const Error ErrPacketTooShort;   // "packet too short"

// The key rule of the AEAD and stream-cipher methods with key size k: a raw
// key of exactly k bytes; any other non-empty raw key fails; else the
// password (which must not be empty) through the legacy password key.
Result<Bytes> SelectKey(const MethodOptions& o, size_t k);

// The destination of a packet write, from the address a caller gives: an
// IP endpoint, or a "host:port" name (a host that is an IP literal counts
// as that IP).
Result<Destination> DestinationOf(const platform::net::Addr& a);
// The source of a received packet as an address: IPv4-mapped addresses as
// IPv4, names as "host:port" names of the udp network.
platform::net::Addr AddrOf(const Destination& d);

// The next datagram from server into buf. Anyone can send to the socket a
// client's datagrams leave from: datagrams from other senders are dropped
// unread.
platform::net::PacketResult ReadFromServer(platform::net::PacketConn& pc, std::span<uint8_t> buf,
                                           const platform::net::Addr& server);

// Reads from a byte view (address forms at the start of a datagram).
class SpanReader final : public runtime::Reader {
 public:
  explicit SpanReader(ByteView b) : b_(b) {}
  IoResult Read(std::span<uint8_t> p) override;
  size_t Consumed() const { return off_; }

 private:
  ByteView b_;
  size_t off_ = 0;
};

// Little-endian increment, the carry out of the last byte dropped.
inline void IncrementNonce(std::span<uint8_t> n) {
  for (uint8_t& b : n)
    if (++b != 0) return;
}

// The longest address form: family, length, a 255-byte name, port.
inline constexpr size_t kMaxAddrLen = 259;

}  // namespace zantor::protocol::shadowsocks
