// Small network pieces every Mieru package shares: a plain address record,
// the transport kind, a read timeout helper and the default UDP dialer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/conn.h"
#include "protocol/mieru/apis/common/common.h"
#include "protocol/mieru/sockopts/sockopts.h"
#include "runtime/clock.h"

namespace zantor::protocol::mieru::common {

namespace net = platform::net;

// A network address given as its two texts.
struct NetAddr {
  std::string Net;
  std::string Str;
  const std::string& Network() const { return Net; }
  const std::string& String() const { return Str; }
};

// True for no address or one whose texts are both empty.
inline bool IsNilNetAddr(const NetAddr* a) {
  return a == nullptr || (a->Net.empty() && a->Str.empty());
}

// The transport of an underlay. Not the configuration's numbering (there
// UDP is 1 and TCP 2): endpoints convert where they are built.
enum class TransportProtocol : uint8_t {
  TCPTransport = 1,
  UDPTransport = 2,
};

// A read timeout from now on; 0 or less clears the read deadline.
template <class C>
runtime::Error SetReadTimeout(C& conn, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return conn.SetReadDeadline(runtime::kNoDeadline);
  return conn.SetReadDeadline(runtime::DeadlineAfter(d));
}

// Applies control to a UDP socket: its network name, local address text and
// raw socket. "SyscallConn() failed: ..." when the socket has no raw access.
runtime::Error ApplyUDPControl(net::PacketConn& conn, const sockopts::Control& control);

// The multiplexer's default packet dialer: an unconnected UDP socket on the
// local address (any address when empty), with Control applied when set.
class UDPDialer final : public apis::common::PacketDialer {
 public:
  sockopts::Control Control;

  runtime::Result<net::PacketConnPtr> ListenPacket(const runtime::Context& ctx, std::string_view network,
                                                   std::string_view laddr, std::string_view raddr) override;
};

}  // namespace zantor::protocol::mieru::common
