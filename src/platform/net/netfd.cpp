/*
 * Gives blocking calls with deadlines, cancellation and a thread-safe close on top of a
 * non-blocking descriptor. The read and write calls share one shape: register as a user, take the
 * direction's ioMu_, check the deadline, try the system call, and on EAGAIN sleep in Wait before
 * trying again. Wait polls the descriptor together with an eventfd for that direction, which
 * Close, SetDeadline and Wake write to after the state has changed. The user count under useMu_
 * keeps the descriptors open until the last call has left.
 */
#include "platform/net/netfd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace zantor::platform::net {

using runtime::ErrClosed;
using runtime::ErrDeadlineExceeded;
using runtime::ErrEOF;
using runtime::IoResult;

namespace {

// No deadline becomes INT64_MAX, so the plain "deadline <= now" tests in the I/O calls need no
// special case for it. Wait and Deadline test for the same value.
int64_t ToNanos(TimePoint t) {
  if (t == runtime::kNoDeadline) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Takes ownership of fd at once: on failure it is closed here, so the caller must not close it
// again. Non-blocking mode is essential, since a system call that slept by itself would not notice
// the eventfds.
runtime::Result<std::unique_ptr<NetFd>> NetFd::Make(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return runtime::ErrnoError("fcntl", e);
  }
  // The wake-up eventfds are made by the first call that has to wait: most
  // short connections never block on an empty socket.
  return std::unique_ptr<NetFd>(new NetFd(fd, -1, -1));
}

// Creates the eventfd for direction d once; later calls find it and return. It lasts until
// CloseDescriptors.
Error NetFd::EnsureWake(int d) {
  std::lock_guard lk(useMu_);
  if (wake_[d] >= 0) return {};
  int w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w < 0) return runtime::ErrnoError("eventfd", errno);
  wake_[d] = w;
  return {};
}

// Without an eventfd nobody has yet slept in this direction, and a later waiter reads the new
// state before it polls, so there is nothing to wake.
void NetFd::Signal(int d) {
  std::lock_guard lk(useMu_);
  if (wake_[d] < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[d], &one, sizeof one);
}

NetFd::~NetFd() {
  CloseDescriptors();
}

// Reached from Close, Leave or the destructor, whichever is first. released_ makes it run once: a
// second close could hit a descriptor number the process has since reused.
void NetFd::CloseDescriptors() {
  if (released_) return;
  released_ = true;
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

// The closed check and the count share one lock with Close, so a call is either counted before the
// close or refused after it. No call can slip in and use a descriptor that is being released.
bool NetFd::Enter() {
  std::lock_guard lk(useMu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  ++inUse_;
  return true;
}

// With two calls inside when Close runs, the first to leave brings inUse_ from 2 to 1 and closes
// nothing; the second brings it to 0 and releases the descriptors.
void NetFd::Leave() {
  std::lock_guard lk(useMu_);
  if (--inUse_ == 0 && closed_.load(std::memory_order_relaxed)) CloseDescriptors();
}

Error NetFd::Close() {
  std::lock_guard lk(useMu_);
  // The exchange lets one caller do the closing; a repeated Close gets ErrClosed and changes
  // nothing.
  if (closed_.exchange(true)) return ErrClosed;
  if (inUse_ == 0) {
    CloseDescriptors();
  } else {
    // Blocked calls notice the close on their next wake-up and leave; the
    // last one out closes the descriptors. (A call that has not made its
    // eventfd yet makes it under this lock and then sees the close.)
    uint64_t one = 1;
    for (int w : wake_) {
      if (w >= 0) {
        [[maybe_unused]] ssize_t n = ::write(w, &one, sizeof one);
      }
    }
  }
  return {};
}

void NetFd::Wake(Dir dir) {
  Use u(*this);
  if (!u.ok()) return;
  Signal(static_cast<int>(dir));
}

// The new value is stored before the signal; the other way round, a waiter could wake, read the
// old deadline and go back to sleep. If nobody is waiting, the signal stays in the eventfd and
// costs the next Wait one extra pass.
Error NetFd::SetDeadline(Dir dir, TimePoint t) {
  Use u(*this);
  if (!u.ok()) return ErrClosed;
  deadline_[static_cast<int>(dir)].store(ToNanos(t), std::memory_order_release);
  Signal(static_cast<int>(dir));
  return {};
}

TimePoint NetFd::Deadline(Dir dir) const {
  int64_t ns = deadline_[static_cast<int>(dir)].load(std::memory_order_acquire);
  if (ns == INT64_MAX) return runtime::kNoDeadline;
  return TimePoint(std::chrono::nanoseconds(ns));
}

// Returns no error once the descriptor is worth trying again, which is no promise that the next
// system call succeeds. Close is checked first, then the context, then the deadline. ctx may be
// null.
Error NetFd::Wait(Dir dir, const runtime::Context* ctx) {
  const int d = static_cast<int>(dir);
  // The eventfd exists before the state is read, so a close or deadline
  // change after that read always finds it to write to.
  if (Error e = EnsureWake(d)) return e;
  for (;;) {
    if (Closed()) return ErrClosed;
    if (ctx && ctx->Done()->Fired()) return ctx->Err();
    int64_t dl = deadline_[d].load(std::memory_order_acquire);
    timespec ts{};
    timespec* tsp = nullptr;
    if (dl != INT64_MAX) {
      int64_t now = ToNanos(runtime::Now());
      if (dl <= now) return ErrDeadlineExceeded;
      int64_t left = dl - now;
      // Under a test's manual clock nothing wakes the poll when time is
      // moved: look again every millisecond.
      if (runtime::detail::ManualClockInstalled()) left = std::min<int64_t>(left, 1000000);
      // For example, 1500000000 ns left becomes 1 s and 500000000 ns. When the time runs out ppoll
      // returns 0, neither entry has events, and the next pass compares the deadline with the
      // clock again.
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      tsp = &ts;
    }
    pollfd fds[2] = {{fd_, static_cast<short>(dir == Dir::Read ? POLLIN : POLLOUT), 0},
                     {wake_[d], POLLIN, 0}};
    int r = ppoll(fds, 2, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno("poll", errno);
    }
    // Looked at before the descriptor, so a close or an expired deadline wins over data that
    // arrived at the same moment. The read resets the counter; left set, it would make ppoll
    // return at once on each pass.
    if (fds[1].revents) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_[d], &v, sizeof v);
      continue;  // re-check close, context and deadline
    }
    // Errors and hang-ups count too, because poll reports them unasked. The caller's retry then
    // gets the actual errno.
    if (fds[0].revents) return {};
  }
}

