// The streams of the Snell library's clients (versions 4 and 6), over the
// record writer and reader a version supplies:
//
// A stream sends nothing until its first write: the request (01 05, user
// key, destination) and the first data leave together. Its first read
// reads the server's reply record (00 and maybe the first stream bytes, or
// 02 with an error report). The server's end-of-stream record is the
// stream's end.
//
// With reuse on, a server connection (a session, with one record writer
// and one record reader for its whole life) carries stream after stream;
// a later stream's request is an ordinary record of the session's ongoing
// record stream (no new salt, nonces continuing), and each stream ends
// with an end-of-stream record each way. When a stream closes, its session
// goes back to the pool idle at once when the stream read to the server's
// end; else it is parked as draining while the rest of the server's stream
// (at most 512 KiB) is read away, by a drain task or by a Read of the
// stream still running in another task, and then becomes idle; a session
// whose stream failed is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/bufio/forward.h"
#include "protocol/snell/internal/reuse/pool.h"
#include "protocol/snell/internal/reuse/record.h"
#include "protocol/snell/snell.h"

namespace zantor::protocol::snell::reuse {

namespace net = platform::net;

extern const Error ErrSessionBusy;          // "snell: reuse session is busy"
extern const Error ErrReadTooMuchAfterEOF;  // "snell: read too much data after client EOF"

// At most this much of a closed stream's rest is read away before its
// session is given up.
inline constexpr size_t kMaxDrain = 524288;
// How long a Read still running when its stream is closed goes on reading
// the rest away for the session; past it the session is given up and the
// Read ends with the closed error, as after any Close.
inline constexpr std::chrono::seconds kDrainGrace{3};
// The most a version's first write carries; the rest follows in a second.
inline constexpr size_t kFirstWriteMax = 65535;

class Session;
using SessionPool = Pool<Session>;

// What a client version gives its streams and sessions.
class Codec {
 public:
  virtual ~Codec() = default;
  // The record writer and reader of one connection's directions.
  virtual std::unique_ptr<RecordWriter> NewWriter(std::shared_ptr<runtime::Writer> upstream) const = 0;
  virtual std::unique_ptr<RecordReader> NewReader(std::shared_ptr<runtime::Reader> upstream) const = 0;
  virtual ByteView UserKey() const = 0;
  // The client's session pool (reuse on).
  virtual std::shared_ptr<SessionPool> Sessions() const = 0;
};

// The destination as a TCP address: an IP destination gives its address
// and port, a domain only the port.
net::Addr DestinationAddr(const Destination& d);

// A stream on its own server connection.
class Stream final : public platform::bufio::ForwardingConn<> {
 public:
  Stream(net::ConnPtr conn, std::shared_ptr<const Codec> codec, Destination destination);

  IoResult Read(std::span<uint8_t> p) override;
  // The first write carries the request.
  IoResult Write(std::span<const uint8_t> p) override;
  // Once: the request if it has not gone, then an end-of-stream record.
  Error CloseWrite() override;
  net::Addr RemoteAddr() const override { return DestinationAddr(destination_); }

  // The request with data (none for DialConn), once.
  Error WriteRequest(ByteView data);

 private:
  Error readResponse();

  std::shared_ptr<const Codec> codec_;
  Destination destination_;
  std::mutex access_;
  std::atomic<bool> requestSent_{false};
  bool ended_ = false;
  std::unique_ptr<RecordWriter> writer_;
  std::unique_ptr<RecordReader> reader_;
  std::once_flag closeWriteOnce_;
  Error closeWriteErr_;
};

// A server connection that carries one stream after another.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(net::ConnPtr conn, std::shared_ptr<const Codec> codec);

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
  // The session's record writer and reader, shared by all its streams
  // (the first stream's request opens the writer's direction, its reply
  // the reader's).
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
  std::weak_ptr<const Codec> codec_;
  Bytes userKey_;
  std::atomic<uint32_t> state_{StateActive};
  std::unique_ptr<RecordWriter> writer_;
  std::unique_ptr<RecordReader> reader_;
};

// One stream on a session.
class SessionStream final : public platform::bufio::ForwardingConn<> {
 public:
  SessionStream(std::shared_ptr<Session> session, Destination destination);

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error CloseWrite() override;
  // Ends the stream; the session goes back, drains or is closed.
  Error Close() override;
  net::Addr RemoteAddr() const override { return DestinationAddr(destination_); }

 private:
  Error writeRequest(ByteView data);
  Error readResponse();

  std::shared_ptr<Session> session_;
  Destination destination_;
  std::mutex access_;
  std::atomic<bool> requestSent_{false}, replyRead_{false}, closed_{false}, readClosed_{false};
  std::atomic<int32_t> readActions_{0};
  std::once_flag closeWriteOnce_, closeOnce_;
  Error closeWriteErr_, closeErr_;
};

// A stream on a pooled session, or on a new one over dial's connection:
// a closed pool fails with ErrClosed; a session that cannot take the
// stream is closed.
Result<net::ConnPtr> DialOnSession(const std::shared_ptr<const Codec>& codec,
                                   const std::function<Result<net::ConnPtr>()>& dial, const Destination& destination);

// Writes a request and its data: at most kFirstWriteMax bytes in the
// first write, the rest in a second; errors under "write request".
Error WriteRequestTo(RecordWriter& w, ByteView userKey, const Destination& destination, ByteView data);
// Reads the reply record: its leftover bytes are cached for the first
// read; errors under "read reply" (the server's own error unwrapped).
Error ReadReplyFrom(RecordReader& r);

}  // namespace zantor::protocol::snell::reuse
