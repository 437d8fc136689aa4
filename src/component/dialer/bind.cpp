/*
 * Ties sockets to a network interface in one of two ways. The first adds a control that binds a
 * newly created socket to the device by name; the second looks up an address of the interface and
 * makes it the socket's local address. Each way has a form for dials and one for packet listeners.
 * Dials to destinations that are not global unicast are left to the routing table in both.
 */
#include <sys/socket.h>

#include <cerrno>

#include "component/dialer/internal.h"
#include "component/iface/iface.h"

namespace zantor::component::dialer {

namespace net = platform::net;

bool IsGlobalUnicast(const IP& addr) {
  if (!addr.IsValid()) return false;
  IP ip = addr.Unmap();
  auto b = ip.Bytes();
  if (ip.Is4()) {
    if (ip.IsUnspecified() || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255)) return false;
    // The mask keeps the top four bits, so first bytes 224 to 239 count as multicast.
    if (ip.IsLoopback() || (b[0] & 0xF0) == 0xE0) return false;  // loopback, multicast
    return !(b[0] == 169 && b[1] == 254);                        // link-local
  }
  if (ip.IsUnspecified() || ip.IsLoopback() || b[0] == 0xFF) return false;
  // Link-local is fe80::/10, so two bits of the second byte matter: febf:: is refused, fec0:: is
  // accepted.
  return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

namespace detail {

namespace {

// The name is held by value because the control runs later, on the created socket, when the
// caller's interface lookup is gone.
Control bindControl(std::string name) {
  return
      [name = std::move(name)](const Context&, std::string_view, std::string_view address, int fd) -> Error {
        // Sockets towards loopback, link-local or multicast addresses keep to
        // the routing table: binding them to an interface would break them.
        if (auto ap = AddrPort::Parse(address); ap && !IsGlobalUnicast(ap->ip)) return {};
        // Linux binds by interface name with SO_BINDTODEVICE for IPv4 and IPv6
        // alike, where other systems set IP_BOUND_IF / IPV6_BOUND_IF to the
        // interface index.
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) < 0)
          return runtime::ErrnoError("setsockopt", errno);
        return {};
      };
}

}  // namespace

Error bindIfaceToDialer(const std::string& ifaceName, StdNetDialer& d) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return ifc.error();
  d.Controls.push_back(bindControl((*ifc)->Name));
  return {};
}

Error bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return ifc.error();
  lc.Controls.push_back(bindControl((*ifc)->Name));
  return {};
}

Error fallbackBindIfaceToDialer(const std::string& ifaceName, StdNetDialer& d, std::string_view network,
                                const IP& destination) {
  // Returning before the lookup means that an unknown interface name is no error for such
  // destinations.
  if (!IsGlobalUnicast(destination)) return {};
  // A port already set on the dialer survives the change of local address; 0 lets the system
  // choose one.
  uint16_t port = d.LocalAddr ? d.LocalAddr->port : 0;
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
  if (!local) return local.error();
  d.LocalAddr = local->addrPort;
  return {};
}

// Only the port of address is kept; its host gives way to the interface's address. ":53" keeps 53,
// while "70000", "-1" or text that is not a number becomes 0.
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, std::string_view network,
                                                    std::string_view address) {
  uint16_t port = 0;
  if (auto hp = net::SplitHostPort(address)) {
    char* end = nullptr;
    unsigned long p = std::strtoul(hp->second.c_str(), &end, 10);
    if (!hp->second.empty() && !*end && p <= 65535) port = static_cast<uint16_t>(p);
  }
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, std::nullopt, port);
  if (!local) return local.error();
  return local->String();
}

}  // namespace detail

Result<Addr> LookupLocalAddrFromIfaceName(std::string_view ifaceName, std::string_view network,
                                          std::optional<IP> dst, uint16_t port) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return ifc.error();
  // Unmapped so that the Is4 test below sends a mapped address to the IPv4 pick.
  if (dst && dst->Is4In6()) dst = dst->Unmap();
  Result<iface::Prefix> picked = iface::ErrAddrNotFound;
  if (network == "tcp4" || network == "udp4") {
    picked = (*ifc)->PickIPv4Addr(dst);
  } else if (network == "tcp6" || network == "udp6") {
    picked = (*ifc)->PickIPv6Addr(dst);
  } else if (!dst || dst->Is4()) {
    // Plain "tcp" or "udp" follows the family of dst, and takes IPv4 when there is no dst.
    picked = (*ifc)->PickIPv4Addr(dst);
  } else {
    picked = (*ifc)->PickIPv6Addr(dst);
  }
  if (!picked) return picked.error();
  AddrPort ap{picked->Addr, port};
  if (network.starts_with("tcp")) return Addr::Tcp(ap);
  if (network.starts_with("udp")) return Addr::Udp(ap);
  return iface::ErrAddrNotFound;
}

}  // namespace zantor::component::dialer
