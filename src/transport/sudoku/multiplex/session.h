// The Sudoku multiplex session: many streams over one handshaken Sudoku
// connection, in 9-byte-headed frames (open, data, FIN, reset with a reason,
// ping, pong). There are no credit windows: a receiver holds at most 4 MiB
// unread per stream and resets a stream that passes it. Stream ids are the
// client's, 1, 2, ... wrapping to 1, skipping ids still in use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/conn.h"
#include "runtime/signal.h"

namespace zantor::transport::sudoku::multiplex {

inline constexpr size_t kHeaderSize = 9;
inline constexpr size_t kMaxPayload = 0x40000;      // any frame, either way
inline constexpr size_t kMaxDataFrame = 0x20000;    // what Write produces
inline constexpr size_t kMaxQueued = 0x400000;      // unread per stream

enum FrameType : uint8_t { kOpen = 1, kData = 2, kFin = 3, kReset = 4, kPing = 5, kPong = 6 };

class Session;
using SessionPtr = std::shared_ptr<Session>;

class stream final : public common::net::ExtendedConn, public platform::net::HalfCloser {
 public:
  stream(SessionPtr s, uint32_t id);

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  runtime::Error ReadBuffer(platform::bufio::Buffer& b) override { return platform::bufio::ReadBufferFrom(*this, b); }
  runtime::Error WriteBuffer(platform::bufio::Buffer& b) override { return platform::bufio::WriteBufferTo(*this, b); }
  runtime::Error Close() override;
  runtime::Error CloseWrite() override;
  runtime::Error CloseRead() override;
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  // Real deadlines (the wire has none): a read waits until its deadline,
  // a write checks its own before every frame.
  runtime::Error SetReadDeadline(runtime::TimePoint t) override;
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override;

  uint32_t ID() const { return id_; }

 private:
  friend class Session;
  runtime::Error enqueue(std::vector<uint8_t> payload);
  void closeNoSend(runtime::Error err);
  bool closeRemoteWrite();
  void wake();

  SessionPtr session_;
  uint32_t id_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cond_;
  bool closed_ = false;
  bool localReadClosed_ = false;
  bool localWriteClosed_ = false;
  bool remoteWriteClosed_ = false;
  runtime::Error closeErr_;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline;
  runtime::TimePoint writeDeadline_ = runtime::kNoDeadline;
};
using StreamPtr = std::shared_ptr<stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using OpenHandler = std::function<void(StreamPtr, std::vector<uint8_t> openData)>;

  // The client side over conn.
  static runtime::Result<SessionPtr> NewClientSession(platform::net::ConnPtr conn);
  // A session that accepts the peer's streams (the serving side, for tests;
  // maxQueued replaces the unread bound there).
  static runtime::Result<SessionPtr> newSession(platform::net::ConnPtr conn, OpenHandler onOpen,
                                                size_t maxQueued = kMaxQueued);

  runtime::Result<StreamPtr> OpenStream(std::span<const uint8_t> openData);
  // Ends the session with the closed-pipe error.
  runtime::Error Close();
  bool IsClosed() const { return closed_->Fired(); }
  runtime::Error closedErr();
  // Ping mode: a ping per tick, and the session ends when no pong came for
  // three intervals; idle mode: an empty data frame on stream 0 when
  // nothing was written for an interval.
  void startKeepaliveMode(runtime::Duration interval, bool ping);

  size_t streamCountForTest();
  // The id the next stream would start its search from.
  void setNextIDForTest(uint32_t id);

  Session(platform::net::ConnPtr conn, OpenHandler onOpen);

 private:
  friend class stream;
  runtime::Error sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  void sendReset(uint32_t id, std::string reason);
  void readLoop();
  void controlLoop();
  void closeWithError(runtime::Error err);
  void removeStream(uint32_t id);
  StreamPtr find(uint32_t id);

  platform::net::ConnPtr conn_;
  std::mutex writeMu_;
  std::mutex streamsMu_;
  std::map<uint32_t, StreamPtr> streams_;
  uint32_t nextID_ = 0;
  runtime::SignalPtr closed_ = runtime::NewSignal();
  std::once_flag closeOnce_;
  runtime::Error closeErr_;
  std::atomic<int64_t> lastWrite_;
  std::atomic<int64_t> lastPong_;
  std::once_flag keepaliveOnce_;
  std::mutex pongMu_;
  std::condition_variable pongCv_;
  bool pongPending_ = false;
  OpenHandler onOpen_;
  size_t maxQueued_ = kMaxQueued;
};

}  // namespace zantor::transport::sudoku::multiplex
