// A QUIC version 1 client connection on a PacketConn. One owner task runs
// the packet I/O, the timers and the TLS handshake, and reads the socket
// itself (a caller with work for it wakes it through the socket's read
// deadline): the TLS client's state machine in QUIC mode takes the CRYPTO
// bytes of each level as they arrive and gives back the bytes and secrets
// of the next, with no thread of its own.
// Streams are Conns whose blocking calls wake on data, deadlines and the
// connection's end.
//
// Everything a peer sends is bounded before it is kept: stream and CRYPTO
// data by the windows this side advertised, received datagrams and incoming
// streams by queue limits, undecryptable packets by a small buffer.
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
#include "platform/quic/ack_tracker.h"
#include "platform/quic/congestion.h"
#include "platform/quic/protection.h"
#include "platform/quic/recovery.h"
#include "platform/quic/stream_buffer.h"
#include "platform/quic/transport_params.h"
#include "platform/utls/handshake.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "runtime/sync.h"

namespace zantor::platform::quic {

struct Config {
  utls::Config tls;  // serverName, nextProtos, verification
  utls::HelloID helloId;
  runtime::Duration handshakeTimeout = std::chrono::seconds(5);
  runtime::Duration idleTimeout = std::chrono::seconds(30);
  runtime::Duration keepAlive{};  // zero: none
  uint64_t streamReceiveWindow = 4 << 20;
  uint64_t connectionReceiveWindow = 16 << 20;
  // The streams the server may open: none unless the protocol on top takes
  // them (HTTP/3 its control and QPACK streams, TUIC its packets, both
  // unidirectional). Credit for a kind nobody reads would only let a server
  // park data and state here.
  uint64_t maxIncomingStreams = 0;
  uint64_t maxIncomingUniStreams = 0;
  bool enableDatagrams = false;
  // The largest DATAGRAM frame this side takes (advertised with datagrams on).
  uint64_t maxDatagramFrameSize = 65535;
  size_t initialPacketSize = 1280;  // kept within 1200..1452
  // With a ticket in tls.clientSessionCache that allows early data, Dial
  // returns as soon as the 0-RTT keys are in place: streams opened then
  // send in 0-RTT packets within the limits the server gave on the
  // ticket's connection. A server that rejects the early data gets it all
  // again under 1-RTT keys. TLSState and ExportKeyingMaterial are only
  // meaningful after WaitHandshake then.
  bool enable0RTT = false;
};

class Connection;

// The error a stream reports when it was cancelled.
struct StreamErrorDetail : runtime::ErrorDetail {
  uint64_t streamId = 0;
  uint64_t code = 0;
  bool remote = false;
};
// The error of a connection closed by an application error code.
struct ApplicationErrorDetail : runtime::ErrorDetail {
  uint64_t code = 0;
  bool remote = false;
  std::string reason;
};
// How a connection ended without a close frame from either side.
struct ConnectionEndDetail : runtime::ErrorDetail {
  enum Kind { IdleTimeout, HandshakeTimeout, StatelessReset } kind;
  explicit ConnectionEndDetail(Kind k) : kind(k) {}
};
bool IsIdleTimeout(const runtime::Error& err);
bool IsStatelessReset(const runtime::Error& err);

// The error of sending a datagram larger than the peer takes.
struct DatagramTooLargeDetail : runtime::ErrorDetail {
  uint64_t maxPayload = 0;
};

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
  Stream(std::shared_ptr<Connection> c, uint64_t id, bool canRead, bool canWrite);

