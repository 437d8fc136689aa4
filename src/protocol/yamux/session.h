// yamux: many ordered, flow-controlled byte streams over one connection.
//
// A session runs a receive task (the only reader of the connection), a send
// task (the only writer, fed by a 64-frame queue with pings and pongs going
// first), a round-trip task and a keep-alive task. Streams are Conns with
// half-close; each grants its peer a receive window through window-update
// frames and limits its writes by the window the peer grants.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/net/conn.h"
#include "platform/pool/owned.h"
#include "protocol/yamux/config.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace zantor::protocol::yamux {

using platform::net::Addr;
using platform::net::Conn;
using platform::net::ConnPtr;
using runtime::IoResult;
using runtime::TimePoint;

inline constexpr uint8_t protoVersion = 0;
enum MsgType : uint8_t { typeData = 0, typeWindowUpdate = 1, typePing = 2, typeGoAway = 3 };
enum Flags : uint16_t { flagSYN = 1, flagACK = 2, flagFIN = 4, flagRST = 8 };
enum GoAwayCode : uint32_t { goAwayNormal = 0, goAwayProtoErr = 1, goAwayInternalErr = 2 };
inline constexpr size_t headerSize = 12;
// Every stream starts with this window on both sides, whatever the settings.
inline constexpr uint32_t initialStreamWindow = 262144;

struct header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
};
std::array<uint8_t, headerSize> encodeHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);
header decodeHeader(std::span<const uint8_t, headerSize> b);

class Session;

// When a wait gives up: a fixed point, a deadline that may move (read again
// on every wake-up), and a context that may end.
struct waitLimit {
  TimePoint fixed = runtime::kNoDeadline;
  const std::atomic<TimePoint::rep>* moving = nullptr;
  const runtime::Context* ctx = nullptr;
  TimePoint when() const;
  bool passed() const;
};

class Stream final : public Conn, public platform::net::HalfCloser {
 public:
  enum class State { Init, SYNSent, SYNReceived, Established, Finished };
  enum class Half { Open, Closed, Reset };

  Stream(std::shared_ptr<Session> s, uint32_t id, State state, std::shared_ptr<MemoryManager> mm);
  ~Stream() override;

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  // Stops reading, then sends FIN.
  Error Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  Error CloseWrite() override;
  Error CloseRead() override;
  Error Reset() { return ResetWithError(0); }
  Error ResetWithError(uint32_t code);
  uint32_t StreamID() const { return id_; }

 private:
  friend class Session;

  uint16_t sendFlags();
  void processFlags(uint16_t flags, bool windowUpdate, uint32_t length);
  void incrSendWindow(uint16_t flags, uint32_t length);
  // Reads the payload from the session's reader; the error ends the session.
  Error readData(uint16_t flags, uint32_t length, runtime::Reader& r);
  Error sendWindowUpdate(const waitLimit& limit);
  void forceClose(const Error& err);
  void cleanup();
  IoResult writeChunk(std::span<const uint8_t> b);
  void notify();

  std::atomic<uint32_t> sendWindow_{initialStreamWindow};
  std::shared_ptr<MemoryManager> memorySpan_;
  const uint32_t id_;
  const std::shared_ptr<Session> session_;

  std::mutex mu_;  // states, errors, the receive buffer, the windows below
  std::condition_variable cv_;
  uint32_t recvWindow_;
  TimePoint epochStart_;
  State state_;
  Half writeState_ = Half::Open, readState_ = Half::Open;
  Error writeErr_, readErr_, pendingErr_;
  // Receive buffer: one segment per data frame, each in the pooled array it
  // was read into.
  uint32_t cap_ = initialStreamWindow;
  uint32_t len_ = 0;
  size_t readPos_ = 0;
  std::deque<platform::pool::Owned> segments_;

  std::atomic<TimePoint::rep> readDeadline_{0}, writeDeadline_{0};
};

