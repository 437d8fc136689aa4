// The version 2 connection pool: a Snell connection that ended its request
// cleanly stays open and carries the next request (command 5, no new salt,
// nonces continuing), up to 10 idle connections, each idle at most 15 s.
#pragma once

#include <atomic>
#include <mutex>

#include "component/pool/pool.h"
#include "transport/snell/snell.h"

namespace zantor::transport::snell {

class PoolConn;
using SnellPool = component::pool::Pool<std::shared_ptr<Snell>>;

class Pool {
 public:
  using Factory = std::function<Result<std::shared_ptr<Snell>>(const runtime::Context&)>;

  // Idle connections are closed when evicted (too old, pool full, pool gone).
  explicit Pool(Factory factory);

  Result<std::shared_ptr<PoolConn>> Get() { return GetContext(runtime::Background()); }
  // An idle connection, or a new one from the factory (its error unchanged).
  Result<std::shared_ptr<PoolConn>> GetContext(const runtime::Context& ctx);

  // Idle connections right now (for tests).
  size_t Idle() const { return pool_.Idle(); }

 private:
  SnellPool pool_;
};

// One request's use of a pooled connection. Close ends the client's half
// of the request (a zero chunk) and gives the connection back when the
// server's end marker of this request has been read; otherwise the
// response's tail is still on its way and would be read as the next
// request's reply, so the connection is closed. A PoolConn that was never
// read or written (its header refused before a byte went out) goes back
// as it came, without an end marker for a request that never started.
// After Close the PoolConn answers ErrClosed.
class PoolConn final : public platform::bufio::ForwardingConn<platform::bufio::ExtendedConn, Snell>,
                       public PacketFrameWriter {
 public:
  PoolConn(std::shared_ptr<Snell> conn, SnellPool pool) : ForwardingConn(std::move(conn)), pool_(std::move(pool)) {}

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  IoResult WritePacketFrame(std::span<const uint8_t> frame) override;
  // Once: the zero chunk that ends the client's half of the request.
  Error CloseWrite() override;
  Error Close() override;

 private:
  SnellPool pool_;
  std::atomic<bool> closed_{false}, used_{false};
  std::atomic<int> writers_{0};
  std::once_flag closeWriteOnce_, closeOnce_;
  Error closeWriteErr_, closeErr_;
};

}  // namespace zantor::transport::snell
