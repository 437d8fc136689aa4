// Buffer abilities of packet connections and the read waiters.
//
// A buffer packet connection is a PacketConn that also offers
// BufferPacketConn: datagrams move in Buffer records, with the source or
// destination beside each. Read waiters let the connection choose the
// storage of what it reads (front and rear headroom for the layers above).
#pragma once

#include <cstddef>
#include <memory>

#include "platform/buf/buf.h"
#include "platform/net/conn.h"
#include "runtime/error.h"

namespace zantor::platform::bufio {

using platform::buf::Buffer;
using runtime::Error;

class BufferPacketConn {
 public:
  virtual ~BufferPacketConn() = default;
  // One datagram into b's free room (b's end advances); n is its size and
  // addr its source.
  virtual net::PacketResult ReadPacket(Buffer& b) = 0;
  // Sends b's content as one datagram to addr. b is consumed.
  virtual Error WritePacket(Buffer& b, const net::Addr& addr) = 0;
};

// What a read waiter's buffers must leave free: room in front for headers
// the layers above prepend, room behind for trailers, and the largest
// datagram or chunk expected (0: the waiter's default).
struct ReadWaitOptions {
  size_t frontHeadroom = 0;
  size_t rearHeadroom = 0;
  size_t mtu = 0;
};

struct WaitPacketResult {
  Buffer buffer;
  net::Addr addr;
  Error err;
};

class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  // Stores the options; true when the waiter needs the caller to copy.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  // Waits for one datagram in a buffer of the waiter's choosing, which then
  // belongs to the caller.
  virtual WaitPacketResult WaitReadPacket() = 0;
};
using PacketReadWaiterPtr = std::shared_ptr<PacketReadWaiter>;

// A packet connection that can make a read waiter over itself.
class PacketReadWaitCreator {
 public:
  virtual ~PacketReadWaitCreator() = default;
  // Null when none is available.
  virtual PacketReadWaiterPtr CreateReadWaiter() = 0;
};

// The waiter factory: a waiter over pc when pc can make one, else null.
inline PacketReadWaiterPtr CreatePacketReadWaiter(const net::PacketConnPtr& pc) {
  auto c = std::dynamic_pointer_cast<PacketReadWaitCreator>(pc);
  return c ? c->CreateReadWaiter() : nullptr;
}

struct WaitBufferResult {
  Buffer buffer;
  Error err;
};

// The stream counterpart: a read into a buffer the stream chooses.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual WaitBufferResult WaitReadBuffer() = 0;
};

}  // namespace zantor::platform::bufio
