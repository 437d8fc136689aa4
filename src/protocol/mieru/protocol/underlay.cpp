/*
 * Holds what both kinds of underlay share: the table of sessions by ID, and the path by which
 * received segments reach them. A session enters the table through addSessionBase and is then
 * started by startSession. A received segment goes through deliver, which looks up its session or,
 * on a server, creates one and queues it for Accept. mapMu_ guards the table and is let go before
 * a session is closed or its tasks are joined. The functions at the end turn sealed payloads into
 * their low-entropy form and back.
 */
#include "protocol/mieru/protocol/underlay.h"

#include <fmt/format.h>

#include "protocol/mieru/log/log.h"
#include "protocol/mieru/metrics/metrics.h"
#include "protocol/mieru/protocol/lowentropy.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/protocol/values.h"
#include "protocol/mieru/stderror/stderror.h"
#include "runtime/errorf.h"
#include "runtime/io.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Error;
using runtime::Errorf;

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& errClosedPipe() {
  static const Error* e = new Error(Error::WithCause("io: read/write on closed pipe", runtime::ErrClosed));
  return *e;
}

// Orders a and b, then clamps c between them. Mid(9, 3, 5) swaps to 3 and 9 and returns 5; Mid(9,
// 3, 1) raises 1 to 3.
uint32_t Mid(uint32_t a, uint32_t b, uint32_t c) {
  if (a > b) std::swap(a, b);
  if (c < a) c = a;
  if (c > b) c = b;
  return c;
}

baseUnderlay::baseUnderlay(bool isClient, int mtu, std::shared_ptr<const appctl::TrafficPattern> pattern)
    : isClient_(isClient), mtu_(mtu), trafficPattern_(std::move(pattern)) {}

// Waits in steps of 50 ms, so that done_ is looked at even when no session arrives. A session
// received in a step is returned before done_ is checked.
runtime::Result<SessionPtr> baseUnderlay::Accept() {
  while (true) {
    SessionPtr s;
    auto st = readySessions_.Recv(s, runtime::DeadlineAfter(std::chrono::milliseconds(50)));
    if (st == runtime::ChanStatus::Ok) return s;
    if (done_->Fired() || st == runtime::ChanStatus::Closed) return errClosedPipe();
  }
}

// Session ID 0 is reserved, and a session's side must match the underlay's. A state past
// INITIALIZED means the session already belongs to an underlay. The address is not used here.
Error baseUnderlay::addSessionBase(const SessionPtr& s, const net::Addr&) {
  if (!s) return stderror::NullPointer;
  if (s->ID() == 0) return Error::New("session ID can't be 0");
  if (s->State() > sessionState::INITIALIZED) return Errorf("session {} is already attached to a underlay", s->ID());
  if (isClient_ && !s->IsClient()) return Error::New("can't add a server session to a client underlay");
  if (!isClient_ && s->IsClient()) return Error::New("can't add a client session to a server underlay");
  {
    std::lock_guard lk(mapMu_);
    // Test and insertion are one step under the lock, so of two callers with the same ID just one
    // succeeds, and the entry already there stays as it was.
    if (!sessionMap_.try_emplace(s->ID(), s).second) return stderror::AlreadyExist;
  }
  const auto& m = metrics::Connections();
  (s->IsClient() ? m.ActiveOpens : m.PassiveOpens)->Add(1);
  const int64_t cur = m.CurrEstablished->Add(1);
  if (m.MaxConn->Load() < cur) m.MaxConn->Store(cur);
  return {};
}

// Runs attach without holding mapMu_. On failure it takes back the insertion made by
// addSessionBase, which frees the ID again.
Error baseUnderlay::startSession(const SessionPtr& s, const net::Addr& remote, TransportProtocol t) {
  log::Debugf("Adding session {} to {}", s->ID(), String());
  Error err = s->attach(selfPtr(), remote, t);
  if (err) {
    std::lock_guard lk(mapMu_);
    sessionMap_.erase(s->ID());
  }
  return err;
}

