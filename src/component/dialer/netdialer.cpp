/*
 * Opens the sockets behind a dial or a packet listen and hands them back as connection objects. A
 * dial parses a literal address and port, has Socket build a configured but unconnected
 * descriptor, then connects it: streams through connectStream, datagrams with a plain connect(). A
 * packet listen builds its own socket, because it also has to settle which family a wildcard
 * address uses. Both paths run the configured controls before bind, and a control that fails
 * closes the socket and ends the attempt. Errors from these steps carry a prefix naming the
 * operation, network and address.
 */
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "component/dialer/dialer.h"
#include "component/dialer/internal.h"
#include "platform/net/netfd.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "runtime/errorf.h"

namespace zantor::component::dialer {

namespace net = platform::net;

namespace {

bool isTcp(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}
bool isUdp(std::string_view network) {
  return network == "udp" || network == "udp4" || network == "udp6";
}

// The network name with the socket's family, as controls see it.
std::string ctrlNetwork(std::string_view network, bool v6) {
  // Keeps the three-letter protocol and replaces any family digit: "tcp" to an IPv6 peer becomes
  // "tcp6", and "udp4" stays "udp4".
  std::string n(network.substr(0, 3));
  n.push_back(v6 ? '6' : '4');
  return n;
}

// The last character decides: "udp4" with ::1 is refused, while plain "tcp" ends in 'p' and takes
// either family. Callers check the network name first, so back() never sees an empty string.
Error familyMismatch(std::string_view network, const IP& ip) {
  if ((network.back() == '4' && !ip.Is4()) || (network.back() == '6' && !ip.Is6()))
    return runtime::Errorf("address {}: address family mismatch", ip.String());
  return {};
}

// Creates a stream socket; multipath TCP when asked, falling back to plain
// TCP when the kernel refuses it (not built in, or switched off by
// net.mptcp.enabled), as the caller still wants a connection.
int streamSocket(int family, bool mptcp) {
  if (mptcp) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    // These errors mean that multipath is not on offer. Others, such as running out of
    // descriptors, would hit plain TCP as well, so they are returned with errno intact for the
    // caller to report.
    if (errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT && errno != EAFNOSUPPORT &&
        errno != ESOCKTNOSUPPORT)
      return -1;
  }
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

// Connects a non-blocking stream socket (owned from here on). A connect to a
// nearby peer has often finished by the time connect() returns, so one
// zero-timeout poll looks before the full wait with its wake-ups is set up.
Result<ConnPtr> connectStream(const Context& ctx, int fd, const AddrPort& remote) {
  sockaddr_storage ss{};
  socklen_t len = remote.ToSockaddr(ss);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EINPROGRESS) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return runtime::ErrnoError("connect", e);
  }
  // Writable without an error or hang-up flag: the connection is up, and
  // SO_ERROR need not be asked.
  bool up = r == 0;
  bool check = false;
  if (!up) {
    // poll() also returns 1 for a failed connect. A refusal sets POLLERR beside POLLOUT, so
    // revents differs from POLLOUT and SO_ERROR is read below; a result of 0 or -1 goes to the
    // full wait.
    pollfd p{fd, POLLOUT, 0};
    up = ::poll(&p, 1, 0) == 1;
    check = up && p.revents != POLLOUT;
  }
  auto made = net::NetFd::Make(fd);
  if (!made) return made.error();
  std::unique_ptr<net::NetFd> nfd = std::move(made).value();
  if (!up) {
    if (Error e = detail::waitConnected(ctx, *nfd)) return e;
  } else if (check) {
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr) return runtime::ErrnoError("connect", soerr);
  }
  return ConnPtr(std::make_shared<net::TcpConn>(std::move(nfd)));
}

}  // namespace

// Returns a raw descriptor that the caller must connect and close; on failure nothing is left
// open. The name check comes before familyMismatch, which relies on it.
Result<int> StdNetDialer::Socket(const Context& ctx, std::string_view network, const AddrPort& remote) const {
  const bool tcp = isTcp(network);
  if (!tcp && !isUdp(network)) return runtime::Errorf("unknown network {}", network);
  if (Error e = familyMismatch(network, remote.ip)) return e;
  const bool v6 = remote.ip.Is6();
  const int family = v6 ? AF_INET6 : AF_INET;
  int fd = tcp ? streamSocket(family, MultipathTCP)
               : ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return runtime::ErrnoError("socket", errno);
  if (!tcp) platform::net::GrowUdpReceiveBuffer(fd);
  auto fail = [fd](Error e) -> Result<int> {
    ::close(fd);
    return e;
  };
  if (tcp) {
    if (Error e = keepalive::ApplyToSocket(fd, KeepAlive)) return fail(e);
  }
  std::string ctrlNet = ctrlNetwork(network, v6);
  std::string address = remote.String();
  // Controls run before bind and connect, so that what they set, such as an interface binding,
  // already holds when the socket gets its addresses. The first error skips the remaining
  // controls.
  for (const Control& c : Controls) {
    if (Error e = c(ctx, ctrlNet, address, fd)) return fail(e);
  }
  if (LocalAddr) {
    sockaddr_storage ss{};
    socklen_t len = LocalAddr->ToSockaddr(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0)
      return fail(runtime::ErrnoError("bind", errno));
  }
  return fd;
}

