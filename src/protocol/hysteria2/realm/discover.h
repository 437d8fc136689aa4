// Learning the public addresses a NAT gives a UDP socket: the configured
// STUN servers are resolved once, then binding requests go from the socket
// to each server in up to three rounds (0.5, 2 and 4 s to answer).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/net/conn.h"
#include "protocol/hysteria2/realm/control.h"

namespace zantor::protocol::hysteria2::realm {

inline constexpr uint16_t kDefaultSTUNPort = 3478;

// A server text's host and port: "host" (port 3478) or "host:port", the
// port from 1 to 65535.
Result<std::pair<std::string, uint16_t>> ParseSTUNServer(const std::string& server);

// Each server text is "host" (port 3478) or "host:port"; an IP host is used
// when its family is wanted, a name goes to resolver. Results keep the
// order of servers.
Result<std::vector<AddrPort>> ResolveSTUNServers(const Context& ctx, const std::vector<std::string>& servers,
                                                 const Resolver& resolver, bool ipv4, bool ipv6);

// The public addresses conn is seen from, each once, in the order the
// answers came. conn's read deadline is cleared on return.
Result<std::vector<AddrPort>> Discover(const Context& ctx, const platform::net::PacketConnPtr& conn,
                                       const std::vector<AddrPort>& servers);

}  // namespace zantor::protocol::hysteria2::realm
