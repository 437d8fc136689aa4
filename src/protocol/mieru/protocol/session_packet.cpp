// The session's delivery on the packet transport: acknowledgements, fast
// and timed retransmission, heartbeats, the send and receive windows and
// the reordering of received segments. One timer (the output task's wait)
// drives retransmissions, acknowledgements and heartbeats; there is no
// timer per segment.
#include <algorithm>
#include <cmath>
#include <thread>

#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/log/log.h"
#include "protocol/mieru/protocol/session.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Error;
using runtime::Errorf;

namespace {

int64_t nowMicro() {
  return common::UnixMicro(common::Now());
}

int64_t micros(std::chrono::nanoseconds d) {
  return d.count() / 1000;
}

uint32_t seqOf(const segment& s) {
  auto q = s.Seq();
  return q ? *q : 0;
}

bool isDataProtocol(protocolType t) {
  switch (t) {
    case protocolType::dataClientToServer:
    case protocolType::dataServerToClient:
    case protocolType::dataClientToServerLowEntropy:
    case protocolType::dataServerToClientLowEntropy: return true;
    default: return false;
  }
}

}  // namespace

void Session::waitFor(const std::function<bool()>& pred, runtime::TimePoint deadline) {
  std::unique_lock lk(outputMu_);
  runtime::detail::WaitUntil(outputCv_, lk, deadline, pred);
}

void Session::notifyOutput() {
  { std::lock_guard lk(outputMu_); }
  outputCv_.notify_one();
}

void Session::wakePacketOutput() {
  packetOutputWakeup_.store(true);
  notifyOutput();
}

void Session::requestPacketAck() {
  if (ackOnDataRecv_.load()) return;
  ackDeadline_.store(nowMicro() + kAckDelayMicros);
  ackOnDataRecv_.store(true);
  wakePacketOutput();
}

void Session::countPacketForAck() {
  // A sender that keeps a fixed number of segments in flight would stall
  // on the timed acknowledgement at every window's end: after a run of
  // segments the acknowledgement is due at once.
  if (recvSinceAck_.fetch_add(1) + 1 < kAckEverySegments) return;
  ackDeadline_.store(nowMicro());
  ackOnDataRecv_.store(true);
  wakePacketOutput();
}

bool Session::shouldDeferNextPacketData() {
  if (!isClient_ || transport_ != TransportProtocol::UDPTransport || State() != sessionState::ATTACHED) return false;
  bool data = false;
  sendQueue_.Ascend([&](segment& s) {
    data = isDataProtocol(s.Protocol());
    return false;
  });
  return data;
}

int64_t Session::sendWindowSize() {
  const int64_t room = int64_t{cubicSendAlgorithm_.CongestionWindowSize()} - static_cast<int64_t>(sendBuf_.Len());
  return std::max<int64_t>(0, std::min<int64_t>(remoteWindowSize_.load(), room));
}

int64_t Session::receiveWindowSize() {
  return std::max<int64_t>(
      0, static_cast<int64_t>(kTreeCap) - static_cast<int64_t>(recvBuf_.Len()) - static_cast<int64_t>(recvQueue_.Len()));
}

std::chrono::nanoseconds Session::txTimeoutFor(int txCount) {
  const auto factor = static_cast<int64_t>(std::pow(1.5, txCount));
  const auto rto = rttStat_.RTO();
  const std::chrono::nanoseconds cap = kMaxTxTimeout;
  // A large count would overflow the product: the cap holds anyway.
  if (factor <= 0 || rto.count() > cap.count() / factor) return cap;
  return std::min(rto * factor, cap);
}

std::chrono::nanoseconds Session::nextPacketOutputDelay() {
  std::optional<int64_t> d;
  if (sendBuf_.Len() > 0) d = nextRetransmissionTime_.load();
  if (!(isClient_ && State() == sessionState::ATTACHED)) {
    if (ackOnDataRecv_.load()) d = std::min(d.value_or(INT64_MAX), ackDeadline_.load());
    const int64_t beat = lastTXTime_.load() + micros(kHeartbeatInterval) + heartbeatJitterMicros_.load();
    d = std::min(d.value_or(INT64_MAX), beat);
  }
  if (!d) return kHeartbeatInterval;
  const int64_t left = *d - nowMicro();
  if (left <= 0) return std::chrono::milliseconds(1);
  return std::chrono::microseconds(left);
}

void Session::runOutputLoopPacket() {
  while (true) {
    if (closedChan_->Fired()) return;
    const runtime::TimePoint deadline = runtime::DeadlineAfter(nextPacketOutputDelay());
    waitFor(
        [&] {
          return packetOutputWakeup_.load() || closedChan_->Fired() || sendQueue_.NotEmptyEvent().TryTake();
        },
        deadline);
    if (closedChan_->Fired()) return;
    packetOutputWakeup_.store(false);
    runOutputOncePacket();
  }
}