// Erases the entry first, so deliver no longer finds the session, then closes it and waits. The
// lock must be gone by then: a task that sends may need findSession, and waiting for it under
// mapMu_ would block both.
Error baseUnderlay::RemoveSession(const SessionPtr& s) {
  if (!s) return stderror::NullPointer;
  if (s->State() == sessionState::INITIALIZED) return Errorf("session {} is not attached to this underlay", s->ID());
  {
    std::lock_guard lk(mapMu_);
    sessionMap_.erase(s->ID());
  }
  s->closeWithError({});
  s->waitTasks();
  return {};
}

int baseUnderlay::SessionCount() {
  std::lock_guard lk(mapMu_);
  return static_cast<int>(sessionMap_.size());
}

// Returns a counted pointer, so the session stays alive for the caller even if it is removed from
// the table meanwhile.
SessionPtr baseUnderlay::findSession(uint32_t id) {
  std::lock_guard lk(mapMu_);
  auto it = sessionMap_.find(id);
  return it == sessionMap_.end() ? nullptr : it->second;
}

// done_ fires only near the end, so overlapping calls would both get past the first check and
// lower CurrEstablished twice. The caller must serialise them, as PacketUnderlay::Close does with
// closeMutex_.
Error baseUnderlay::closeBase() {
  if (done_->Fired()) return {};
  std::map<uint32_t, SessionPtr> all;
  {
    std::lock_guard lk(mapMu_);
    all = sessionMap_;
  }
  for (auto& [id, s] : all) {
    s->closeWithError({});
    s->waitTasks();
  }
  {
    // Sessions hold their underlay: drop them so neither outlives the other.
    std::lock_guard lk(mapMu_);
    sessionMap_.clear();
  }
  done_->Fire();
  readySessions_.Close();
  underlayMetrics().CurrEstablished->Add(-1);
  return {};
}

