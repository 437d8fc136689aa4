// A session: one reliable, ordered byte stream inside an underlay that many
// sessions share. It cuts writes into data segments, runs the open and
// close exchanges and reassembles received segments into reads. Each
// attached session runs an input task (segments from the underlay) and an
// output task (segments to the underlay).
//
// On the packet transport the session also makes its stream reliable:
// it keeps transmitted segments until acknowledged, retransmits them on a
// timer or after three duplicate acknowledgements, acknowledges what it
// receives (within 1 ms), sends heartbeats when idle, reorders received
// segments and limits what is in flight by the peer's receive window and
// by CUBIC (session_packet.cpp).
//
// Waiting: every change a blocked call may wait for (a queue changing, the
// session closing, a task failing, a deadline moving) bumps one counter
// under the session's wait lock and wakes its condition, so the queue-room
// and drain waits are condition waits rather than polls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/conn.h"
#include "protocol/mieru/appctl/appctl.h"
#include "protocol/mieru/congestion/cubic.h"
#include "protocol/mieru/congestion/rtt.h"
#include "protocol/mieru/protocol/segment.h"
#include "protocol/mieru/protocol/registry.h"
#include "protocol/mieru/protocol/underlay.h"
#include "runtime/signal.h"
#include "runtime/sync.h"

namespace zantor::protocol::mieru::protocol {

enum class sessionState : int32_t { INITIALIZED = 0, ATTACHED = 1, ESTABLISHED = 2, CLOSED = 3 };
std::string ToString(sessionState s);
// The heartbeat jitter: a whole number of milliseconds from -1000 to +1000.
int64_t randomHeartbeatJitterMicros();

inline constexpr size_t kSendQueueCap = 1024;
inline constexpr size_t kTreeCap = 4096;
inline constexpr size_t kRecvChanCap = 256;
inline constexpr size_t kMaxChunk = 32768;
// A client read with no deadline of the caller's own gives up this long
// after the last completed write.
inline constexpr auto kClientReadWatchdog = std::chrono::seconds(10);
// Packet transport.
inline constexpr uint32_t kMinWindowSize = 16;
inline constexpr uint32_t kMaxWindowSize = 4096;
inline constexpr int kMaxTransmissions = 20;
inline constexpr auto kMaxTxTimeout = std::chrono::seconds(10);
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(5);
inline constexpr int64_t kAckDelayMicros = 1000;
// Received data segments after which an acknowledgement leaves at once
// rather than at the end of the delay.
inline constexpr uint32_t kAckEverySegments = 16;

// The session's output lock: it guards sequence numbers with the send
// queue, and every write to the underlay. A close takes it only within its
// deadline, and gives up at once when told to hurry. Its waits are
// condition waits: ThreadSanitizer follows those, not a timed mutex's.
class outputLock {
 public:
  void lock();
  void unlock();
  // Takes the lock unless it stays held until the deadline or until giveUp
  // is set (wake() makes a waiter look at it again). A free lock is taken
  // even past the deadline.
  bool lockUntil(runtime::TimePoint deadline, const std::atomic<bool>& giveUp);
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiters_ = 0;
};

// How long a close waits for its close request to leave in order (and for
// the output lock), at most: less when the caller's deadline is earlier.
inline constexpr auto kCloseWait = std::chrono::seconds(1);

class Session final : public net::Conn, public net::NativeReadDeadlines, public std::enable_shared_from_this<Session> {
 public:
  static SessionPtr NewSession(uint32_t id, bool isClient, int mtu,
                               std::shared_ptr<const appctl::TrafficPattern> pattern);
  ~Session() override;

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  // Wakes every blocked Read and Write at once, then sends the close
  // request, waiting for it no longer than kCloseWait and the caller's
  // write deadline (the close request is the session's last write).
  runtime::Error Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  runtime::Error SetReadDeadline(runtime::TimePoint t) override;
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override;
  net::ConnPtr ReadDeadlinesFrom() const override { return nullptr; }
  std::string String() const;

  uint32_t ID() const { return id_; }
  bool IsClient() const { return isClient_; }
  sessionState State() const { return static_cast<sessionState>(state_.load()); }
  const runtime::SignalPtr& ClosedSignal() const { return closedChan_; }