void Session::runOutputOncePacket() {
  // Nothing more goes out once output failed: the loop waits for the close
  // the failure leads to.
  if (outputHasErr_.load()) {
    closedChan_->Wait();
    return;
  }
  int64_t sent = 0;

  // Retransmission scan.
  if (sendBuf_.Len() > 0 && nextRetransmissionTime_.load() <= nowMicro()) {
    Error failed;
    bool timeout = false, loss = false;
    std::optional<int64_t> next;
    {
      std::lock_guard ol(oLock_);
      const int64_t now = nowMicro();
      sendBuf_.Ascend([&](segment& seg) {
        if (seg.txCount >= kMaxTransmissions) {
          failed = Errorf("too many retransmission of {}", seg.String());
          log::Debugf("{} is unhealthy: {}", String(), failed.Text());
          if (!outputHasErr_.exchange(true)) outputErr_->Fire();
          return false;
        }
        const bool fast = seg.ackCount >= 3 && seg.txCount <= 1;
        if (fast || now - seg.txTime >= micros(seg.txTimeout)) {
          (fast ? loss : timeout) = true;
          seg.ackCount = 0;
          seg.txCount++;
          seg.txTime = now;
          seg.txTimeout = txTimeoutFor(seg.txCount);
          if (auto* d = toDataAckStruct(seg.meta.get())) d->unAckSeq = nextRecv_.load();
          if (Error e = output(seg)) {
            failed = Error::Wrap(e, "output() failed");
            failOutput(failed);
            return false;
          }
          sent++;
        }
        next = std::min(next.value_or(INT64_MAX), seg.txTime + micros(seg.txTimeout));
        return true;
      });
      if (next) nextRetransmissionTime_.store(*next);
    }
    if (failed) closeWithError(failed);
    if (timeout)
      cubicSendAlgorithm_.OnTimeout();
    else if (loss)
      cubicSendAlgorithm_.OnLoss();
    if (failed) return;
  }

  // New transmissions, while both windows allow.
  if (sendQueue_.Len() > 0 && sendWindowSize() > 0) {
    Error failed;
    {
      std::lock_guard ol(oLock_);
      while (true) {
        if (sendBuf_.Remaining() < 2 || shouldDeferNextPacketData()) break;
        auto seg = sendQueue_.DeleteMinIf([&](const segment&) { return sent < sendWindowSize(); });
        if (!seg) break;
        const int64_t now = nowMicro();
        seg->txCount++;
        seg->txTime = now;
        seg->txTimeout = txTimeoutFor(seg->txCount);
        if (auto* d = toDataAckStruct(seg->meta.get())) d->unAckSeq = nextRecv_.load();
        const int64_t due = seg->txTime + micros(seg->txTimeout);
        // The first scan after the buffer was empty comes within 10 ms,
        // whatever the RTO.
        if (sendBuf_.Len() == 0)
          nextRetransmissionTime_.store(std::min(seg->txTime + 10000, due));
        else if (due < nextRetransmissionTime_.load())
          nextRetransmissionTime_.store(due);
        if (!sendBuf_.Insert(seg)) {
          failed = Errorf("output() failed: insert {} to send buffer failed", seg->String());
          break;
        }
        if (Error e = output(*seg)) {
          failed = Error::Wrap(e, "output() failed");
          break;
        }
        sent++;
      }
    }
    if (failed) {
      failOutput(failed);
      closeWithError(failed);
      return;
    }
  }

  // Acknowledgement and heartbeat; an opening client sends neither.
  if (isClient_ && State() == sessionState::ATTACHED) return;
  const int64_t now = nowMicro();
  const bool owed = ackOnDataRecv_.load() && ackDeadline_.load() <= now;
  const bool idle = now - lastTXTime_.load() > micros(kHeartbeatInterval) + heartbeatJitterMicros_.load();
  if (!owed && !idle) return;
  ackOnDataRecv_.store(false);
  recvSinceAck_.store(0);
  Error failed;
  {
    std::lock_guard ol(oLock_);
    segment seg;
    auto m = std::make_unique<dataAckStruct>();
    m->base.protocol = isClient_ ? protocolType::ackClientToServer : protocolType::ackServerToClient;
    m->sessionID = id_;
    // Acknowledgements take no sequence number of their own.
    const uint32_t ns = nextSend_.load();
    m->seq = ns == 0 ? 0 : ns - 1;
    m->unAckSeq = nextRecv_.load();
    m->windowSize = static_cast<uint16_t>(std::min<int64_t>(receiveWindowSize(), 65535));
    seg.meta = std::move(m);
    seg.transport = transport_;
    if (Error e = output(seg)) failed = Error::Wrap(e, "output() failed");
  }
  if (failed) {
    failOutput(failed);
    closeWithError(failed);
  }
  heartbeatJitterMicros_.store(randomHeartbeatJitterMicros());
}

