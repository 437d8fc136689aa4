#include "platform/net/udp.h"
#include "runtime/errorf.h"

#include <unistd.h>

#include <cerrno>

namespace zantor::platform::net {

using runtime::Result;

Result<std::shared_ptr<UdpConn>> UdpConn::FromFd(int fd) {
  auto nfd = NetFd::Make(fd);
  if (!nfd) return nfd.error();
  return std::make_shared<UdpConn>(std::move(nfd).value());
}

UdpConn::UdpConn(std::unique_ptr<NetFd> fd) : fd_(std::move(fd)) {
  local_ = fd_->LocalAddrPort();
  remote_ = fd_->RemoteAddrPort();
}

PacketResult UdpConn::ReadFrom(std::span<uint8_t> p) {
  auto r = fd_->RecvFrom(p);
  return {r.n, r.err ? Addr{} : Addr::Udp(r.from), r.err};
}

IoResult UdpConn::WriteTo(std::span<const uint8_t> p, const Addr& addr) {
  if (!addr.IsIP()) return {0, runtime::Errorf("write udp: cannot send to address {}", addr.String())};
  AddrPort to = addr.addrPort;
  // An IPv4 destination on an IPv6 socket goes as a mapped address.
  if (local_.ip.Is6() && to.ip.Is4()) {
    uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::copy(to.ip.Bytes().begin(), to.ip.Bytes().end(), b + 12);
    to.ip = IP::FromBytes(b);
  }
  return fd_->SendTo(p, to);
}

IoResult UdpConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  for (;;) {
    auto r = fd_->RecvFrom(p);
    if (r.err) return {0, r.err};
    // An empty datagram carries nothing to return: wait for the next (in a
    // loop, so a flood of them cannot deepen the stack).
    if (r.n > 0) return {r.n, {}};
  }
}

IoResult UdpConn::Write(std::span<const uint8_t> p) {
  return fd_->SendRaw(p, 0, nullptr);
}

namespace {

int NewUdpSocket(bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) GrowUdpReceiveBuffer(fd);
  return fd;
}

}  // namespace

void GrowUdpReceiveBuffer(int fd) {
  int bytes = kUdpReceiveBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

Result<std::shared_ptr<UdpConn>> ListenUdp(const AddrPort& local) {
  int fd = NewUdpSocket(local.ip.Is6());
  if (fd < 0) return runtime::ErrnoError("socket", errno);
  sockaddr_storage ss{};
  socklen_t len = local.ToSockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    ::close(fd);
    return runtime::ErrnoError("bind", e);
  }
  return UdpConn::FromFd(fd);
}

Result<std::shared_ptr<UdpConn>> DialUdp(const AddrPort& remote) {
  if (!remote.IsValid()) return runtime::Error::New("dial udp: invalid address");
  int fd = NewUdpSocket(remote.ip.Is6());
  if (fd < 0) return runtime::ErrnoError("socket", errno);
  sockaddr_storage ss{};
  socklen_t len = remote.ToSockaddr(ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    ::close(fd);
    return runtime::ErrnoError("connect", e);
  }
  return UdpConn::FromFd(fd);
}

}  // namespace zantor::platform::net
