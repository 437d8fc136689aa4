// Connection interfaces. Every stream and datagram layer of the engine
// implements these; optional abilities are separate small interfaces found
// with dynamic_cast. Connections are held by std::shared_ptr.
//
// Close is idempotent, thread-safe, and wakes every blocked call with
// runtime::ErrClosed. Deadlines are absolute steady-clock points
// (runtime::kNoDeadline for none); expiry gives runtime::ErrDeadlineExceeded,
// and a deadline changed while a call is blocked takes effect at once.
#pragma once

#include <memory>
#include <span>

#include "platform/net/addr.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/io.h"

namespace zantor::platform::net {

using runtime::Error;
using runtime::IoResult;
using runtime::TimePoint;

class Conn : public runtime::Reader, public runtime::Writer {
 public:
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) {
    Error e = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return e ? e : w;
  }
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

struct PacketResult {
  size_t n = 0;
  Addr addr;
  Error err;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Reads one datagram; a datagram longer than p is cut to p's size.
  virtual PacketResult ReadFrom(std::span<uint8_t> p) = 0;
  virtual IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) {
    Error e = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return e ? e : w;
  }
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Half-close: end one direction and keep the other.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual Error CloseRead() = 0;
  virtual Error CloseWrite() = 0;
};

// Read deadlines that need no emulation: SetReadDeadline ends a Read that
// is already waiting, with ErrDeadlineExceeded. A kind says so only when it
// is in the contract suite, whose cases check exactly that.
// ReadDeadlinesFrom names whose deadlines they are: null when the kind keeps
// them itself; else the connection below, in whose reads alone this one
// waits and to which it passes its read deadline, so that they work when
// that connection's do.
class NativeReadDeadlines {
 public:
  virtual ~NativeReadDeadlines() = default;
  virtual ConnPtr ReadDeadlinesFrom() const = 0;
};

// Connections backed by an operating-system socket expose it for socket
// options. The descriptor stays owned by the connection.
class SyscallConn {
 public:
  virtual ~SyscallConn() = default;
  virtual int Fd() const = 0;
};

}  // namespace zantor::platform::net