  std::shared_ptr<Connection> conn_;
  uint64_t id_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Dials remote on pc (which the connection owns from then on: closing the
  // connection closes it) and returns once the handshake completed. A failed
  // dial closes pc.
  static runtime::Result<std::shared_ptr<Connection>> Dial(const runtime::Context& ctx, net::PacketConnPtr pc,
                                                           net::AddrPort remote, Config cfg);
  ~Connection();

  // Tests and fuzzing: a connection whose handshake is taken as done, so a
  // test can play the server with packets it builds itself. 1-RTT keys come
  // from the two traffic secrets (TLS_AES_128_GCM_SHA256); the server's
  // packets carry clientCid, ours serverCid.
  struct TestingSetup {
    Bytes clientCid, serverCid;
    Bytes clientSecret, serverSecret;
    TransportParameters server;
  };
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
  // timeouts (at most kCloseFlushLimit). From the connection's own task (a
  // stream handler) it closes at once.
  runtime::Error CloseWithError(uint64_t code, std::string_view reason);
  runtime::Error CloseWithError(uint64_t code, std::string_view reason, runtime::TimePoint flushBy);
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
  const RTTStats& RTT() const { return rtt_; }
  // The configured initial packet size (1200..1452).
  size_t InitialPacketSize() const { return cfg_.initialPacketSize; }
  // The configuration the connection was made with (its initial packet
  // size clamped).
  const Config& Configuration() const { return cfg_; }

  // For tests and statistics.
  struct Stats {
    uint64_t packetsSent = 0, packetsReceived = 0, packetsLost = 0, packetsDropped = 0;
    // Turns of the owner task's loop: each is a datagram batch, a wake-up
    // from a caller or a timer, so a loop that spins shows here.
    uint64_t wakeups = 0;
    uint64_t zeroRttPacketsSent = 0;
  };
  Stats GetStats() const;
  // Streams still tracked (for tests).
  size_t TrackedStreams() const;
  // Whether a stream has bytes or an end written and not yet sent (for
  // tests).
  bool StreamDataPending() const;

 private:
  friend class Stream;
  struct StreamState;
  struct SentFrames;
  struct LevelState;

  Connection(net::PacketConnPtr pc, net::AddrPort remote, Config cfg);

  runtime::Error Start(const runtime::Context& ctx);
  // Runs the connection on the calling thread until it is ready for
  // streams (or ends, or ctx does).
  runtime::Error RunUntilReady(const runtime::Context& ctx);
  // Starts the owner task, waiting for handover_.
  runtime::Error StartTasks();
  bool Ready() const;
  void OwnerLoop();
  void Wake();
  // Once the connection is closed: waits (bounded) until its task has
  // ended, so a closed or failed connection leaves nothing running behind
  // the caller.
  void WaitTasks();

  // All below run with mu_ held.
  void HandleDatagram(std::span<uint8_t> d, runtime::TimePoint now);
  // After received datagrams: the handshake's progress, packets that new
  // keys open, timers.
  void AfterReceive(runtime::TimePoint now);
  runtime::Error HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h, runtime::TimePoint now, bool& retry);
  runtime::Error HandleFrames(Space s, ByteView payload, runtime::TimePoint now, bool& ackEliciting);
  runtime::Error HandleStreamFrame(const Frame& f);
  runtime::Error HandleRetry(std::span<uint8_t> pkt, const PacketHeader& h);
  StreamState* GetOrOpenPeerStream(uint64_t id, runtime::Error& err);
  void OnLost(const SentPacket& p);
  void OnAcked(const SentPacket& p);
  void SendPending(runtime::TimePoint now);
  bool BuildPacket(Space s, Bytes& datagram, size_t maxSize, runtime::TimePoint now, bool probe, bool& elicit);
  runtime::TimePoint NextTimer() const;
  void OnTimers(runtime::TimePoint now);
  void InstallSecret(utls::Level l, bool write, uint16_t suite, ByteView secret);
  void CloseLocked(runtime::Error err, bool sendClose, bool application, uint64_t code, std::string reason);
  void FinishClose();
  void DropSpace(Space s);
  // The handshake completed after 0-RTT was offered.
  void FinishZeroRtt(bool accepted);
  uint64_t PeerStreamWindow(uint64_t id) const;
  // Forgets a stream both sides are done with.
  void MaybeForget(uint64_t id);
  // Nothing queued is unsent, and every stream byte sent is acknowledged.
  bool Flushed() const;

  // Hands the CRYPTO bytes that arrived to the TLS handshake (and, once it
  // is done, tickets to the TLS session).
  void DriveHandshake();
  // The TLS handshake completed: take the server's transport parameters.
  void OnHandshakeDone();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Waits for incoming streams and datagrams apart: the owner task wakes
  // cv_ on every turn, and those waiters would wake with it for nothing.
  std::condition_variable queueCv_;
  Config cfg_;
  // The pieces of out-of-order data held over every receive buffer below
  // (declared before them, so it outlives them).
  SegmentBudget segments_;
  net::PacketConnPtr pc_;
  net::AddrPort remote_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  runtime::SignalPtr ownerDone_ = runtime::NewSignal();
  std::atomic<std::thread::id> ownerThread_{};
  std::atomic<bool> tasksStarted_{false};
  // A Wake that the owner task has not yet taken up.
  std::atomic<bool> wakePending_{false};
  // The owner task starts while the dial waits for the server's first
  // flight (its thread's start-up then costs the handshake nothing) and
  // waits for this signal: the dialing thread hands the connection over
  // once it is ready. A failed dial, or a close before the task began its
  // loop, abandons the task instead.
  runtime::SignalPtr handover_ = runtime::NewSignal();
  enum { kOwnerWaiting, kOwnerRunning, kOwnerAbandoned };
  std::atomic<int> owner_{kOwnerWaiting};