Result<ConnPtr> StdNetDialer::DialContext(const Context& ctx, std::string_view network,
                                          std::string_view address) {
  std::string op = fmt::format("dial {} {}", network, address);
  auto remote = AddrPort::Parse(address);
  // Host names are not looked up here: they must be resolved before this call.
  if (!remote) return runtime::Errorf("{}: not an IP address and port", op);
  auto fd = Socket(ctx, network, *remote);
  if (!fd) return Error::Wrap(fd.error(), op);
  if (isTcp(network)) {
    auto c = connectStream(ctx, *fd, *remote);
    if (!c) return Error::Wrap(c.error(), op);
    return c;
  }
  sockaddr_storage ss{};
  socklen_t len = remote->ToSockaddr(ss);
  // Connecting a datagram socket just records the peer and sends nothing, so there is no handshake
  // to wait for.
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    ::close(*fd);
    return Error::Wrap(runtime::ErrnoError("connect", e), op);
  }
  auto c = net::UdpConn::FromFd(*fd);
  if (!c) return Error::Wrap(c.error(), op);
  return ConnPtr(std::move(c).value());
}

Result<PacketConnPtr> ListenConfig::ListenPacket(const Context& ctx, std::string_view network,
                                                 std::string_view address) const {
  std::string op = fmt::format("listen {} {}", network, address);
  if (!isUdp(network)) return runtime::Errorf("{}: unknown network {}", op, network);
  IP ip;
  uint16_t port = 0;
  // An empty address leaves ip invalid and port 0, which means the wildcard address and a port
  // picked by the kernel.
  if (!address.empty()) {
    auto hp = net::SplitHostPort(address);
    if (!hp) return runtime::Errorf("{}: missing port in address", op);
    char* end = nullptr;
    unsigned long p = std::strtoul(hp->second.c_str(), &end, 10);
    // *end catches trailing characters, as in "53x", and the range test stops 70000 from being cut
    // down to 4464 by the cast.
    if (hp->second.empty() || *end || p > 65535) return runtime::Errorf("{}: invalid port", op);
    port = static_cast<uint16_t>(p);
    // With no host, as in ":53", ip stays invalid and the wildcard is used.
    if (!hp->first.empty()) {
      auto parsed = IP::Parse(hp->first);
      if (!parsed) return runtime::Errorf("{}: not an IP address", op);
      ip = *parsed;
    }
  }
  if (ip.IsValid()) {
    if (Error e = familyMismatch(network, ip)) return Error::Wrap(e, op);
  }
  // "udp" on the unspecified address listens on both families where the
  // host has IPv6, else on IPv4.
  bool v6 = ip.IsValid() ? ip.Is6() : network != "udp4";
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Only plain "udp" without an IP may change family; "udp6" or an IPv6 literal reports the socket
  // error instead.
  if (fd < 0 && v6 && network == "udp" && !ip.IsValid()) {
    v6 = false;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Error::Wrap(runtime::ErrnoError("socket", errno), op);
  platform::net::GrowUdpReceiveBuffer(fd);
  auto fail = [fd, &op](Error e) -> Result<PacketConnPtr> {
    ::close(fd);
    return Error::Wrap(e, op);
  };
  if (v6) {
    // Set explicitly both ways, as the system default can be either, and before bind, where it
    // takes effect. 0 lets a "udp" wildcard socket receive IPv4 too.
    int only = network == "udp6" ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  std::string ctrlNet = ctrlNetwork(network, v6);
  // Without an address the control sees ":port", which names no IP.
  std::string ctrlAddr = ip.IsValid() ? AddrPort{ip, port}.String() : fmt::format(":{}", port);
  for (const Control& c : Controls) {
    if (Error e = c(ctx, ctrlNet, ctrlAddr, fd)) return fail(e);
  }
  // The wildcard follows v6 as it stands after the fallback, so its family matches the socket's:
  // "::" or 0.0.0.0.
  AddrPort local{ip.IsValid() ? ip : (v6 ? *IP::Parse("::") : IP::V4(0, 0, 0, 0)), port};
  sockaddr_storage ss{};
  socklen_t len = local.ToSockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) return fail(runtime::ErrnoError("bind", errno));
  auto c = net::UdpConn::FromFd(fd);
  if (!c) return Error::Wrap(c.error(), op);
  return PacketConnPtr(std::move(c).value());
}

}  // namespace zantor::component::dialer
