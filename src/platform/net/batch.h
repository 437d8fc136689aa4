// Datagrams in batches: many in one system call (recvmmsg, sendmmsg, and
// UDP segmentation offload where the kernel has it), for a reader that
// would otherwise pay a call and a wake-up per datagram.
//
// An optional ability of a PacketConn, found with dynamic_cast on the
// connection itself: a UDP socket offers it, and a wrapper offers it only
// when it passes datagrams on unchanged. A wrapper that changes what it
// reads or writes (obfuscation, a port-hopping layer) hides the batches of
// the socket below it, and its users fall back to ReadFrom and WriteTo one
// datagram at a time.
#pragma once

#include <cstddef>
#include <span>

#include "platform/net/addr.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::platform::net {

class BatchPacketConn {
 public:
  virtual ~BatchPacketConn() = default;

  struct Message {
    std::span<uint8_t> buf;  // filled by ReadBatch
    size_t n = 0;            // the datagram's length
    bool truncated = false;  // longer than buf: its end was cut off
    AddrPort from;
  };
  // Waits for one datagram under the read deadline, as ReadFrom does, then
  // takes those already waiting, up to msgs.size(). Returns how many were
  // read (at least one), or the error ReadFrom would give.
  virtual runtime::Result<size_t> ReadBatch(std::span<Message> msgs) = 0;

  // Sends each of datagrams to one address, in order; waits under the write
  // deadline while the socket's buffer is full. Returns how many were sent:
  // all of them, or fewer with the error that stopped the rest.
  struct WriteResult {
    size_t sent = 0;
    runtime::Error err;
  };
  virtual WriteResult WriteBatch(std::span<const std::span<const uint8_t>> datagrams, const Addr& to) = 0;
};

}  // namespace zantor::platform::net
