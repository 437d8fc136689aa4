/*
 * Holds the wake-up signal, the segment accessors, the bounded queue ordered by sequence number,
 * the payload limit and the server's checks on incoming segments. Insert stores a segment and
 * raises not-empty; a consumer takes that token and removes from the low end, and each removal
 * raises the token for the state it leaves behind. The tree raises its tokens while holding its
 * own lock, so a listener set on them must not call back into that tree.
 */
#include "protocol/mieru/protocol/segment.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "protocol/mieru/common/panic.h"
#include "protocol/mieru/protocol/lowentropy.h"
#include "protocol/mieru/stderror/stderror.h"
#include "runtime/clock.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Error;
using runtime::Errorf;

std::string ToString(TransportProtocol t) {
  switch (t) {
    case TransportProtocol::TCPTransport: return "TCP";
    case TransportProtocol::UDPTransport: return "UDP";
    default: return "UNKNOWN_TRANSPORT_PROTOCOL";
  }
}

// The listener is copied under the lock and run after it, so it may use this token itself.
// SetListener returning therefore does not mean that the old listener has finished.
void Token::Raise() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    token_ = true;
    fn = listener_;
  }
  cv_.notify_all();
  if (fn) fn();
}

bool Token::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(token_, false);
}

bool Token::Take(runtime::TimePoint deadline) {
  std::unique_lock lk(mu_);
  // A raise wakes every waiter, but the token is cleared under the same lock, so one of them gets
  // it and the rest wait on. A timeout consumes nothing.
  if (!runtime::detail::WaitUntil(cv_, lk, deadline, [&] { return token_; })) return false;
  token_ = false;
  return true;
}

void Token::SetListener(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  listener_ = std::move(fn);
}

runtime::Result<uint32_t> segment::Seq() const {
  if (auto* s = dynamic_cast<const sessionStruct*>(meta.get())) return s->seq;
  if (auto* d = dynamic_cast<const dataAckStruct*>(meta.get())) return d->seq;
  return stderror::Unsupported;
}

uint32_t segment::SessionID() const {
  if (auto* s = dynamic_cast<const sessionStruct*>(meta.get())) return s->sessionID;
  if (auto* d = dynamic_cast<const dataAckStruct*>(meta.get())) return d->sessionID;
  return 0;
}

// Plain integer order without wraparound, the same as the tree's map: 0 sorts before 4294967295.
bool segment::Less(const segment& other) const {
  auto a = Seq();
  if (!a) common::Panic(fmt::format("{} Seq() failed: {}", String(), a.error().Text()));
  auto b = other.Seq();
  if (!b) common::Panic(fmt::format("{} Seq() failed: {}", other.String(), b.error().Text()));
  return *a < *b;
}

std::string segment::String() const {
  const std::string m = meta ? meta->String() : "<nil>";
  if (transport == TransportProtocol::UDPTransport && (txTime != 0 || txTimeout.count() != 0)) {
    auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(txTime));
    return fmt::format("segment{{metadata={}, realPayloadLen={}, ackCount={}, txCount={}, txTime={:%H:%M:%S}, "
                       "txTimeout={}ms}}",
                       m, payload.size(), ackCount.load(), txCount, std::chrono::floor<std::chrono::milliseconds>(t),
                       std::chrono::duration_cast<std::chrono::milliseconds>(txTimeout).count());
  }
  return fmt::format("segment{{metadata={}, realPayloadLen={}}}", m, payload.size());
}

namespace {

// Panics on bad input, testing for null first because the later calls dereference meta. Kind 8 is
// rejected here although validateServerSegmentDirection accepts it, so passing that check is not
// enough for queueing.
void checkInsertable(const segmentPtr& s) {
  if (!s || !s->meta) common::Panic("Inserting nil segment to the segment tree");
  auto seq = s->Seq();
  if (!seq) common::Panic(fmt::format("Failed to get sequence number from {}: {}", s->String(), seq.error().Text()));
  switch (static_cast<uint8_t>(s->Protocol())) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 10: case 11: return;
    default:
      common::Panic(fmt::format("Inserting segment with unsupported type {} to the segment tree",
                                ToString(s->Protocol())));
  }
}

}  // namespace

void segmentTree::notifyLocked() {
  if (tr_.empty())
    chanEmptyEvent_.Raise();
  else
    chanNotEmptyEvent_.Raise();
}

