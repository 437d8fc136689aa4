#include "component/dialer/tfo.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "component/dialer/internal.h"
#include "platform/net/netfd.h"
#include "platform/net/tcp.h"
#include "runtime/scope.h"

namespace zantor::component::dialer {

namespace net = platform::net;
using runtime::IoResult;

const Error ErrClosedPipe = Error::New("io: read/write on closed pipe", Kinds(runtime::ErrorKind::Closed));

tfoConn::tfoConn(StdNetDialer d, std::string network, AddrPort remote)
    : dialer_(std::move(d)), network_(std::move(network)), remote_(remote) {
  // The dial context starts now and does not derive from the caller's: the
  // caller's dial has returned long before the first write.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), kTFODialTimeout);
  ctx_ = ctx;
  cancel_ = cancel;
}

tfoConn::~tfoConn() {
  cancel_();
}

ConnPtr tfoConn::conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

// Linux: the first bytes go out with sendto(MSG_FASTOPEN) to the
// destination, which also starts the connect. Without a Fast Open cookie
// for the server the kernel sends a plain SYN with a cookie request and
// the bytes follow the handshake; with net.ipv4.tcp_fastopen switching the
// client side off it refuses the flag, and a plain connect is made. Either
// way the write completes only once the connection is up, so a refused
// connect is reported by this write.
Result<ConnPtr> tfoConn::dialFn(std::span<const uint8_t> first) {
  std::string op = fmt::format("dial {} {}", network_, remote_.String());
  runtime::TimePoint wd;
  {
    std::lock_guard lk(mu_);
    wd = writeDeadline_;
  }
  // The write deadline set so far bounds the dial as well as the dial
  // context does.
  auto [ctx, cancel] = runtime::WithDeadline(ctx_, wd);
  auto cancelOnReturn = runtime::Defer([cancel = cancel] { cancel(); });
  auto fd = dialer_.Socket(ctx, network_, remote_);
  if (!fd) return Error::Wrap(fd.error(), op);
  auto made = net::NetFd::Make(*fd);
  if (!made) return Error::Wrap(made.error(), op);
  std::unique_ptr<net::NetFd> nfd = std::move(made).value();

  sockaddr_storage ss{};
  socklen_t len = remote_.ToSockaddr(ss);
  size_t sent = 0;
  ssize_t r;
  do {
    r = ::sendto(nfd->Fd(), first.data(), first.size(), MSG_FASTOPEN | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&ss), len);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) {
    sent = static_cast<size_t>(r);
  } else if (errno == EOPNOTSUPP) {
    if (::connect(nfd->Fd(), reinterpret_cast<sockaddr*>(&ss), len) < 0 && errno != EINPROGRESS)
      return Error::Wrap(runtime::ErrnoError("connect", errno), op);
  } else if (errno != EINPROGRESS && errno != EAGAIN && errno != EALREADY) {
    return Error::Wrap(runtime::ErrnoError("sendto", errno), op);
  }

  if (Error e = detail::waitConnected(ctx, *nfd)) {
    // The caller's own deadline passing is a write timeout, not the dial
    // context's.
    if (runtime::Is(e, runtime::ErrContextDeadlineExceeded) && !ctx_.Err()) e = runtime::ErrDeadlineExceeded;
    return Error::Wrap(e, op);
  }

  auto c = std::make_shared<net::TcpConn>(std::move(nfd));
  if (sent < first.size()) {
    if (auto w = c->Write(first.subspan(sent)); w.err) {
      c->Close();
      return Error::Wrap(w.err, op);
    }
  }
  return ConnPtr(c);
}