  // ---- for underlays
  // Records the underlay, moves to ATTACHED and starts both tasks. When a
  // task cannot start, the session is closed (sending nothing: it never
  // opened) and the error comes back.
  runtime::Error attach(const UnderlayPtr& u, const net::Addr& remote, TransportProtocol t);
  // Hands a received segment to the input task; false when the session or
  // the underlay (done) ended first.
  bool deliver(segmentPtr s, const runtime::SignalPtr& done);
  // The first call closes: it sends the close request (queued behind what
  // is queued, or at once with an error) and waits for it until deadline
  // or kCloseWait, whichever comes first. A later call (the underlay
  // closing) returns at once and cuts the first one's waits short.
  void closeWithError(const runtime::Error& err, runtime::TimePoint deadline = runtime::kNoDeadline);
  // Server: the user's policy when known, and the policies to pick from by
  // the user name of the first received cipher otherwise.
  void setServerUserPolicies(std::shared_ptr<const Policy> policy,
                             std::optional<std::map<std::string, Policy>> pending = std::nullopt);
  // Server: whether the session's user may go on (false when a quota is
  // used up, and when the check cannot be made: the error says why).
  std::pair<bool, runtime::Error> checkQuota(const std::string& user);
  // Waits for both tasks (never from them).
  void waitTasks();
  // The cipher of the latest received segment that carried one, and the
  // server session's user policy.
  cipher::BlockCipherPtr Block() {
    std::lock_guard lk(blockMu_);
    return block_;
  }
  std::shared_ptr<const Policy> UserPolicy() {
    std::lock_guard lk(blockMu_);
    return userPolicy_;
  }
  // Unix microseconds of the last segment received.
  int64_t LastRXTime() const { return lastRXTime_.load(); }

  // ---- packet transport, driven by the output task. A test may attach
  // with attachWithoutOutputTask and drive one pass at a time.
  runtime::Error attachWithoutOutputTask(const UnderlayPtr& u, const net::Addr& remote, TransportProtocol t);
  void runOutputOncePacket();
  std::chrono::nanoseconds nextPacketOutputDelay();
  int64_t sendWindowSize();
  int64_t receiveWindowSize();
  congestion::CubicSendAlgorithm& CongestionControl() { return cubicSendAlgorithm_; }
  congestion::RTTStats& RTTStat() { return rttStat_; }

 private:
  Session(uint32_t id, bool isClient, int mtu, std::shared_ptr<const appctl::TrafficPattern> pattern);

  void notify();
  // Waits until the wait counter moves past seen or the deadline passes.
  void waitChange(uint64_t seen, runtime::TimePoint deadline);
  uint64_t generation();

  runtime::Result<size_t> writeChunk(std::span<const uint8_t> chunk, runtime::TimePoint writeDeadline);
  runtime::Error lockOutput(std::unique_lock<outputLock>& ol, runtime::TimePoint deadline);
  struct LowEntropyConfig {
    int mode = 0;
    int rotation = 0;
    bool on = false;
  };
  LowEntropyConfig lowEntropySendConfig() const;
  runtime::Error input(const segmentPtr& s);
  runtime::Error inputData(const segmentPtr& s);
  runtime::Error inputClose(const segmentPtr& s);
  runtime::Error adoptServerUserPolicy(const segment& s, const std::string& user);
  runtime::Error output(segment& s);
  // Writes every queued segment, in order, until one fails; under the
  // output lock. The packet transport's output task sends its queue as the
  // windows allow: this is for what must leave at once, behind it.
  runtime::Error outputQueued();
  void runInputLoop();
  void runOutputLoop();
  void runOutputOnceStream();
  void runOutputLoopPacket();
  runtime::Error startTasks(bool output);
  // Packet transport.
  runtime::Error inputDataPacket(const segmentPtr& s);
  runtime::Error inputAck(const segmentPtr& s);
  // Moves what is now in order from recvBuf to recvQueue; a close request
  // or response reached in order is handed back in closeSeg.
  runtime::Error moveRecvBufToRecvQueue(segmentPtr& closeSeg);
  runtime::Error inputClosePacket(const segmentPtr& s);
  // Removes every segment below unAckSeq from sendBuf, with one round-trip
  // sample and one acknowledgement to the congestion window each.
  void ackSendBufBelow(uint32_t unAckSeq);
  void requestPacketAck();
  // Counts a received data segment toward the next immediate acknowledgement.
  void countPacketForAck();
  void wakePacketOutput();
  // Wakes the packet output task alone (the other waiters wait on the
  // session's wait lock and do not care).
  void notifyOutput();
  bool shouldDeferNextPacketData();
  std::chrono::nanoseconds txTimeoutFor(int txCount);
  // Waits until pred holds or the deadline passes.
  void waitFor(const std::function<bool()>& pred, runtime::TimePoint deadline);
  void forwardStateTo(sessionState to);
  void failOutput(const runtime::Error& err);
  // The error a blocked call reports, or empty to keep waiting.
  runtime::Error writeWaitError(runtime::TimePoint deadline, const runtime::Error& closedErr);

