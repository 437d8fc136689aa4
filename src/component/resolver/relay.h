// DNS over a stream (each message behind a 16-bit big-endian length), relayed
// to the engine's DNS service one query at a time.
#pragma once

#include <span>

#include "component/resolver/resolver.h"
#include "platform/net/conn.h"

namespace zantor::component::resolver {

inline constexpr size_t kRelayBufferSize = 16384;

// Serves queries from conn until it ends or fails, then closes conn. A read
// problem or an oversized length ends it quietly; an unparsable query or a
// failed write is returned.
Error RelayDnsConn(const Context& ctx, const platform::net::ConnPtr& conn, runtime::Duration readTimeout);

// The answer to one query in wire form: the service's answer made a reply to
// the query (cut to sizeLimit when above zero), or a server-failure reply
// when the service fails.
Result<Bytes> relayDnsPacket(const Context& ctx, std::span<const uint8_t> query, size_t sizeLimit);
Result<Bytes> RelayDnsPacket(const Context& ctx, std::span<const uint8_t> query);

}  // namespace zantor::component::resolver
