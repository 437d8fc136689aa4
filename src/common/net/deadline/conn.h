// Read-deadline emulation for stream connections that cannot interrupt a
// blocked read themselves (a TLS layer, a protocol's framing, a multiplexed
// stream).
//
// While a read deadline is set, each read is served by a background task
// that reads the wrapped connection into a private buffer; the caller waits
// for that result or the deadline, whichever comes first. A caller whose
// deadline passes gets the timeout error at once while the background read
// goes on; its result is kept for the next read, so no byte is lost and the
// connection stays usable. Without a deadline, reads go straight to the
// wrapped connection.
//
// Reads on one Conn come from one task at a time. SetReadDeadline may come
// from any task and applies to a read that is already waiting.
#pragma once

#include <atomic>
#include <memory>

#include "platform/buf/buf.h"
#include "common/net/deadline/mailbox.h"
#include "common/net/deadline/pipe_deadline.h"
#include "platform/bufio/conn.h"
#include "platform/bufio/forward.h"
#include "runtime/clock.h"

namespace zantor::common::net::deadline {

using platform::bufio::Layer;
using runtime::Error;
using runtime::IoResult;

// One read of the wrapped connection, kept until a reader takes it.
struct connReadResult {
  platform::buf::Buffer buffer;
  Error err;
};

class Conn final
    : public platform::bufio::ForwardingConn<platform::bufio::ExtendedConn, platform::bufio::ExtendedConn>,
      public platform::bufio::ReaderWithUpstream,
      public platform::bufio::WriterWithUpstream {
 public:
  explicit Conn(platform::bufio::ExtendedConnPtr c);

  IoResult Read(std::span<uint8_t> p) override;
  Error ReadBuffer(platform::buf::Buffer& b) override;
  Error SetReadDeadline(runtime::TimePoint t) override;

  Error WriteBuffer(platform::buf::Buffer& b) override { return inner_->WriteBuffer(b); }
  // Not emulated (SetDeadline included): the wrapped connection's own read
  // and write deadlines.

  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

 private:
  // The idle marker is an item without a result.
  using item = std::optional<connReadResult>;

  template <class Deliver, class Direct>
  IoResult readLoop(size_t want, Deliver deliver, Direct direct);
  bool noDeadline() const { return IsNoDeadline(deadline_.load()); }

  std::atomic<runtime::TimePoint> deadline_{runtime::kNoDeadline};
  PipeDeadline pipeDeadline_;
  std::atomic<bool> disablePipe_{false};
  std::atomic<bool> inRead_{false};
  std::shared_ptr<mailbox<item>> resultCh_;
};
using ConnPtr = std::shared_ptr<Conn>;

// c wrapped for read-deadline emulation.
ConnPtr NewConn(platform::net::ConnPtr c);

// Whether a layer is a deadline Conn or an end of the in-memory pipe; both
// keep working read deadlines.
bool IsConn(const Layer& l);
bool IsPipe(const Layer& l);

}  // namespace zantor::common::net::deadline