  Bytes dcid_, scid_, originalDcid_, token_;
  bool retried_ = false;
  std::unique_ptr<utls::ClientHandshake> tls_;
  std::unique_ptr<LevelState> levels_[3];
  std::optional<PacketProtection> appRead_[2], appWrite_;  // key phases
  Bytes appReadSecret_, appWriteSecret_;
  Suite appSuite_ = Suite::Aes128GcmSha256;
  int keyPhase_ = 0;
  bool keyUpdatePending_ = false;
  std::deque<Bytes> undecryptable_;
  bool newKeys_ = false;

  RTTStatsImpl rtt_;
  SendAlgorithmPtr cc_;
  LossDetection recovery_;

  TransportParameters peer_;
  bool havePeerParams_ = false;
  bool handshakeComplete_ = false, handshakeConfirmed_ = false;
  runtime::Error handshakeErr_;
  runtime::Error closeErr_;
  bool closing_ = false, closed_ = false, closeSent_ = false;
  Bytes closeFrame_;
  runtime::TimePoint lastReceived_{}, handshakeDeadline_{};
  runtime::TimePoint lastAckElicitingSent_{};
  Bytes statelessResetToken_;

  // Streams.
  std::map<uint64_t, std::unique_ptr<StreamState>> streams_;
  uint64_t nextBidi_ = 0, nextUni_ = 2;
  uint64_t peerMaxBidi_ = 0, peerMaxUni_ = 0;
  uint64_t maxIncomingBidi_, maxIncomingUni_;  // what we allow (count)
  uint64_t openedIncomingBidi_ = 0, openedIncomingUni_ = 0;
  bool sendMaxStreamsBidi_ = false, sendMaxStreamsUni_ = false;
  std::deque<uint64_t> acceptBidi_, acceptUni_;
  runtime::Result<StreamPtr> accept(const runtime::Context& ctx, std::deque<uint64_t>& q, bool bidi);
  StreamPtr openStreamLocked();
  // The handlers of the peer's unidirectional streams and of datagrams.
  std::function<void(const StreamPtr&)> uniHandler_;
  std::function<void(Bytes)> datagramHandler_;
  // Streams handed to the handler (expired once it let one go).
  std::map<uint64_t, std::weak_ptr<Stream>> handedUni_;
  // Handled streams with something new since the handler last ran.
  std::vector<uint64_t> uniNews_;
  void NoteUniNews(StreamState& st);
  // What the handlers have to do, taken under mu_ and run without it.
  struct HandlerWork {
    std::vector<StreamPtr> streams;
    std::deque<Bytes> datagrams;
    std::function<void(const StreamPtr&)> onStream;
    std::function<void(Bytes)> onDatagram;
  };
  void TakeHandlerWork(HandlerWork& w);
  static void RunHandlers(HandlerWork& w);
  // The bytes a Read takes from st, and the window updates that follow.
  size_t ReadLocked(StreamState& st, std::span<uint8_t> p);
  // Connection flow control.
  uint64_t peerMaxData_ = 0, sentData_ = 0;
  uint64_t maxData_, receivedData_ = 0, consumedData_ = 0;
  bool sendMaxData_ = false;
  // Datagrams.
  std::deque<Bytes> datagramsIn_, datagramsOut_;
  // Pending control frames.
  std::deque<Bytes> controlFrames_;
  bool pingPending_[3] = {false, false, false};
  int probesPending_ = 0;
  // The last SendPending stopped at the pacer with the window open.
  bool pacingHeld_ = false;
  // 0-RTT: offered with a ticket, and its keys until the handshake completes.
  bool zeroRtt_ = false;
  std::optional<PacketProtection> zeroRttWrite_;
  Space probeSpace_ = Space::Initial;
  Stats stats_;
  PacketNumber nextPn_[3] = {0, 0, 0};
};

}  // namespace zantor::platform::quic