using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A client session over conn (owned from now on). A missing config means
  // the defaults; a failing config is returned and nothing starts. When its
  // tasks cannot start, the session closes (conn with it) and the error
  // (runtime::ErrNoTask) comes back.
  static runtime::Result<std::shared_ptr<Session>> Client(ConnPtr conn, std::shared_ptr<Config> config = nullptr,
                                                          MemoryManagerFactory mm = nullptr);
  // The answering side (even stream ids); used by tests.
  static runtime::Result<std::shared_ptr<Session>> Server(ConnPtr conn, std::shared_ptr<Config> config = nullptr,
                                                          MemoryManagerFactory mm = nullptr);

  runtime::Result<StreamPtr> OpenStream(const runtime::Context& ctx = {});
  runtime::Result<StreamPtr> AcceptStream();
  // Always succeeds; the streams fail with the session-shutdown error.
  Error Close();
  bool IsClosed() const { return shutdownCh_->Fired(); }
  int NumStreams();
  // One round trip.
  runtime::Result<runtime::Duration> Ping();
  Addr LocalAddr() const { return conn_->LocalAddr(); }
  Addr RemoteAddr() const { return conn_->RemoteAddr(); }
  const Config& config() const { return *config_; }
  int64_t rtt() const { return rtt_.load(); }
  // Fires once the receive, send, round-trip and keep-alive tasks have
  // ended (after Close or a failure); owners that must outlive the tasks
  // wait on it.
  const runtime::SignalPtr& Done() const { return tasksDone_; }

  Session(ConnPtr conn, std::shared_ptr<Config> config, bool client, MemoryManagerFactory mm);
  ~Session();

 private:
  friend class Stream;
  struct ping;

  Error start();
  void logf(const std::string& line);
  Error sendMsg(const std::array<uint8_t, headerSize>& hdr, std::span<const uint8_t> body, const waitLimit& limit,
                bool wait);
  void closeStream(uint32_t id);
  void establishStream(uint32_t id);
  void deleteStreamLocked(uint32_t id);
  void exitErr(const Error& err);
  Error shutdownErr();
  void wakeAll();

  void sendLoop();
  Error sendLoopInner();
  void recvLoop();
  Error recvLoopInner();
  Error handleStreamMessage(const header& h);
  Error incomingStream(uint32_t id);
  void handlePing(const header& h);
  Error handleGoAway(const header& h);
  void sendGoAwayProtoErr();
  void measureRTT();
  // The keep-alive task: a ping after KeepAliveInterval with nothing
  // received. One task for the session's life, not one per check.
  void keepalive();
  void extendKeepalive();

  std::atomic<int64_t> rtt_{0};
  std::atomic<int32_t> localGoAway_{0};
  std::atomic<uint32_t> nextStreamID_;
  const std::shared_ptr<Config> config_;
  const ConnPtr conn_;
  std::unique_ptr<runtime::Reader> reader_;
  MemoryManagerFactory newMemoryManager_;

  std::mutex pingLock_;
  uint32_t pingID_ = 0;
  std::shared_ptr<ping> activePing_;

  std::mutex streamLock_;
  uint32_t numIncomingStreams_ = 0;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::unordered_set<uint32_t> inflight_;

  // The SYN semaphore.
  std::mutex synMu_;
  std::condition_variable synCv_;
  int synTaken_ = 0;

  std::mutex acceptMu_;
  std::condition_variable acceptCv_;
  std::deque<StreamPtr> acceptCh_;

  // Frames, pongs and the ping hand-over for the send task.
  std::mutex sendMu_;
  std::condition_variable sendCv_;   // the send task waits here
  std::condition_variable roomCv_;   // queuers wait here
  std::deque<platform::pool::Owned> sendCh_;  // whole frames, in pooled arrays
  std::deque<uint32_t> pongCh_;
  std::optional<uint32_t> pingCh_;
  uint64_t pingsTaken_ = 0;
  static constexpr size_t sendQueueSize = 64;

  std::atomic<int> tasks_{0};  // set by start to the number of loops
  runtime::SignalPtr tasksDone_ = runtime::NewSignal();
  void taskEnded() {
    if (tasks_.fetch_sub(1) == 1) tasksDone_->Fire();
  }
  runtime::SignalPtr recvDoneCh_ = runtime::NewSignal();
  runtime::SignalPtr sendDoneCh_ = runtime::NewSignal();
  Error recvErr_;
  const bool client_;

  std::mutex shutdownLock_;
  bool shutdown_ = false;
  Error shutdownErr_;
  mutable std::mutex shutdownErrMu_;
  runtime::SignalPtr shutdownCh_ = runtime::NewSignal();

  // When the keep-alive's silence began: the last header received, or the
  // end of the last keep-alive ping (TimePoint ticks).
  std::atomic<TimePoint::rep> quietSince_{0};

  std::mutex logMu_;
};

}  // namespace zantor::protocol::yamux
