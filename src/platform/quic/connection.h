// A QUIC version 1 client connection on a PacketConn: the I/O-free core
// (core.h) driven by one owner task. The task sleeps in its socket's read
// until a datagram, a timer or a caller's wake-up (a read deadline in the
// past) comes; then it reads every datagram already waiting (in one
// recvmmsg where the socket offers batches), hands them all to the core,
// and sends what the core has due in one batch outside the lock (sendmmsg
// and segmentation offload where offered). Stream readers and writers wait
// on the core's events, woken once per batch.
//
// Streams are Conns whose blocking calls wake on data, deadlines and the
// connection's end. The peer's unidirectional streams and datagrams may
// instead go to handlers that the owner task runs, so that a protocol that
// reads them needs no task of its own per stream.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net/conn.h"
#include "platform/quic/core.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "runtime/sync.h"

namespace zantor::platform::net {
class BatchPacketConn;
}

namespace zantor::platform::quic {

class Connection;

class Stream : public net::Conn, public net::HalfCloser {
 public:
  ~Stream() override;
  uint64_t StreamID() const { return id_; }

  net::IoResult Read(std::span<uint8_t> p) override;
  // What has arrived, without waiting: bytes, or {0, no error} when nothing
  // is there yet, or the error a Read would end with (ErrEOF at the end).
  // For the stream handlers of Connection, which run on its own task.
  net::IoResult ReadAvailable(std::span<uint8_t> p);
  net::IoResult Write(std::span<const uint8_t> p) override;
  // Ends the sending side (FIN) and stops reading.
  runtime::Error Close() override;
  runtime::Error CloseRead() override { return CancelRead(0); }
  runtime::Error CloseWrite() override;
  // RESET_STREAM with code; blocked writes fail.
  runtime::Error CancelWrite(uint64_t code);
  // STOP_SENDING with code; blocked reads fail.
  runtime::Error CancelRead(uint64_t code);
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  runtime::Error SetReadDeadline(runtime::TimePoint t) override;
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override;

 private:
  friend class Connection;
  Stream(std::shared_ptr<Connection> c, uint64_t id);

