// An underlay carries many sessions over one TCP connection (the stream
// underlay) or one UDP socket: the common interface and the part both kinds
// share (the session table, attach and detach, delivery of received
// segments, the low-entropy wrapping of sealed payloads).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/conn.h"
#include "protocol/mieru/protocol/scheduler.h"
#include "protocol/mieru/protocol/segment.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "runtime/sync.h"

namespace zantor::protocol::mieru::protocol {

namespace net = platform::net;
class Session;
using SessionPtr = std::shared_ptr<Session>;

class Underlay {
 public:
  virtual ~Underlay() = default;
  virtual runtime::Result<SessionPtr> Accept() = 0;
  virtual runtime::Error AddSession(const SessionPtr& s, const net::Addr& remote) = 0;
  virtual runtime::Error Close() = 0;
  virtual const runtime::SignalPtr& Done() const = 0;
  virtual int64_t InBytes() const = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual int MTU() const = 0;
  virtual int64_t OutBytes() const = 0;
  virtual net::Addr RemoteAddr() const = 0;
  virtual runtime::Error RemoveSession(const SessionPtr& s) = 0;
  // The receive loop; returns when the underlay ends.
  virtual runtime::Error RunEventLoop(const runtime::Context& ctx) = 0;
  virtual ScheduleController& Scheduler() = 0;
  virtual int SessionCount() = 0;
  virtual TransportProtocol Transport() const = 0;
  virtual std::string String() const = 0;
  // Writes one segment of a session, whole (segments never interleave).
  virtual runtime::Error writeOneSegment(segment& s, const net::Addr* peer) = 0;
};
using UnderlayPtr = std::shared_ptr<Underlay>;

// The part every underlay shares.
class baseUnderlay : public Underlay {
 public:
  baseUnderlay(bool isClient, int mtu, std::shared_ptr<const appctl::TrafficPattern> pattern);

  runtime::Result<SessionPtr> Accept() override;
  runtime::Error RemoveSession(const SessionPtr& s) override;
  int SessionCount() override;
  const runtime::SignalPtr& Done() const override { return done_; }
  int64_t InBytes() const override { return inBytes_.load(); }
  int64_t OutBytes() const override { return outBytes_.load(); }
  int MTU() const override { return mtu_; }
  ScheduleController& Scheduler() override { return scheduler_; }

 protected:
  virtual UnderlayPtr selfPtr() = 0;
  // Server: the policy a session opened by this request starts with.
  virtual std::shared_ptr<const Policy> policyForNewSession(const segment& openRequest) {
    return openRequest.serverUserPolicy;
  }
  // The checks and table insertion shared by both kinds.
  runtime::Error addSessionBase(const SessionPtr& s, const net::Addr& remote);
  // Attaches and starts the session's tasks (after addSessionBase). When
  // they cannot start, the session is closed and dropped from the table.
  runtime::Error startSession(const SessionPtr& s, const net::Addr& remote, TransportProtocol t);
  // Closes every session and fires done; once.
  runtime::Error closeBase();
  // Removes closed sessions from the table and joins their tasks.
  void cleanSessions();
  SessionPtr findSession(uint32_t id);
  // Delivers a received segment from peer (none on a stream) as its type
  // asks; the error ends a stream's loop.
  runtime::Error deliver(const segmentPtr& seg, const net::Addr& peer, bool& answerUnknown);

  const bool isClient_;
  const int mtu_;
  runtime::SignalPtr done_ = runtime::NewSignal();
  std::mutex mapMu_;
  std::map<uint32_t, SessionPtr> sessionMap_;
  runtime::Chan<SessionPtr> readySessions_{64};
  std::shared_ptr<const appctl::TrafficPattern> trafficPattern_;
  std::mutex sendMutex_;
  std::mutex closeMutex_;
  std::atomic<int64_t> inBytes_{0};
  std::atomic<int64_t> outBytes_{0};
  ScheduleController scheduler_;
};

// The closed-pipe error of underlays and sessions ("io: read/write on
// closed pipe", a closed error).
const runtime::Error& errClosedPipe();
// How often an underlay removes its closed (and, on UDP, idle) sessions.
inline constexpr auto kSessionCleanInterval = std::chrono::seconds(5);

// The middle value of a, b and c.
uint32_t Mid(uint32_t a, uint32_t b, uint32_t c);

// The low-entropy form of a type 10 or 11 segment's sealed payload.
runtime::Error prepareLowEntropyDataAckForSend(dataAckStruct* d, size_t plaintextLen);
runtime::Result<Bytes> encodeLowEntropyEncryptedPayload(std::span<const uint8_t> sealed, const dataAckStruct* d);
runtime::Result<Bytes> decodeLowEntropyEncryptedPayload(std::span<const uint8_t> region, const dataAckStruct* d);

}  // namespace zantor::protocol::mieru::protocol