bool segmentTree::Insert(segmentPtr s) {
  checkInsertable(s);
  // Dereferencing is fine because checkInsertable has already panicked if there is no sequence
  // number.
  const uint32_t seq = *s->Seq();
  std::lock_guard lk(mu_);
  if (tr_.size() >= cap_) {
    chanNotEmptyEvent_.Raise();
    return false;
  }
  // try_emplace gets a copy of the pointer, so s can still be moved into an occupied slot.
  auto [it, inserted] = tr_.try_emplace(seq, s);
  if (!inserted) {
    it->second = std::move(s);  // replaced: no signal
    return true;
  }
  chanNotEmptyEvent_.Raise();
  return true;
}

segmentPtr segmentTree::DeleteMin() {
  std::lock_guard lk(mu_);
  if (tr_.empty()) return nullptr;
  auto s = std::move(tr_.begin()->second);
  tr_.erase(tr_.begin());
  notifyLocked();
  return s;
}

segmentPtr segmentTree::DeleteMinIf(const std::function<bool(const segment&)>& pred) {
  std::lock_guard lk(mu_);
  if (tr_.empty()) return nullptr;
  segmentPtr out;
  if (pred(*tr_.begin()->second)) {
    out = std::move(tr_.begin()->second);
    tr_.erase(tr_.begin());
  }
  // Raised even when pred refuses and nothing was removed. A null result thus means either an
  // empty tree or a refusal.
  notifyLocked();
  return out;
}

void segmentTree::DeleteAll() {
  std::lock_guard lk(mu_);
  tr_.clear();
  chanEmptyEvent_.Raise();
}

// The callback may edit a segment but not its sequence number: the map key was fixed at insertion
// and would no longer agree.
void segmentTree::Ascend(const std::function<bool(segment&)>& it) {
  std::lock_guard lk(mu_);
  for (auto& [seq, s] : tr_) {
    if (!it(*s)) break;
  }
}

runtime::Result<uint32_t> segmentTree::MinSeq() {
  std::lock_guard lk(mu_);
  if (tr_.empty()) return stderror::Empty;
  return tr_.begin()->first;
}

size_t segmentTree::Len() {
  std::lock_guard lk(mu_);
  return tr_.size();
}

size_t segmentTree::Remaining() {
  std::lock_guard lk(mu_);
  // Cannot wrap below zero, since Insert refuses once the size reaches cap_.
  return cap_ - tr_.size();
}

runtime::Result<int> maxFragmentSize(int mtu, TransportProtocol transport, int lowEntropyMode) {
  const int base = std::max(0, mtu - kUDPOverhead);
  if (lowEntropyMode == 0) return transport == TransportProtocol::TCPTransport ? 32768 : base;
  auto p = buildLowEntropyParams(lowEntropyMode);
  if (!p) return p.error();
  if (transport == TransportProtocol::TCPTransport) return std::min(p->k * kMaxLowEntropyWords, 32768);
  if (transport == TransportProtocol::UDPTransport) {
    // Payload travels in 8-byte chunks that each carry k bytes. With 100 bytes left after the
    // overhead c is 12 and the limit 12 * k; with 7 left c is 0 and the MTU is refused.
    const int c = (mtu - kUDPOverhead) / 8;
    if (c > 0) return p->k * c;
    return Errorf("MTU {} has no capacity for a low entropy payload chunk", mtu);
  }
  return base;
}

Error validateNewServerSessionSegment(const segment* s) {
  if (s == nullptr || !s->meta) return Error::New("new server session segment is nil");
  // The cast and the protocol test must both pass before sessionID is read. ID 0 is refused
  // because SessionID() returns it for records without a session.
  auto* ss = dynamic_cast<const sessionStruct*>(s->meta.get());
  if (ss == nullptr || ss->base.protocol != protocolType::openSessionRequest)
    return Errorf("protocol {} can't create a server session", ToString(s->Protocol()));
  if (ss->sessionID == 0) return Errorf("reserved session ID {} is used", ss->sessionID);
  return {};
}

Error validateServerSegmentDirection(const segment* s) {
  if (s == nullptr || !s->meta) return Error::New("server segment is nil");
  switch (static_cast<uint8_t>(s->Protocol())) {
    case 2: case 4: case 5: case 6: case 8: case 10: return {};
    default: return Errorf("protocol {} has the wrong direction for a server", ToString(s->Protocol()));
  }
}

}  // namespace zantor::protocol::mieru::protocol