  std::shared_ptr<Connection> conn_;
  uint64_t id_;
  // Guarded by the connection's lock.
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline, writeDeadline_ = runtime::kNoDeadline;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Dials remote on pc (which the connection owns from then on: closing the
  // connection closes it) and returns once the handshake completed. A failed
  // dial closes pc. ctx bounds the dial alone: the connection keeps nothing
  // of it, so a context that ends once the dial is done (cancelled by its
  // caller as a matter of course, or the deadline of the one request of
  // several that dialled a shared connection) changes nothing for it or its
  // close.
  static runtime::Result<std::shared_ptr<Connection>> Dial(const runtime::Context& ctx, net::PacketConnPtr pc,
                                                           net::AddrPort remote, Config cfg);
  ~Connection();

  // Tests and fuzzing: a connection whose handshake is taken as done, so a
  // test can play the server with packets it builds itself (see
  // ConnectionCore::StartEstablished).
  using TestingSetup = ConnectionCore::TestingSetup;
  static runtime::Result<std::shared_ptr<Connection>> EstablishedForTesting(net::PacketConnPtr pc,
                                                                            net::AddrPort remote, Config cfg,
                                                                            TestingSetup setup);

  // Opens a stream at once; fails with a temporary error when the peer's
  // limit is reached.
  runtime::Result<StreamPtr> OpenStream();
  runtime::Result<StreamPtr> OpenUniStream();
  // Opens a stream, waiting under ctx while the peer's stream limit is
  // reached (until a MAX_STREAMS frame, the connection's end or ctx's).
  runtime::Result<StreamPtr> OpenStreamSync(const runtime::Context& ctx);
  runtime::Result<StreamPtr> AcceptStream(const runtime::Context& ctx);
  runtime::Result<StreamPtr> AcceptUniStream(const runtime::Context& ctx);
  // Hands the peer's unidirectional streams to fn instead of queueing them
  // for AcceptUniStream, so that a protocol that reads them costs no task
  // per stream: fn runs on the connection's own task, outside its lock,
  // whenever one of them has something new (bytes, its end, a reset), the
  // first time with a new Stream and then with the same one while fn keeps
  // it. fn must not block: it reads with ReadAvailable, keeps the stream as
  // long as it wants more of it, and closes it when done; a stream it lets
  // go is closed (refused). Streams that arrived before the call are handed
  // over at once. Set once, before or while the peer opens streams.
  void SetUniStreamHandler(std::function<void(const StreamPtr&)> fn);
  // The same for datagrams: fn gets each received datagram (in place of
  // ReceiveDatagram), on the connection's task, and must not block.
  void SetDatagramHandler(std::function<void(Bytes)> fn);

  // Sends one DATAGRAM frame; a payload larger than the peer's limit fails
  // with DatagramTooLargeDetail.
  runtime::Error SendDatagram(ByteView payload);
  runtime::Result<Bytes> ReceiveDatagram(const runtime::Context& ctx);
  // The largest datagram payload the peer takes in one packet (0: none).
  uint64_t MaxDatagramPayload() const;

  // Closes with an application error code and reason. What is queued goes
  // out first (datagrams, stream bytes and ends, resets), and the stream
  // bytes are acknowledged, until flushBy at the latest: a caller with a
  // deadline passes it; without one the wait ends after about two probe
  // timeouts (at most kCloseFlushLimit). A caller that closes under a
  // context passes that instead: once it has ended (its deadline passed, or
  // it was cancelled) the close goes out at once, acknowledged or not, and
  // a close under way stops waiting when it ends; it never waits longer
  // than a close without one. Nor does a close without a deadline wait for
  // a peer that has sent nothing for a probe timeout while stream bytes of
  // ours awaited its acknowledgement: it is not answering (a relay that
  // froze). The bound is always the closing caller's or the peer's own:
  // the context the connection was dialled under plays no part. From the
  // connection's own task (a stream handler) it closes at once. On every
  // way, the CONNECTION_CLOSE is written before the socket closes.
  runtime::Error CloseWithError(uint64_t code, std::string_view reason);
  runtime::Error CloseWithError(uint64_t code, std::string_view reason, runtime::TimePoint flushBy);
  runtime::Error CloseWithError(uint64_t code, std::string_view reason, const runtime::Context& ctx);
  static constexpr runtime::Duration kCloseFlushLimit = std::chrono::milliseconds(250);
  // The error the connection ended with (empty while open).
  runtime::Error Err() const;
  // Ends when the connection does.
  const runtime::Context& Context() const { return ctx_; }

  // Returns once the handshake completed (at once unless Dial returned
  // early for 0-RTT), or with the connection's or the context's error.
  runtime::Error WaitHandshake(const runtime::Context& ctx);
  // Final once the handshake completed.
  utls::ConnectionState TLSState() const;
  runtime::Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t len);

  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;
  // Later packets go to addr (port hopping).
  void SetRemoteAddr(net::AddrPort addr);

  // Replaces the send algorithm (under the connection's lock) and hands it
  // the RTT statistics.
  void SetCongestionControl(SendAlgorithmPtr cc);
  const RTTStats& RTT() const { return core_.RTT(); }
  // The configured initial packet size (1200..1452).
  size_t InitialPacketSize() const { return core_.Configuration().initialPacketSize; }
  // The configuration the connection was made with (its initial packet
  // size clamped).
  const Config& Configuration() const { return core_.Configuration(); }

  // For tests and statistics.
  using Stats = ConnectionStats;
  Stats GetStats() const;
  // Streams still tracked (for tests).
  size_t TrackedStreams() const;
  // Whether a stream has bytes or an end written and not yet sent (for
  // tests).
  bool StreamDataPending() const;

 private:
  friend class Stream;

  Connection(net::PacketConnPtr pc, net::AddrPort remote, Config cfg);

  runtime::Error Start(const runtime::Context& ctx);
  // Runs the connection on the calling thread until it is ready for
  // streams (or ends, or ctx does).
  runtime::Error RunUntilReady(const runtime::Context& ctx);
  // Starts the owner task, waiting for handover_.
  runtime::Error StartTasks();
  void OwnerLoop();
  void Wake();
  // Once the connection is closed: waits (bounded) until its task has
  // ended, so a closed or failed connection leaves nothing running behind
  // the caller.
  void WaitTasks();