// Gives the two broken-connection errors a fixed text, such as "write: broken pipe", and keeps the
// number as a detail.
Error NetFd::Errno(const char* op, int e) const {
  if (e == EPIPE || e == ECONNRESET) {
    return runtime::Error::WithDetail(
        std::string(op) + ": " + (e == EPIPE ? "broken pipe" : "connection reset by peer"),
        std::make_shared<runtime::ErrnoDetail>(e));
  }
  return runtime::ErrnoError(op, e);
}

IoResult NetFd::Read(std::span<uint8_t> p) {
  // A read of zero bytes would return 0, which is taken for the end of the stream below.
  if (p.empty()) return {};
  Use u(*this);
  if (!u.ok()) return {0, ErrClosed};
  // Declared after u and so released before it: the lock is already free when this call gives up
  // its use of the descriptor. Holding it across Wait keeps reads one at a time, while writes use
  // the other lock.
  std::lock_guard io(ioMu_[0]);
  // An expired deadline fails the call even when data is waiting.
  if (deadline_[0].load(std::memory_order_acquire) <= ToNanos(runtime::Now()))
    return {0, ErrDeadlineExceeded};
  for (;;) {
    if (Closed()) return {0, ErrClosed};
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, Errno("read", errno)};
    if (Error e = Wait(Dir::Read)) return {0, e};
  }
}

// Continues until all of p is taken, and on failure reports the bytes already accepted. If 6 of 10
// bytes go out and the deadline then passes, the result is 6 with ErrDeadlineExceeded.
IoResult NetFd::Write(std::span<const uint8_t> p) {
  Use u(*this);
  if (!u.ok()) return {0, ErrClosed};
  std::lock_guard io(ioMu_[1]);
  if (deadline_[1].load(std::memory_order_acquire) <= ToNanos(runtime::Now()))
    return {0, ErrDeadlineExceeded};
  size_t done = 0;
  while (done < p.size()) {
    if (Closed()) return {done, ErrClosed};
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // send works on sockets only, so another kind of descriptor, such as a pipe, is written with
    // write. If that reports EAGAIN, the check below goes on to Wait as usual.
    if (errno == ENOTSOCK) {
      n = ::write(fd_, p.data() + done, p.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, Errno("write", errno)};
    if (Error e = Wait(Dir::Write)) return {done, e};
  }
  return {done, {}};
}

// A length of 0 is a valid empty datagram here, not an end of stream as in Read.
NetFd::RecvResult NetFd::RecvFrom(std::span<uint8_t> p) {
  Use u(*this);
  if (!u.ok()) return {0, {}, ErrClosed};
  std::lock_guard io(ioMu_[0]);
  if (deadline_[0].load(std::memory_order_acquire) <= ToNanos(runtime::Now()))
    return {0, {}, ErrDeadlineExceeded};
  for (;;) {
    if (Closed()) return {0, {}, ErrClosed};
    sockaddr_storage ss{};
    // recvfrom overwrites len with the address's size, so it is set afresh for each try.
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0)
      return {static_cast<size_t>(n), AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, {}, Errno("recvfrom", errno)};
    if (Error e = Wait(Dir::Read)) return {0, {}, e};
  }
}