// Collects the closed sessions under the lock and joins them after it is released, for the same
// reason as in RemoveSession.
void baseUnderlay::cleanSessions() {
  std::vector<SessionPtr> closed;
  {
    std::lock_guard lk(mapMu_);
    for (auto it = sessionMap_.begin(); it != sessionMap_.end();) {
      if (it->second->ClosedSignal()->Fired()) {
        closed.push_back(it->second);
        it = sessionMap_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : closed) {
    log::Debugf("Found closed {}", s->String());
    s->closeWithError({});
    s->waitTasks();
  }
}

// An error means the segment was refused. Segments for closed sessions, and repeated open
// requests, are dropped with an empty error, so they don't count as failures.
Error baseUnderlay::deliver(const segmentPtr& seg, const net::Addr& peer, bool& answerUnknown) {
  answerUnknown = false;
  const auto t = seg->Protocol();
  const uint32_t id = seg->SessionID();
  switch (t) {
    case protocolType::openSessionRequest: {
      if (isClient_) return stderror::InvalidOperation;
      if (id == 0) return Errorf("reserved session ID {} is used", id);
      if (findSession(id)) {
        log::Debugf("{} received openSessionRequest, but session ID {} is already used", String(), id);
        return {};
      }
      // The order matters: the policy is set before AddSession starts the session's tasks, and the
      // opening segment is delivered before Accept can hand the session out.
      auto s = Session::NewSession(id, false, mtu_, trafficPattern_);
      s->setServerUserPolicies(policyForNewSession(*seg));
      if (Error e = AddSession(s, peer)) return e;
      if (!s->deliver(seg, done_)) return Errorf("failed to deliver open session request for session {}", id);
      if (readySessions_.Send(s) != runtime::ChanStatus::Ok)
        return errClosedPipe();
      return {};
    }
    case protocolType::openSessionResponse: {
      if (!isClient_) return stderror::InvalidOperation;
      auto s = findSession(id);
      if (!s) return Errorf("session ID {} is not found", id);
      // A closed session stays in the table until the next clean pass, so a refused delivery is
      // expected here and only traced.
      if (!s->deliver(seg, done_))
        log::Tracef("{} ignored openSessionResponse segment for closed session {}", String(), id);
      return {};
    }
    case protocolType::closeSessionRequest:
    case protocolType::closeSessionResponse: {
      auto s = findSession(id);
      if (!s) {
        log::Tracef("{} received close session request or response, but session ID {} is not found", String(), id);
        return {};
      }
      if (!s->deliver(seg, done_))
        log::Tracef("{} ignored closeSessionRequest or closeSessionResponse segment for closed session {}", String(), id);
      return {};
    }
    default: {
      auto s = findSession(id);
      if (s) {
        s->deliver(seg, done_);
        return {};
      }
      // Not an error: the caller learns through answerUnknown that it may tell the peer the
      // session is gone.
      log::Debugf("Session {} is not registered to {}", id, String());
      answerUnknown = true;
      return {};
    }
  }
}

// Must run before the metadata is marshalled, because it fills in the mask. extractedPayloadLen is
// the plaintext length, payloadLen the longer or equal encoded one that the mode gives for it.
Error prepareLowEntropyDataAckForSend(dataAckStruct* d, size_t plaintextLen) {
  if (d == nullptr) return stderror::NullPointer;
  const auto p = static_cast<uint8_t>(d->base.protocol);
  if (!isLowEntropyProtocol(p)) return Errorf("protocol {} is not low entropy data", p);
  if (plaintextLen != d->extractedPayloadLen)
    return Errorf("plaintext payload length is {}, want {}", plaintextLen, d->extractedPayloadLen);
  auto n = lowEntropyEncodedPayloadLen(static_cast<int>(plaintextLen), d->lowEntropyMode);
  if (!n) return n.error();
  if (d->payloadLen != *n) return Errorf("low entropy payload length is {}, want {}", d->payloadLen, *n);
  const int r = d->lowEntropyMaskRotation;
  // Only one 4-bit half of the rotation may be set: 5 and 48 pass, while 17 fails because it is
  // above 15 and 17 % 16 is 1.
  if (!((r >= 0 && r <= 15) || (r >= 16 && r <= 240 && r % 16 == 0)))
    return Errorf("invalid low entropy mask rotation {}", r);
  auto mask = newLowEntropyHalfMask(d->lowEntropyMode);
  if (!mask) return mask.error();
  d->lowEntropyMask = *mask;
  return validateLowEntropyDataAckMetadata(*d);
}

// Encodes the ciphertext only; the tag at the end is copied as it is. The result is payloadLen
// bytes plus the tag.
runtime::Result<Bytes> encodeLowEntropyEncryptedPayload(std::span<const uint8_t> sealed, const dataAckStruct* d) {
  if (d == nullptr) return stderror::NullPointer;
  const size_t want = size_t{d->extractedPayloadLen} + cipher::kDefaultOverhead;
  if (sealed.size() != want) return Errorf("encrypted payload length is {}, want {}", sealed.size(), want);
  auto enc = encodeLowEntropyPayloadWithPaddingBit(sealed.first(d->extractedPayloadLen), d->lowEntropyMode,
                                                   d->lowEntropyMask, d->lowEntropyMaskRotation, lowEntropyPaddingBit());
  if (!enc) return enc.error();
  // The receiver cuts the datagram by the payloadLen in the metadata, so a different encoded size
  // would shift everything after it.
  if (enc->size() != d->payloadLen) return Errorf("encoded payload length is {}, want {}", enc->size(), d->payloadLen);
  enc->insert(enc->end(), sealed.end() - cipher::kDefaultOverhead, sealed.end());
  return enc;
}

// Undoes the encoding and puts the tag back behind the ciphertext, ready for decryption. Metadata
// is validated first because its lengths, mask and rotation steer the decoder.
runtime::Result<Bytes> decodeLowEntropyEncryptedPayload(std::span<const uint8_t> region, const dataAckStruct* d) {
  if (d == nullptr) return stderror::NullPointer;
  if (Error e = validateLowEntropyDataAckMetadata(*d)) return e;
  const size_t want = size_t{d->payloadLen} + cipher::kDefaultOverhead;
  if (region.size() != want) return Errorf("low entropy encrypted payload length is {}, want {}", region.size(), want);
  if (d->extractedPayloadLen == 0) return Bytes(region.begin(), region.end());
  auto dec = decodeLowEntropyPayload(region.first(d->payloadLen), d->extractedPayloadLen, d->lowEntropyMode,
                                     d->lowEntropyMask, d->lowEntropyMaskRotation);
  if (!dec) return dec.error();
  dec->insert(dec->end(), region.end() - cipher::kDefaultOverhead, region.end());
  return dec;
}

}  // namespace zantor::protocol::mieru::protocol
