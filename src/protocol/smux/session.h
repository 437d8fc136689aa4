// smux: many independent byte streams over one reliable, ordered carrier.
//
// Session tasks: a receive task (the only reader of the carrier), a send
// task (the only writer, fed through the round-robin shaper queue) and,
// unless disabled, a keep-alive task. Streams are Conns; version 2 adds
// per-stream flow control through window-update frames.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/buf/buf.h"
#include "platform/net/conn.h"
#include "protocol/smux/frame.h"
#include "protocol/smux/shaper.h"
#include "runtime/result.h"
#include "runtime/signal.h"

namespace zantor::protocol::smux {

using platform::net::Addr;
using platform::net::Conn;
using platform::net::ConnPtr;
using runtime::IoResult;
using runtime::TimePoint;

class Session;
class Stream;

// The state of one stream; callers hold it through Stream.
class stream {
 public:
  stream(uint32_t id, std::shared_ptr<Session> sess, int frameSize);

  IoResult Read(std::span<uint8_t> p);
  IoResult Write(std::span<const uint8_t> p);
  IoResult WriteTo(runtime::Writer& w);
  Error Close();
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  // Called by the session's receive task under its stream lock.
  void pushBytes(platform::buf::Buffer payload);
  void fin();
  void update(uint32_t consumed, uint32_t window);
  // The session closed: no FIN is sent.
  void sessionClose();
  bool closed();
  // Wakes every waiter so it looks at the session's events again.
  void wake();
  // Discards unread data; gives back its length.
  size_t recycleTokens();

  uint32_t id() const { return id_; }
  const std::shared_ptr<Session>& session() const { return sess_; }

 private:
  // n > 0, or an error (ErrWouldBlock when nothing is queued yet). notify is
  // the consumed count of a due window update (version 2), else 0.
  IoResult tryRead(std::span<uint8_t> p, uint32_t& notify);
  // Accounts n delivered bytes (version 2) and decides a window update;
  // under mu_.
  uint32_t accountRead(size_t n);
  Error waitRead();
  Error sendWindowUpdate(uint32_t consumed);
  IoResult writeV1(std::span<const uint8_t> p);
  IoResult writeV2(std::span<const uint8_t> p);
  IoResult writePieces(std::span<const uint8_t> p, TimePoint deadline);

  const uint32_t id_;
  const std::shared_ptr<Session> sess_;
  const int frameSize_;
  const bool v2_;

  std::mutex mu_;  // buffers, counters, flags below
  std::condition_variable cv_;
  // Each received payload in the pooled buffer it was read into; what a
  // read takes leaves the front buffer's content.
  std::deque<platform::buf::Buffer> buffers_;
  bool die_ = false;
  bool finEvent_ = false;
  uint32_t numRead_ = 0;
  uint32_t incr_ = 0;
  Error pendingErr_;  // a failed window update, reported by the next Read
  // Set by Close: the writer's waits for the session end. awaited_ is the
  // result the writer waits on now, for Close to wake.
  std::atomic<bool> closing_{false};
  std::shared_ptr<writeResult> awaited_;  // under mu_

  std::atomic<TimePoint::rep> readDeadline_{0};
  std::atomic<TimePoint::rep> writeDeadline_{0};
  std::atomic<uint32_t> numWritten_{0};
  std::atomic<uint32_t> peerConsumed_{0};
  std::atomic<uint32_t> peerWindow_{initialPeerWindow};
};

// The handle callers use as a stream connection. A handle from
// AcceptStream closes its stream (with FIN) when it is destroyed unclosed.
class Stream final : public Conn {
 public:
  Stream(std::shared_ptr<stream> s, bool closeOnRelease) : s_(std::move(s)), closeOnRelease_(closeOnRelease) {}
  ~Stream() override;