  // One turn of whichever thread drives the connection. SendTurn builds
  // under the lock and writes outside it, wakes waiters and runs the
  // handlers; ReceiveTurn sleeps in the socket until its deadline and
  // hands what came to the core. Both are for one driving thread at a
  // time (the dialing thread, then the owner task).
  struct Turn;
  void SendTurn(Turn& t);
  // False once the connection has ended.
  bool ReceiveTurn(Turn& t);
  // Writes the batch (under writeMu_, not under mu_); a refused datagram
  // counts as lost.
  void Write(const SendBatch& batch, const net::Addr& to);
  // After a caller's change: wakes the owner when the core has something
  // to send, and the waiters when something they wait for changed.
  void AfterCall(std::unique_lock<std::mutex>& lk);
  // Sends the close datagram, if any, once.
  void SendCloseDatagram();
  runtime::Error CloseAfterFlush(uint64_t code, std::string_view reason, runtime::TimePoint flushBy,
                                 const runtime::Context& ctx);
  // For a caller that finds the connection closed: returns once its close
  // datagram is out and its task has ended.
  runtime::Error AwaitClosed();
  void FinishClose();
  StreamPtr NewStream(uint64_t id);
  runtime::Result<StreamPtr> accept(const runtime::Context& ctx, bool bidi);

  // What the handlers have to do, taken under mu_ and run without it.
  struct HandlerWork {
    std::vector<StreamPtr> streams;
    std::deque<Bytes> datagrams;
    std::function<void(const StreamPtr&)> onStream;
    std::function<void(Bytes)> onDatagram;
  };
  void TakeHandlerWork(HandlerWork& w);
  static void RunHandlers(HandlerWork& w);

  mutable std::mutex mu_;
  // Stream waiters (data, room, ends, the handshake, the connection's end).
  std::condition_variable cv_;
  // Waiters for incoming streams and datagrams, apart.
  std::condition_variable queueCv_;
  ConnectionCore core_;
  net::PacketConnPtr pc_;
  // The socket's batches, when it offers them.
  net::BatchPacketConn* batch_ = nullptr;
  net::AddrPort remote_;
  // Writes to pc_ come from the owner task and from a closing caller; the
  // socket closes under it too, so that a close datagram taken before is
  // written before. Taken before mu_ where both are held.
  std::mutex writeMu_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  runtime::SignalPtr ownerDone_ = runtime::NewSignal();
  std::atomic<std::thread::id> ownerThread_{};
  std::atomic<bool> tasksStarted_{false};
  // A Wake that the owner task has not yet taken up.
  std::atomic<bool> wakePending_{false};
  // Closers waiting for the queue to drain: the owner wakes them after
  // each batch it sends.
  std::atomic<int> flushing_{0};
  // The last write failed (the core remembers why until one succeeds).
  std::atomic<bool> writeFailed_{false};
  // Since when the peer has sent nothing while stream bytes of ours await
  // its acknowledgement (kNoDeadline: heard from since, or nothing
  // outstanding). Guarded by mu_.
  runtime::TimePoint unheardSince_ = runtime::kNoDeadline;
  // The owner task starts while the dial waits for the server's first
  // flight (its thread's start-up then costs the handshake nothing) and
  // waits for this signal: the dialing thread hands the connection over
  // once it is ready. A failed dial, or a close before the task began its
  // loop, abandons the task instead.
  runtime::SignalPtr handover_ = runtime::NewSignal();
  enum { kOwnerWaiting, kOwnerRunning, kOwnerAbandoned };
  std::atomic<int> owner_{kOwnerWaiting};

  // The handlers of the peer's unidirectional streams and of datagrams.
  std::function<void(const StreamPtr&)> uniHandler_;
  std::function<void(Bytes)> datagramHandler_;
  // Streams handed to the handler (expired once it let one go).
  std::map<uint64_t, std::weak_ptr<Stream>> handedUni_;
};

}  // namespace zantor::platform::quic