IoResult NetFd::SendTo(std::span<const uint8_t> p, const AddrPort& to) {
  return SendRaw(p, 0, &to);
}

// Makes one successful sendto and does not loop over a remainder, which keeps a datagram whole. A
// null to leaves the destination to the socket's connected peer.
IoResult NetFd::SendRaw(std::span<const uint8_t> p, int flags, const AddrPort* to) {
  Use u(*this);
  if (!u.ok()) return {0, ErrClosed};
  std::lock_guard io(ioMu_[1]);
  if (deadline_[1].load(std::memory_order_acquire) <= ToNanos(runtime::Now()))
    return {0, ErrDeadlineExceeded};
  sockaddr_storage ss{};
  socklen_t len = to ? to->ToSockaddr(ss) : 0;
  for (;;) {
    if (Closed()) return {0, ErrClosed};
    ssize_t n = ::sendto(fd_, p.data(), p.size(), flags | MSG_NOSIGNAL,
                         to ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, Errno("sendto", errno)};
    if (Error e = Wait(Dir::Write)) return {0, e};
  }
}

// Waits for the first datagram only, then returns with what the kernel had ready, so the count may
// be below msgs.size(). The caller prepares the headers and their buffers.
runtime::Result<size_t> NetFd::RecvMany(std::span<mmsghdr> msgs) {
  if (msgs.empty()) return size_t{0};
  Use u(*this);
  if (!u.ok()) return ErrClosed;
  std::lock_guard io(ioMu_[0]);
  if (deadline_[0].load(std::memory_order_acquire) <= ToNanos(runtime::Now())) return ErrDeadlineExceeded;
  for (;;) {
    if (Closed()) return ErrClosed;
    int n = ::recvmmsg(fd_, msgs.data(), unsigned(msgs.size()), MSG_DONTWAIT, nullptr);
    if (n > 0) return size_t(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Errno("recvmmsg", errno);
    if (Error e = Wait(Dir::Read)) return e;
  }
}

// Counts messages, not bytes: if the first call takes 3 of 5, the next starts at msgs[3]. sendmmsg
// fails only when its first message does, so on a send error msgs[done] is the one refused.
NetFd::SendManyResult NetFd::SendMany(std::span<mmsghdr> msgs) {
  Use u(*this);
  if (!u.ok()) return {0, ErrClosed};
  std::lock_guard io(ioMu_[1]);
  if (deadline_[1].load(std::memory_order_acquire) <= ToNanos(runtime::Now())) return {0, ErrDeadlineExceeded};
  size_t done = 0;
  while (done < msgs.size()) {
    if (Closed()) return {done, ErrClosed};
    int n = ::sendmmsg(fd_, msgs.data() + done, unsigned(msgs.size() - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {done, Errno("sendmmsg", errno)};
    if (Error e = Wait(Dir::Write)) return {done, e};
  }
  return {done, {}};
}

// Ends a direction of the connection but keeps the descriptor open; Close is still needed.
Error NetFd::Shutdown(int how) {
  Use u(*this);
  if (!u.ok()) return ErrClosed;
  if (::shutdown(fd_, how) < 0) return Errno("shutdown", errno);
  return {};
}

AddrPort NetFd::LocalAddrPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (released_ || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// An unconnected socket has no peer, so getpeername fails and the result is an invalid AddrPort.
AddrPort NetFd::RemoteAddrPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (released_ || getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// Needed because Wait looks at its context only between polls, and a context that fires does not
// interrupt ppoll. The callback shares ownership of the target, so it can still run after this
// object is gone; fd itself must outlive this object.
WakeOnDone::WakeOnDone(const runtime::Context& ctx, NetFd& fd, NetFd::Dir dir)
    : target_(std::make_shared<target>()), done_(ctx.Done()) {
  target_->fd = &fd;
  id_ = done_->OnFire([t = target_, dir] {
    std::lock_guard lk(t->mu);
    if (t->fd) t->fd->Wake(dir);
  });
}

WakeOnDone::~WakeOnDone() {
  {
    // A wake running now finishes before this returns; a later one finds
    // no descriptor.
    std::lock_guard lk(target_->mu);
    target_->fd = nullptr;
  }
  if (id_) done_->RemoveCallback(id_);
}

}  // namespace zantor::platform::net
