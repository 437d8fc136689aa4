// Helpers the proxy adapters share: the SOCKS form of a destination, UDP
// address resolution, tying a blocking set-up step to a context, and a
// connection that first returns bytes already read past a protocol head.
#pragma once

#include <functional>
#include <vector>

#include "adapter/outbound/base.h"
#include "platform/tls/tls.h"
#include "transport/simple_obfs/obfs.h"
#include "transport/socks5/socks5.h"
#include "transport/tuic/common/quic.h"

namespace zantor::adapter::outbound {

// The host name simple-obfs shows (the Shadowsocks plug-in's and Snell's)
// when the options name none.
inline constexpr std::string_view kDefaultObfsHost = transport::simple_obfs::kDefaultHost;

// The SOCKS address of the destination: the host name when there is one (or
// no IP), else the IP. A host name over 255 bytes does not fit the one-byte
// length and is refused rather than cut.
Result<transport::socks5::Addr> serializesSocksAddr(const Metadata& m);

// "host:port" to a UDP endpoint, the host resolved through the proxy-server
// resolver with the given preference.
Result<platform::net::AddrPort> resolveUDPAddr(const Context& ctx, std::string_view network,
                                               std::string_view address, constant::DNSPrefer prefer);

// The adapter's dialer as the packet dialer of the engine's QUIC dial.
std::shared_ptr<transport::tuic::common::PacketDialer> NewAdapterPacketDialer(constant::DialerPtr d);

}  // namespace zantor::adapter::outbound
