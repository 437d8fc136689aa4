// Pipe: a synchronous in-memory connection pair with real deadlines.
//
// What one end writes, the other reads. There is no internal buffer: a
// chunk passes straight from the writer's memory to the reader's when a
// writer and a reader meet, and a write returns once readers have taken all
// of it. Each end has its own deadlines and its own close. Reads and writes
// may come from several tasks; the writes of one end are serialised, so one
// write's bytes arrive in order and never mixed with another write's.
//
// Errors: a closed end gives ErrClosedPipe, the peer's close end of stream
// to reads; every other error is wrapped as a "read pipe" / "write pipe"
// operation error (a passed deadline still reports a timeout).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "common/net/deadline/pipe_deadline.h"
#include "platform/bufio/conn.h"
#include "platform/bufio/packet.h"

namespace zantor::common::net::deadline {

using runtime::Error;
using runtime::IoResult;

extern const Error ErrClosedPipe;  // "io: read/write on closed pipe"

struct pipeShared;

class pipe final : public platform::bufio::ExtendedConn, public platform::bufio::ReadWaiter {
 public:
  pipe(std::shared_ptr<pipeShared> s, int side);
  ~pipe() override;

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error ReadBuffer(platform::buf::Buffer& b) override { return platform::bufio::ReadBufferFrom(*this, b); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return platform::bufio::WriteBufferTo(*this, b); }
  // Sets this end's close event on the first call; always no error. The
  // other end's reads then see end of stream and its writes ErrClosedPipe.
  Error Close() override;
  platform::net::Addr LocalAddr() const override;
  platform::net::Addr RemoteAddr() const override;
  Error SetDeadline(runtime::TimePoint t) override;
  Error SetReadDeadline(runtime::TimePoint t) override;
  Error SetWriteDeadline(runtime::TimePoint t) override;

  // Stores the options for WaitReadBuffer; no copy is needed (false).
  bool InitializeReadWaiter(const platform::bufio::ReadWaitOptions& options) override;
  // Read into a new buffer: MTU plus both headrooms when an MTU is set, else
  // 32768 bytes, with the front headroom left free.
  platform::bufio::WaitBufferResult WaitReadBuffer() override;

 private:
  // Waits for a chunk from the other end and lets fill copy from it; fill
  // returns how many bytes it took and an error for the writer (or none).
  template <class Fill>
  Error receive(Fill fill);
  bool anyClosed() const;

  std::shared_ptr<pipeShared> s_;
  const int side_;
  std::mutex wrMu_;
  PipeDeadline readDeadline_;
  PipeDeadline writeDeadline_;
  platform::bufio::ReadWaitOptions readWaitOptions_;
};
using PipePtr = std::shared_ptr<pipe>;

// Two connected ends.
std::pair<PipePtr, PipePtr> Pipe();

}  // namespace zantor::common::net::deadline
