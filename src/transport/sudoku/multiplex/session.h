// The Sudoku multiplex session: many streams over one handshaken Sudoku
// connection, in 9-byte-headed frames (open, data, FIN, reset with a reason,
// ping, pong). There are no credit windows: a receiver holds at most 4 MiB
// unread per stream and resets a stream that passes it. Stream ids are the
// client's, 1, 2, ... wrapping to 1, skipping ids still in use.
//
// Writes take turns on the connection, one frame per turn, in the order they
// asked. A stream's frames go out under the stream's write deadline (on the
// connection too: a frame cut by it ends the session, since nothing could
// follow a half frame); what the session itself owes the peer (pongs, resets,
// the FIN of a closed stream) waits in a bounded queue for the control task,
// which writes it under kControlWriteTimeout. So neither the reader nor a
// stream's Close ever waits on the connection: a peer that stops reading
// ends the session within that time once it is owed a frame, and a peer
// that sends what asks for an answer (opens, pings) costs no task each.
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
// Frames the control task may owe the peer at once; a peer that makes us owe
// more (opens refused faster than it reads them) ends the session.
inline constexpr size_t kMaxControlFrames = 1024;
// How long a control frame (pong, ping, reset, FIN) may wait for its turn
// and its write before the session is taken as dead.
inline constexpr runtime::Duration kControlWriteTimeout = std::chrono::seconds(10);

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
  // Real deadlines (the wire has none): a read waits until its deadline; a
  // write waits for its turn and writes each frame until its deadline.
  runtime::Error SetReadDeadline(runtime::TimePoint t) override;
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override;

  uint32_t ID() const { return id_; }

 private:
  friend class Session;
  runtime::Error enqueue(std::vector<uint8_t> payload);
  void closeNoSend(runtime::Error err);
  bool closeRemoteWrite();
  void wake();
  bool isClosed();
  runtime::TimePoint writeDeadline();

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

  // The open frame waits for its turn until deadline.
  runtime::Result<StreamPtr> OpenStream(std::span<const uint8_t> openData,
                                        runtime::TimePoint deadline = runtime::kNoDeadline);
  // Ends the session with the closed-pipe error.
  runtime::Error Close();
  bool IsClosed() const { return closed_->Fired(); }
  runtime::Error closedErr();
  // Ping mode: a ping per tick, and the session ends when no pong came for
  // three intervals; idle mode: an empty data frame on stream 0 when
  // nothing was written for an interval. When its task cannot start, the
  // session ends with that error, which comes back.
  runtime::Error startKeepaliveMode(runtime::Duration interval, bool ping);

  size_t streamCountForTest();
  // The session's own frames (pongs, resets, FINs, pings) waiting for their
  // turn on the connection.
  size_t ownFramesWaitingForTest();
  // The id the next stream would start its search from.
  void setNextIDForTest(uint32_t id);

  Session(platform::net::ConnPtr conn, OpenHandler onOpen);

 private:
  friend class stream;
  struct turnWaiter {
    bool granted = false;
    bool urgent = false;  // the session's own frame
  };
  struct controlFrame {
    uint8_t type;
    uint32_t id;
    std::string payload;
  };
  // Writes one frame in its turn. owner is the stream the frame belongs to
  // (its deadline and its close end the wait), or null for the session's
  // own frames, which wait until controlDeadline.
  runtime::Error sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload, stream* owner,
                           runtime::TimePoint controlDeadline = runtime::kNoDeadline);
  runtime::Error takeTurn(stream* owner, runtime::TimePoint controlDeadline, bool urgent);
  void releaseTurn();
  void passTurnLocked();  // under turnMu_
  // True while a frame of st holds the turn (is being written).
  bool writing(const stream* st);
  void wakeTurns();
  // Moves the connection's write deadline along with the writing stream's.
  void writeDeadlineMoved(const stream* st, runtime::TimePoint t);
  // Queues frames for the control task; false (and the session ends) when
  // the queue is full.
  bool owe(std::initializer_list<controlFrame> frames);
  void sendReset(uint32_t id, std::string reason);
  void readLoop();
  void controlLoop();
  void closeWithError(runtime::Error err);
  void removeStream(uint32_t id);
  StreamPtr find(uint32_t id);

  platform::net::ConnPtr conn_;
  // The turns on the connection: busy while a frame is written; waiters in
  // order, the control task's in front.
  std::mutex turnMu_;
  std::condition_variable turnCv_;
  bool turnBusy_ = false;
  const stream* turnOwner_ = nullptr;
  std::deque<turnWaiter*> turnQueue_;
  runtime::TimePoint connDeadline_ = runtime::kNoDeadline;  // last set on conn_
  std::mutex streamsMu_;
  std::map<uint32_t, StreamPtr> streams_;
  uint32_t nextID_ = 0;
  runtime::SignalPtr closed_ = runtime::NewSignal();
  std::once_flag closeOnce_;
  runtime::Error closeErr_;
  std::atomic<int64_t> lastWrite_;
  std::atomic<int64_t> lastPong_;
  std::once_flag keepaliveOnce_;
  // What the control task owes the peer.
  std::mutex controlMu_;
  std::condition_variable controlCv_;
  bool pongPending_ = false;
  std::deque<controlFrame> controlQueue_;
  OpenHandler onOpen_;
  size_t maxQueued_ = kMaxQueued;
};

}  // namespace zantor::transport::sudoku::multiplex