void Session::ackSendBufBelow(uint32_t unAckSeq) {
  const int64_t now = nowMicro();
  while (auto seg = sendBuf_.DeleteMinIf([&](const segment& s) { return seqOf(s) < unAckSeq; })) {
    rttStat_.UpdateRTT(std::chrono::microseconds(now - seg->txTime));
    cubicSendAlgorithm_.OnAck();
  }
}

Error Session::inputDataPacket(const segmentPtr& s) {
  if (auto* d = toDataAckStruct(s->meta.get())) {
    ackSendBufBelow(d->unAckSeq);
    remoteWindowSize_.store(d->windowSize);
  }
  if (sendQueue_.Len() > 0) wakePacketOutput();
  requestPacketAck();
  countPacketForAck();
  if (receiveWindowSize() <= 0) {
    log::Tracef("{} dropped {} because the receive window size is 0", String(), s->String());
    return {};
  }
  if (!recvBuf_.Insert(s)) {
    log::Tracef("{} dropped {} because insert to receive buffer failed", String(), s->String());
    return {};
  }
  // Wait for room in the receive queue, or give up when the session ends.
  while (true) {
    const uint64_t g = generation();
    if (closedChan_->Fired()) return {};
    if (recvQueue_.Remaining() > 0) break;
    waitChange(g, runtime::kNoDeadline);
  }
  segmentPtr closeSeg;
  if (Error e = moveRecvBufToRecvQueue(closeSeg)) return Error::Wrap(e, "inputData() failed");
  requestPacketAck();
  if (closeSeg) return inputClose(closeSeg);
  return {};
}

// A close request or response ends the stream where it stands in the
// sequence: acted on when it arrives out of order, it would cut off data
// sent before it whose datagrams were lost or overtaken (the reader would
// see a clean end of a truncated stream). It waits in recvBuf until the
// gap before it is filled.
Error Session::inputClosePacket(const segmentPtr& s) {
  requestPacketAck();
  const uint32_t q = seqOf(*s);
  const uint32_t next = nextRecv_.load();
  if (q < next) return {};  // a duplicate of one already handled
  if (q == next) {
    nextRecv_.fetch_add(1);
    return inputClose(s);
  }
  if (receiveWindowSize() <= 0 || !recvBuf_.Insert(s))
    log::Tracef("{} dropped {} because insert to receive buffer failed", String(), s->String());
  return {};
}

Error Session::moveRecvBufToRecvQueue(segmentPtr& closeSeg) {
  while (recvQueue_.Remaining() > 0) {
    const uint32_t next = nextRecv_.load();
    auto seg = recvBuf_.DeleteMinIf([&](const segment& s) { return seqOf(s) <= next; });
    if (!seg) break;
    if (seqOf(*seg) < next) continue;  // a duplicate
    const auto t = seg->Protocol();
    if (t == protocolType::closeSessionRequest || t == protocolType::closeSessionResponse) {
      nextRecv_.fetch_add(1);
      closeSeg = std::move(seg);
      break;
    }
    // The next expected number moves before the segment becomes readable:
    // an acknowledgement built after a Read that saw this data must not
    // still ask for it. (The segment stays ours either way: a failed
    // insert puts it back.)
    nextRecv_.fetch_add(1);
    if (!recvQueue_.Insert(seg)) {
      nextRecv_.fetch_sub(1);
      if (!recvBuf_.Insert(seg)) return Errorf("insert {} from receive queue back to receive buffer failed", seg->String());
      break;
    }
    if (auto* d = toDataAckStruct(seg->meta.get())) remoteWindowSize_.store(d->windowSize);
  }
  return {};
}

Error Session::inputAck(const segmentPtr& s) {
  if (transport_ == TransportProtocol::TCPTransport) return {};
  if (transport_ != TransportProtocol::UDPTransport) return Errorf("unsupported transport protocol {}", ToString(transport_));
  auto* d = toDataAckStruct(s->meta.get());
  if (d == nullptr) return {};
  const uint32_t u = d->unAckSeq;
  ackSendBufBelow(u);
  remoteWindowSize_.store(d->windowSize);
  // The oldest segment the peer still waits for: three of these make a
  // fast retransmission.
  sendBuf_.Ascend([&](segment& seg) {
    const uint32_t q = seqOf(seg);
    if (q > u) return false;
    if (q == u && seg.ackCount < UINT8_MAX) seg.ackCount++;
    return true;
  });
  if (sendQueue_.Len() > 0) wakePacketOutput();
  return {};
}

}  // namespace zantor::protocol::mieru::protocol
