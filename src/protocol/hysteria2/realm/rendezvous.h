// The whole rendezvous a Hysteria2 client runs before each new connection
// in realm mode: one UDP socket per address family, their public addresses
// through STUN, registration with the control server, and hole punching on
// every family at once; the first family through wins and its socket
// carries the QUIC connection to the punched peer address.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/net/conn.h"
#include "protocol/hysteria2/realm/control.h"
#include "protocol/hysteria2/realm/punch.h"

namespace zantor::protocol::hysteria2::realm {

// Opens a UDP socket: network "udp", no local address, and as remote the
// unspecified address of the family the socket is for (it only steers
// interface binding). The Hysteria2 client hands its packet dialer in.
using ListenPacketFunc = std::function<Result<PacketConnPtr>(const Context& ctx, std::string_view network,
                                                             std::string_view address, const AddrPort& remote)>;

struct PunchedPath {
  PacketConnPtr Conn;  // the winner's socket, now the caller's
  AddrPort PeerAddr;   // where the punch packet came from
  std::string Family;  // "v4" or "v6"
  uint8_t Type = 0;    // the punch type that ended the race
};

// Errors: "listen UDP for realm", "resolve STUN servers", "realm STUN
// discovery", "generate punch metadata", "realm connect" or "realm punch",
// each wrapping the cause (per-family causes under "v4" and "v6"). No
// socket stays open on failure.
Result<PunchedPath> Rendezvous(const Context& ctx, const Options& opts, const ControlClient& control,
                               const ListenPacketFunc& listen);

}  // namespace zantor::protocol::hysteria2::realm