IoResult tfoConn::Write(std::span<const uint8_t> p) {
  if (closed_.load()) return {0, ErrClosedPipe};
  if (ConnPtr c = conn()) return c->Write(p);
  if (p.empty()) return {};
  std::lock_guard dial(dialMu_);
  if (ConnPtr c = conn()) return c->Write(p);  // another writer dialled meanwhile
  if (closed_.load()) return {0, ErrClosedPipe};
  auto c = dialFn(p);
  if (!c) return {0, c.error()};
  {
    // The deadlines set before the connection existed are its own now.
    std::lock_guard lk(mu_);
    conn_ = *c;
    conn_->SetReadDeadline(readDeadline_);
    conn_->SetWriteDeadline(writeDeadline_);
  }
  // A Close that came during the dial has not seen the connection.
  if (closed_.load()) {
    (*c)->Close();
    return {0, ErrClosedPipe};
  }
  dialed_->Fire();
  return {p.size(), {}};
}

IoResult tfoConn::Read(std::span<uint8_t> p) {
  if (closed_.load()) return {0, ErrClosedPipe};
  ConnPtr c = conn();
  while (!c) {
    runtime::TimePoint deadline;
    runtime::SignalPtr moved;
    {
      std::lock_guard lk(mu_);
      deadline = readDeadline_;
      moved = deadlineMoved_;
    }
    if (runtime::Now() >= deadline) return {0, runtime::ErrDeadlineExceeded};
    runtime::SignalPtr waitOn[] = {dialed_, ctx_.Done(), moved};
    runtime::WaitAny(waitOn, deadline);
    if (closed_.load()) return {0, ErrClosedPipe};
    if (dialed_->Fired()) {
      c = conn();
    } else if (ctx_.Err()) {
      return {0, runtime::ErrUnexpectedEOF};
    }
  }
  return c->Read(p);
}

Error tfoConn::Close() {
  closed_.store(true);
  cancel_();
  if (ConnPtr c = conn()) return c->Close();
  return {};
}

Addr tfoConn::LocalAddr() const {
  if (ConnPtr c = conn()) return c->LocalAddr();
  return Addr::Tcp({});
}

Addr tfoConn::RemoteAddr() const {
  if (ConnPtr c = conn()) return c->RemoteAddr();
  return Addr::Tcp({});
}

Error tfoConn::SetDeadline(runtime::TimePoint t) {
  Error r = SetReadDeadline(t);
  Error w = SetWriteDeadline(t);
  return r ? r : w;
}

Error tfoConn::SetReadDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  if (conn_) return conn_->SetReadDeadline(t);
  deadlineMoved_->Fire();
  deadlineMoved_ = runtime::NewSignal();
  return {};
}

Error tfoConn::SetWriteDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
  if (conn_) return conn_->SetWriteDeadline(t);
  return {};
}

namespace detail {

Error waitConnected(const Context& ctx, net::NetFd& nfd) {
  // The deadline and the wake-up are only armed when ctx can end.
  const bool timed = ctx.Deadline() != runtime::kNoDeadline;
  if (timed) nfd.SetDeadline(net::NetFd::Dir::Write, ctx.Deadline());
  Error waitErr;
  {
    net::WakeOnDone wake(ctx, nfd, net::NetFd::Dir::Write);
    net::NetFd::Use u(nfd);
    waitErr = u.ok() ? nfd.Wait(net::NetFd::Dir::Write, &ctx) : runtime::ErrClosed;
  }
  if (Is(waitErr, runtime::ErrDeadlineExceeded)) waitErr = runtime::ErrContextDeadlineExceeded;
  if (waitErr) return waitErr;
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  getsockopt(nfd.Fd(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr) return runtime::ErrnoError("connect", soerr);
  if (timed) nfd.SetDeadline(net::NetFd::Dir::Write, runtime::kNoDeadline);
  return {};
}

ConnPtr dialTFO(const StdNetDialer& d, std::string_view network, std::string_view address) {
  auto remote = AddrPort::Parse(address);
  return std::make_shared<tfoConn>(d, std::string(network), remote ? *remote : AddrPort{});
}

}  // namespace detail

}  // namespace zantor::component::dialer
