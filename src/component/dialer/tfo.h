// tfoConn: a TCP connection that is made by its first write, carrying the
// written bytes in the opening handshake (TCP Fast Open). Creating one makes
// no network traffic. Its dial context lasts 5 seconds from creation: a
// first write after that fails, and a read waiting for the connection ends
// with "unexpected EOF". Deadlines set before the connection exists bound
// the wait for it (the read deadline a read waiting for the dial, the write
// deadline the dial itself) and pass to the connection once it is made.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "component/dialer/dialer.h"
#include "runtime/signal.h"

namespace zantor::component::dialer {

inline constexpr runtime::Duration kTFODialTimeout = std::chrono::seconds(5);

class tfoConn final : public platform::net::Conn {
 public:
  tfoConn(StdNetDialer d, std::string network, AddrPort remote);
  ~tfoConn() override;

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Error SetDeadline(runtime::TimePoint t) override;
  Error SetReadDeadline(runtime::TimePoint t) override;
  Error SetWriteDeadline(runtime::TimePoint t) override;

  // Wrapper queries: the connection underneath (null before the dial),
  // whether the handshake is still to come, and whether reads and writes
  // may go straight to the connection underneath.
  ConnPtr Upstream() const { return conn(); }
  bool NeedHandshake() const { return !dialed_->Fired(); }
  bool ReaderReplaceable() const { return dialed_->Fired(); }
  bool WriterReplaceable() const { return dialed_->Fired(); }

 private:
  ConnPtr conn() const;
  Result<ConnPtr> dialFn(std::span<const uint8_t> first);

  const StdNetDialer dialer_;
  const std::string network_;
  const AddrPort remote_;
  Context ctx_;
  runtime::CancelFunc cancel_;
  runtime::SignalPtr dialed_ = runtime::NewSignal();
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;  // guards conn_, the deadlines and deadlineMoved_
  ConnPtr conn_;
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline, writeDeadline_ = runtime::kNoDeadline;
  // Fired and replaced whenever the read deadline changes, so a read
  // waiting for the dial sees the change at once.
  runtime::SignalPtr deadlineMoved_ = runtime::NewSignal();
  std::mutex dialMu_;  // one first write at a time
};

}  // namespace zantor::component::dialer
