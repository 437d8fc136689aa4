/*
 * Opens a UDP socket on a local address and passes its descriptor to an optional control callback
 * before the caller gets it. ListenPacket checks the network name, settles the local address,
 * binds, and then runs ApplyUDPControl. A failure at one of these steps returns an error that
 * names the step.
 */
#include "protocol/mieru/common/net.h"

#include <fmt/format.h>

#include "platform/net/udp.h"

namespace zantor::protocol::mieru::common {

using runtime::Error;

runtime::Error ApplyUDPControl(net::PacketConn& conn, const sockopts::Control& control) {
  auto* raw = dynamic_cast<net::SyscallConn*>(&conn);
  if (raw == nullptr)
    return Error::Wrap(Error::New("raw socket access is not supported"), "SyscallConn() failed");
  net::Addr local = conn.LocalAddr();
  return control(local.network, local.String(), raw->Fd());
}

runtime::Result<net::PacketConnPtr> UDPDialer::ListenPacket(const runtime::Context& ctx, std::string_view network,
                                                            std::string_view laddr, std::string_view) {
  if (network != "udp" && network != "udp4" && network != "udp6")
    return Error::New(fmt::format("unknown network {}", network));
  net::AddrPort local;
  local.ip = network == "udp6" ? *net::IP::Parse("::") : net::IP::V4(0, 0, 0, 0);
  if (!laddr.empty()) {
    apis::common::NilDNSResolver literalsOnly;
    auto a = apis::common::ResolveUDPAddr(ctx, literalsOnly, network, laddr);
    if (!a) return Error::Wrap(a.error(), "net.ResolveUDPAddr() failed");
    // Checked before the cast to 16 bits below, which would turn 65536 into 0.
    if (a->port < 0 || a->port > 65535)
      return Error::Wrap(Error::New(fmt::format("address {}: invalid port", laddr)), "net.ResolveUDPAddr() failed");
    // Without a valid IP in laddr, the wildcard address chosen above stays.
    if (a->ip.IsValid()) local.ip = a->ip;
    local.port = static_cast<uint16_t>(a->port);
  }
  auto conn = net::ListenUdp(local);
  if (!conn) return Error::Wrap(conn.error(), "net.ListenUDP() failed");
  net::PacketConnPtr pc = *conn;
  if (Control) {
    if (Error e = ApplyUDPControl(*pc, Control)) {
      // The control runs after the bind, so its refusal leaves an open socket to close.
      pc->Close();
      return Error::Wrap(e, "ApplyUDPControl() failed");
    }
  }
  return pc;
}

}  // namespace zantor::protocol::mieru::common