  UnderlayPtr conn_;
  cipher::BlockCipherPtr block_;
  std::mutex blockMu_;
  const uint32_t id_;
  const bool isClient_;
  const int mtu_;
  TransportProtocol transport_{};
  net::Addr remoteAddr_;
  std::atomic<int32_t> state_{0};
  uint8_t status_ = 0;
  std::shared_ptr<const appctl::TrafficPattern> trafficPattern_;
  runtime::SignalPtr ready_ = runtime::NewSignal();
  std::atomic<bool> closeRequested_{false};
  // No more of the application's data takes a sequence number: a close has
  // begun, or the peer's close request has been answered (the peer keeps
  // nothing that follows). Set before a close takes the output lock, and
  // under it once the answer is out, so that a write holding the lock either
  // sees it or queues ahead of the close.
  std::atomic<bool> writesEnded_{false};
  // The close has dropped segments not yet sent (or not yet acknowledged):
  // they never leave, so no segment may follow them (the peer takes the
  // numbers in turn).
  std::atomic<bool> queueDropped_{false};
  std::atomic<bool> localClose_{false};
  // Set by a second close: the first stops waiting for its close request.
  std::atomic<bool> closeHurry_{false};
  // The close request has been handed to the underlay.
  std::atomic<bool> closeRequestSent_{false};
  runtime::SignalPtr closedChan_ = runtime::NewSignal();
  std::atomic<runtime::TimePoint::rep> readDeadline_;
  std::atomic<runtime::TimePoint::rep> writeDeadline_;
  std::atomic<runtime::TimePoint::rep> watchdog_;
  std::atomic<bool> inputHasErr_{false};
  runtime::SignalPtr inputErr_ = runtime::NewSignal();
  std::atomic<bool> outputHasErr_{false};
  runtime::SignalPtr outputErr_ = runtime::NewSignal();
  segmentTree sendQueue_{kSendQueueCap};
  segmentTree sendBuf_{kTreeCap};
  segmentTree recvBuf_{kTreeCap};
  segmentTree recvQueue_{kTreeCap};
  runtime::Chan<segmentPtr> recvChan_{kRecvChanCap};
  std::atomic<uint32_t> nextSend_{0};
  std::atomic<uint32_t> nextRecv_{0};
  std::atomic<uint32_t> lastSend_{0};
  Bytes unreadBuf_;
  size_t unreadOff_ = 0;
  runtime::WaitGroup wg_;
  std::mutex rLock_;
  std::mutex wLock_;
  // A close gives up on its close request rather than wait past its
  // deadline behind an output write stuck on a peer that stopped reading.
  outputLock oLock_;
  std::atomic<bool> openSessionRequestSent_{false};
  std::string userName_;
  // Server only; guarded by blockMu_ (the counters are read lock-free).
  std::shared_ptr<const Policy> userPolicy_;
  std::optional<std::map<std::string, Policy>> pendingServerUserPolicies_;
  std::atomic<bool> clientUseLowEntropy_{false};
  std::atomic<std::shared_ptr<metrics::Counter>> uploadBytes_;
  std::atomic<std::shared_ptr<metrics::Counter>> downloadBytes_;

  // Packet transport (times in Unix microseconds).
  congestion::RTTStats rttStat_;
  congestion::CubicSendAlgorithm cubicSendAlgorithm_{kMinWindowSize, kMaxWindowSize};
  std::atomic<int64_t> lastRXTime_{0};
  std::atomic<int64_t> lastTXTime_{0};
  std::atomic<int64_t> heartbeatJitterMicros_{0};
  std::atomic<int64_t> nextRetransmissionTime_{0};
  std::atomic<bool> ackOnDataRecv_{false};
  std::atomic<int64_t> ackDeadline_{0};
  std::atomic<uint32_t> remoteWindowSize_{kMinWindowSize};
  std::atomic<bool> packetOutputWakeup_{false};
  std::atomic<uint32_t> recvSinceAck_{0};
  // The packet output task's own wait: every segment moved between the
  // session's queues wakes the session's waiters, and the output task
  // sleeping on that condition would be woken several times per segment
  // for nothing.
  std::mutex outputMu_;
  std::condition_variable outputCv_;

  std::mutex waitMu_;
  std::condition_variable waitCv_;
  uint64_t gen_ = 0;
};

}  // namespace zantor::protocol::mieru::protocol