  Error Close() override { return s_->Close(); }
  Addr LocalAddr() const override;
  IoResult Read(std::span<uint8_t> p) override { return s_->Read(p); }
  Addr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override {
    s_->SetReadDeadline(t);
    s_->SetWriteDeadline(t);
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    s_->SetReadDeadline(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    s_->SetWriteDeadline(t);
    return {};
  }
  IoResult Write(std::span<const uint8_t> p) override { return s_->Write(p); }
  // Copies everything received into w until the stream ends; the end of the
  // stream is reported as ErrEOF, not as success.
  IoResult WriteTo(runtime::Writer& w) { return s_->WriteTo(w); }
  uint32_t ID() const { return s_->id(); }

 private:
  std::shared_ptr<stream> s_;
  bool closeOnRelease_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A client session over conn (which the session then owns). A missing
  // config means the defaults. Sends nothing until the first stream opens.
  // When its tasks cannot start, the session closes (conn with it) and the
  // error (runtime::ErrNoTask) comes back.
  static runtime::Result<std::shared_ptr<Session>> Client(ConnPtr conn, std::optional<Config> config = {});
  // The answering side: ids of its own streams are even. Used by tests.
  static runtime::Result<std::shared_ptr<Session>> Server(ConnPtr conn, std::optional<Config> config = {});

  runtime::Result<std::shared_ptr<Stream>> OpenStream();
  runtime::Result<std::shared_ptr<Stream>> AcceptStream();
  // The deadline of AcceptStream calls that start afterwards.
  Error SetDeadline(TimePoint t);
  Error Close();
  bool IsClosed() const;
  int NumStreams();
  Addr LocalAddr() const { return conn_->LocalAddr(); }
  Addr RemoteAddr() const { return conn_->RemoteAddr(); }
  const Config& config() const { return config_; }
  // Fires once every background task of the session has ended (after Close
  // or a failure); owners that must outlive the tasks wait on it.
  const runtime::SignalPtr& Done() const { return tasksDone_; }

  Session(ConnPtr conn, const Config& config, bool client);
  ~Session();

 private:
  friend class stream;

  Error start();
  void recvLoop();
  void sendLoop();
  void keepalive();

  // Sends one frame through the shaper; payload bytes written or an error.
  IoResult writeFrameInternal(const Frame& f, TimePoint deadline, WriteClass cls);
  // writeFrameInternal in two steps: hand the frame over, then wait for its
  // result. withdraw asks the send task to skip a frame it has not taken.
  // stop, when given, ends either wait as a closed pipe once it is set (a
  // stream's Close): the frame ahead of it may sit behind a carrier that
  // takes no writes, and the stream's writer must not wait on that.
  std::pair<std::shared_ptr<writeResult>, Error> enqueue(const Frame& f, TimePoint deadline, WriteClass cls,
                                                         const std::atomic<bool>* stop = nullptr);
  IoResult awaitResult(const std::shared_ptr<writeResult>& result, TimePoint deadline,
                       const std::atomic<bool>* stop = nullptr);
  // Wakes the waits of enqueue and awaitResult (result may be null) so that
  // they look at their stop flag again.
  void wakeWaiters(const std::shared_ptr<writeResult>& result);
  void withdraw(const std::shared_ptr<writeResult>& result);
  IoResult writeControlFrame(const Frame& f);
  // Queues a frame nobody waits for; never blocks. Fails only when the
  // session is closed or its carrier failed.
  Error sendAsync(const Frame& f, WriteClass cls);
  void streamClosed(uint32_t sid);
  void returnTokens(size_t n);

  void notifyReadError(const Error& err);
  void notifyWriteError(const Error& err);
  void notifyProtoError(const Error& err);
  void wakeStreams();
  Error readError() const;
  Error writeError() const;
  Error protoError() const;

  const ConnPtr conn_;
  const Config config_;
  const bool client_;

  std::mutex nextStreamIDLock_;
  bool goAway_ = false;
  uint32_t nextStreamID_;

  std::atomic<int64_t> bucket_;
  std::mutex bucketMu_;
  std::condition_variable bucketCv_;
  bool bucketNotify_ = false;

  std::mutex streamLock_;
  std::unordered_map<uint32_t, std::shared_ptr<stream>> streams_;

  runtime::SignalPtr die_ = runtime::NewSignal();
  std::atomic<int> tasks_{0};
  runtime::SignalPtr tasksDone_ = runtime::NewSignal();
  void taskEnded() {
    if (tasks_.fetch_sub(1) == 1) tasksDone_->Fire();
  }
  std::atomic<bool> dieSet_{false};
  mutable std::mutex errMu_;
  Error socketReadError_, socketWriteError_, protoError_;
  std::atomic<bool> readErrSet_{false}, writeErrSet_{false}, protoErrSet_{false};

  std::mutex acceptMu_;
  std::condition_variable acceptCv_;
  std::deque<std::shared_ptr<stream>> chAccepts_;

  std::atomic<bool> sessionIsActive_{false};
  std::atomic<TimePoint::rep> acceptDeadline_{0};

  std::atomic<uint32_t> requestID_{0};
  std::mutex shaperMu_;
  std::condition_variable shaperCv_;  // the send task waits here
  std::condition_variable intakeCv_;  // writers wait here while the backlog is full
  shaperQueue sq_;
  static constexpr size_t shaperBacklog = 1024;
};

}  // namespace zantor::protocol::smux
