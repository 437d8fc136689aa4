// Version 4 streams on reused sessions: with reuse on, a client keeps each
// server connection (a session, with one record writer and one record
// reader for its whole life) in the library's pool between streams. A
// stream on a session begins with its request in the session's ongoing
// record stream (no new salt, nonces continuing) and ends with an
// end-of-stream record each way.
//
// When a stream closes, its session goes back to the pool idle at once
// when the stream read to the server's end; else it is parked as draining
// while the rest of the server's stream (at most 512 KiB) is read away, by
// a drain task or by a Read of the stream still running in another task,
// and then becomes idle; a session whose stream failed is closed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/bufio/forward.h"
#include "protocol/snell/internal/reuse/pool.h"
#include "protocol/snell/snellv4/record.h"

namespace zantor::protocol::snell::snellv4 {

namespace net = platform::net;

class Client;

extern const Error ErrSessionBusy;        // "snell: reuse session is busy"
extern const Error ErrReadTooMuchAfterEOF;  // "snell: read too much data after client EOF"

// At most this much of a closed stream's rest is read away before its
// session is given up.
inline constexpr size_t kMaxDrain = 524288;

class reuseSession;
using SessionPool = reuse::Pool<reuseSession>;

class reuseSession final : public std::enable_shared_from_this<reuseSession> {
 public:
  reuseSession(net::ConnPtr conn, std::shared_ptr<const Client> client);

  std::atomic<uint32_t>& ReuseState() { return state_; }
  // State to closed; the connection is closed by whoever switched it.
  Error Close();
  // A new stream to destination; only on an active session.
  Result<net::ConnPtr> DialConn(const Destination& destination);

  // The session's part in a stream ends: back to the pool as idle when
  // reusable, else closed.
  void Release(bool reusable);
  // Parks a session whose state its stream has already set (idle, or
  // draining with a Read of the stream reading the rest).
  void Park(uint32_t state) { park(state, false); }
  // Parked as draining, with a task that reads the rest of the stream.
  void StartDrain();

  const net::ConnPtr& Conn() const { return conn_; }
  // Made by the first stream that needs them, then shared by the others.
  RecordWriter& Writer();
  RecordReader& Reader();
  ByteView UserKey() const { return userKey_; }

 private:
  void drain(SessionPool& p);
  // The owning client's pool; none once the client is gone (its parked
  // sessions hold no reference to it, so nothing keeps it alive).
  std::shared_ptr<SessionPool> pool() const;
  bool park(uint32_t state, bool startDrain);

  net::ConnPtr conn_;
  std::weak_ptr<const Client> client_;
  Bytes psk_, userKey_;
  RandomSource random_;
  std::atomic<uint32_t> state_{reuse::StateActive};
  std::once_flag writerOnce_, readerOnce_;
  std::unique_ptr<RecordWriter> writer_;
  std::unique_ptr<RecordReader> reader_;
};

// One stream on a session.
class reuseConn final : public platform::bufio::ForwardingConn<> {
 public:
  reuseConn(std::shared_ptr<reuseSession> session, Destination destination);

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error CloseWrite() override;
  // Ends the stream; the session goes back, drains or is closed.
  Error Close() override;
  net::Addr RemoteAddr() const override;

 private:
  Error writeRequest(ByteView data);
  Error readResponse();

  std::shared_ptr<reuseSession> session_;
  Destination destination_;
  std::mutex access_;
  std::atomic<bool> requestSent_{false}, replyRead_{false}, closed_{false}, readClosed_{false};
  std::atomic<int32_t> readActions_{0};
  std::once_flag closeWriteOnce_, closeOnce_;
  Error closeWriteErr_, closeErr_;
};

}  // namespace zantor::protocol::snell::snellv4
