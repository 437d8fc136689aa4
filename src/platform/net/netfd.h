// NetFd: one non-blocking socket and the machinery every socket connection
// shares. Blocked calls sleep in ppoll() on the socket together with a
// wake-up eventfd per direction, so a deadline change or a Close from any
// thread wakes them at once. The descriptor is closed when Close has been
// called and no call is still using it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <span>

#include "platform/net/addr.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::platform::net {

using runtime::Error;
using runtime::TimePoint;

class NetFd {
 public:
  // Takes ownership of fd (also on failure) and makes it non-blocking.
  static runtime::Result<std::unique_ptr<NetFd>> Make(int fd);
  ~NetFd();
  NetFd(const NetFd&) = delete;
  NetFd& operator=(const NetFd&) = delete;

  enum class Dir { Read = 0, Write = 1 };

  // A call that uses the descriptor holds a Use for its whole length.
  class Use {
   public:
    explicit Use(NetFd& f) : f_(f), ok_(f.Enter()) {}
    ~Use() {
      if (ok_) f_.Leave();
    }
    bool ok() const { return ok_; }

   private:
    NetFd& f_;
    bool ok_;
  };

  int Fd() const { return fd_; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Waits until the socket is ready for dir, the deadline of dir passes
  // (ErrDeadlineExceeded), the NetFd is closed (ErrClosed), or ctx ends (its
  // error). Callers hold a Use.
  Error Wait(Dir dir, const runtime::Context* ctx = nullptr);

  // Stream and datagram primitives, following the runtime's I/O contract.
  runtime::IoResult Read(std::span<uint8_t> p);
  // Writes all of p (stream sockets loop over partial sends).
  runtime::IoResult Write(std::span<const uint8_t> p);
  struct RecvResult {
    size_t n = 0;
    AddrPort from;
    Error err;
  };
  RecvResult RecvFrom(std::span<uint8_t> p);
  runtime::IoResult SendTo(std::span<const uint8_t> p, const AddrPort& to);
  // sendto() with flags and an optional destination, for callers that need
  // a first send of their own (TCP Fast Open's MSG_FASTOPEN).
  runtime::IoResult SendRaw(std::span<const uint8_t> p, int flags, const AddrPort* to);
  // recvmmsg(): waits for the first datagram as RecvFrom does, then takes
  // those already waiting; the count read (at least one) or an error.
  runtime::Result<size_t> RecvMany(std::span<mmsghdr> msgs);
  // sendmmsg() of every message, waiting while the buffer is full: the
  // count sent, with the error that stopped the rest.
  struct SendManyResult {
    size_t sent = 0;
    Error err;
  };
  SendManyResult SendMany(std::span<mmsghdr> msgs);

  Error SetDeadline(Dir dir, TimePoint t);
  TimePoint Deadline(Dir dir) const;
  Error Close();
  Error Shutdown(int how);

  AddrPort LocalAddrPort() const;
  AddrPort RemoteAddrPort() const;

  // Wakes a waiter of dir (used by context callbacks).
  void Wake(Dir dir);

 private:
  NetFd(int fd, int rdWake, int wrWake) : fd_(fd), wake_{rdWake, wrWake} {}
  bool Enter();
  void Leave();
  Error EnsureWake(int d);
  void Signal(int d);
  void CloseDescriptors();
  Error Errno(const char* op, int e) const;

  int fd_;
  int wake_[2];
  std::atomic<int64_t> deadline_[2] = {INT64_MAX, INT64_MAX};
  std::atomic<bool> closed_{false};
  std::mutex useMu_;
  int inUse_ = 0;
  bool released_ = false;
  // One reader and one writer at a time, so a wake-up reaches the call
  // it is meant for.
  std::mutex ioMu_[2];
};

// Wakes fd's waits in one direction when ctx ends, for as long as it
// lives. Once the destructor has returned, the context's end touches fd no
// more, even when it was firing on another thread at that moment: fd may
// go right after.
class WakeOnDone {
 public:
  WakeOnDone(const runtime::Context& ctx, NetFd& fd, NetFd::Dir dir);
  ~WakeOnDone();
  WakeOnDone(const WakeOnDone&) = delete;
  WakeOnDone& operator=(const WakeOnDone&) = delete;

 private:
  struct target {
    std::mutex mu;
    NetFd* fd;
  };
  std::shared_ptr<target> target_;
  runtime::SignalPtr done_;
  runtime::Signal::CallbackId id_ = 0;
};

}  // namespace zantor::platform::net
