// What the WireGuard device needs of its packet device (a userspace stack,
// a kernel TUN, a test's queue) and of its UDP transport (the bind), with
// the endpoints the bind names peers by.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/addr.h"
#include "runtime/result.h"
#include "runtime/sync.h"

namespace zantor::platform::wireguard {

using runtime::Error;
using runtime::Result;

// What a packet device reports once it has been closed ("file already
// closed"); it carries the closed kind.
const Error& ErrClosedFile();

enum class TunEvent { Up, Down, MTUUpdate };

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // How many packets one Read or Write may carry.
  virtual size_t BatchSize() = 0;
  virtual Error Close() = 0;
  // The device's events; the WireGuard device comes up on Up.
  virtual runtime::Chan<TunEvent>& Events() = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // Blocks for the next outgoing packet(s): fills bufs[i] from offset and
  // sizes[i] with each packet's length (cut at the end of its buffer);
  // returns how many it filled, or ErrClosedFile once closed.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;
  // Takes incoming packets (each from offset on); buffers holding nothing
  // past offset are skipped. Returns how many it took, with the error that
  // stopped it, if any. The caller may reuse its buffers at once.
  virtual std::pair<size_t, Error> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;
};

// The buffers of a packet device's reader: up to most of them when the
// device hands out several packets per Read and knows its MTU (it sends no
// larger packet), each with room for one packet after headroom bytes;
// otherwise one with room for the largest packet. Each buffer is followed
// by tailroom bytes of its own, outside the span handed to Read.
struct ReadSlots {
  ReadSlots(TunDevice& dev, size_t most, size_t headroom = 0, size_t tailroom = 0);
  // The whole of buffer i, tailroom included.
  std::span<uint8_t> Slot(size_t i) { return {mem.data() + i * stride, stride}; }

  size_t stride = 0;  // bytes per buffer, tailroom included
  std::vector<uint8_t> mem;
  std::vector<std::span<uint8_t>> bufs;  // what Read fills
  std::vector<size_t> sizes;
};

// Where a peer is reached.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void ClearSrc() = 0;
  virtual net::IP DstIP() const = 0;
  // The destination for cookie MACs: address bytes, then the port, least
  // significant byte first.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  virtual std::string DstToString() const = 0;
  virtual net::IP SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;
  // The destination as an address and port.
  virtual net::AddrPort Dst() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Fills bufs[i], sizes[i] and eps[i] with received datagrams and returns
// their number. 0 with no error means "nothing this time, call again"; an
// error ends the caller's receive task when the bind is closed.
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                 std::span<EndpointPtr> eps)>;

class Bind {
 public:
  virtual ~Bind() = default;
  virtual size_t BatchSize() = 0;
  virtual Error Close() = 0;
  // Opens the bind on port (0: any): its receive functions and the port
  // actually used.
  virtual Result<std::pair<std::vector<ReceiveFunc>, uint16_t>> Open(uint16_t port) = 0;
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // Sends the datagrams to ep; the bind may rewrite bytes of them in place.
  virtual Error Send(std::span<const std::span<uint8_t>> packets, const EndpointPtr& ep) = 0;
  virtual Error SetMark(uint32_t mark) = 0;
};
using BindPtr = std::shared_ptr<Bind>;

// The device's logger: a verbose and an error line sink. Either may be
// empty.
struct Logger {
  std::function<void(const std::string&)> Verbosef;
  std::function<void(const std::string&)> Errorf;
};

}  // namespace zantor::platform::wireguard
