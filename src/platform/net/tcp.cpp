/*
 * Opens TCP sockets as non-blocking descriptors wrapped in NetFd and turns them into TcpConn and
 * TcpListener objects. Dialing goes from DialTcp, which makes the socket, to ConnectTcpFd, which
 * connects it; accepted sockets enter through TcpConn::FromFd instead. Connect and accept try the
 * system call first and wait in NetFd only when the kernel cannot finish at once, with WakeOnDone
 * tying that wait to the caller's context.
 */
#include "platform/net/tcp.h"

#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

namespace zantor::platform::net {

using runtime::Result;

runtime::Result<std::shared_ptr<TcpConn>> TcpConn::FromFd(int fd) {
  auto nfd = NetFd::Make(fd);
  if (!nfd) return nfd.error();
  return std::make_shared<TcpConn>(std::move(nfd).value());
}

TcpConn::TcpConn(std::unique_ptr<NetFd> fd, std::optional<AddrPort> remote) : fd_(std::move(fd)) {
  int one = 1;
  // Small protocol heads must not wait for Nagle's algorithm.
  setsockopt(fd_->Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Dialed connections know their peer already; accepted ones leave remote_ empty for RemoteAddr
  // to look up.
  if (remote) remote_ = *remote;
}

// The addresses are read on first use: most connections never ask, and
// each look-up is a system call.
Addr TcpConn::LocalAddr() const {
  std::lock_guard lk(addrMu_);
  if (!local_) {
    NetFd::Use u(*fd_);
    // The empty address is returned without being stored, while an address cached earlier is still
    // given out when Use fails.
    if (!u.ok()) return Addr::Tcp({});
    local_ = fd_->LocalAddrPort();
  }
  return Addr::Tcp(*local_);
}

Addr TcpConn::RemoteAddr() const {
  std::lock_guard lk(addrMu_);
  if (!remote_) {
    NetFd::Use u(*fd_);
    if (!u.ok()) return Addr::Tcp({});
    remote_ = fd_->RemoteAddrPort();
  }
  return Addr::Tcp(*remote_);
}

Result<std::shared_ptr<TcpConn>> ConnectTcpFd(const runtime::Context& ctx, int fd, const AddrPort& remote) {
  auto made = NetFd::Make(fd);
  if (!made) return made.error();
  std::unique_ptr<NetFd> nfd = std::move(made).value();
  // Checked before connect, so a context that is already done starts no handshake.
  if (ctx.Err()) return ctx.Err();

  sockaddr_storage ss{};
  socklen_t len = remote.ToSockaddr(ss);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EINPROGRESS) return runtime::ErrnoError("connect", errno);
  if (r < 0) {
    nfd->SetDeadline(NetFd::Dir::Write, ctx.Deadline());
    Error waitErr;
    {
      // The inner block ends the wake and the use before nfd is moved into the TcpConn below.
      WakeOnDone wake(ctx, *nfd, NetFd::Dir::Write);
      NetFd::Use u(*nfd);
      waitErr = nfd->Wait(NetFd::Dir::Write, &ctx);
    }
    // The descriptor's deadline was copied from ctx, so its expiry is reported as the context's
    // own.
    if (Is(waitErr, runtime::ErrDeadlineExceeded)) waitErr = runtime::ErrContextDeadlineExceeded;
    if (waitErr) return waitErr;
    // Writable only means the attempt has ended; SO_ERROR tells how, for example ECONNREFUSED, or
    // 0 when connected.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr) return runtime::ErrnoError("connect", soerr);
    // Otherwise the dial's deadline would go on to limit later writes on the connection.
    nfd->SetDeadline(NetFd::Dir::Write, runtime::kNoDeadline);
  }
  return std::make_shared<TcpConn>(std::move(nfd), remote);
}

Result<std::shared_ptr<TcpConn>> DialTcp(const runtime::Context& ctx, const AddrPort& remote) {
  if (!remote.IsValid()) return runtime::Error::New("dial tcp: invalid address");
  int fd = ::socket(remote.ip.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return runtime::ErrnoError("socket", errno);
  return ConnectTcpFd(ctx, fd, remote);
}

TcpListener::TcpListener(std::unique_ptr<NetFd> fd) : fd_(std::move(fd)) {
  // Read after bind, so a listener asked for port 0 holds the port the kernel chose.
  local_ = fd_->LocalAddrPort();
}

Result<std::shared_ptr<TcpConn>> TcpListener::Accept(const runtime::Context& ctx) {
  NetFd::Use u(*fd_);
  if (!u.ok()) return runtime::ErrClosed;
  WakeOnDone wake(ctx, *fd_, NetFd::Dir::Read);
  Result<std::shared_ptr<TcpConn>> out = runtime::ErrClosed;
  for (;;) {
    int c = ::accept4(fd_->Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      out = TcpConn::FromFd(c);
      break;
    }
    // ECONNABORTED concerns one client that left before it was accepted, so the listener moves on
    // to the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out = runtime::ErrnoError("accept", errno);
      break;
    }
    if (Error e = fd_->Wait(NetFd::Dir::Read, &ctx)) {
      out = e;
      break;
    }
  }
  return out;
}

Result<std::shared_ptr<TcpListener>> ListenTcp(const AddrPort& local, int backlog) {
  int fd = ::socket(local.ip.Is6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return runtime::ErrnoError("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = local.ToSockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, backlog) < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return runtime::ErrnoError("listen", e);
  }
  auto nfd = NetFd::Make(fd);
  if (!nfd) return nfd.error();
  return std::make_shared<TcpListener>(std::move(nfd).value());
}

}  // namespace zantor::platform::net
