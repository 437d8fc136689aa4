#include "transport/openvpn/control.h"

#include <algorithm>

#include "runtime/errorf.h"

namespace zantor::transport::openvpn {

namespace {

bool isServerReset(uint8_t op) { return op == P_CONTROL_HARD_RESET_SERVER_V1 || op == P_CONTROL_HARD_RESET_SERVER_V2; }

uint64_t sessionKey(const SessionID& s) {
  uint64_t k = 0;
  for (uint8_t b : s) k = k << 8 | b;
  return k;
}

SessionID sessionOfKey(uint64_t k) {
  SessionID s;
  for (size_t i = s.size(); i-- > 0; k >>= 8) s[i] = uint8_t(k);
  return s;
}

}  // namespace

ControlChannel::ControlChannel(PacketIOPtr io, std::optional<TLSCrypt> crypt, WallClock clock, SessionID local,
                               bool datagram)
    : io_(std::move(io)), crypt_(std::move(crypt)), clock_(std::move(clock)), local_(local), datagram_(datagram) {}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard lk(mu_);
  return main_ ? main_->id : SessionID{};
}

size_t ControlChannel::CandidatesForTesting() const {
  std::lock_guard lk(mu_);
  return candidates_.size();
}

std::vector<SessionID> ControlChannel::RememberedForTesting() const {
  std::lock_guard lk(mu_);
  std::vector<SessionID> out;
  for (uint64_t k : candidates_) out.push_back(sessionOfKey(k));
  return out;
}

bool ControlChannel::BoundForTesting() const {
  std::lock_guard lk(mu_);
  return bound_;
}

size_t ControlChannel::PendingForTesting() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::pair<size_t, size_t> ControlChannel::HeldForTesting() const {
  std::lock_guard lk(mu_);
  if (!main_) return {0, 0};
  return {main_->recvPending.size(), main_->ackPending.size()};
}

Error ControlChannel::SetDeadline(runtime::TimePoint t) {
  SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Error ControlChannel::SetReadDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  return {};
}

Error ControlChannel::SetWriteDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
  return {};
}

runtime::TimePoint ControlChannel::ReadDeadline() const {
  std::lock_guard lk(mu_);
  return readDeadline_;
}

runtime::TimePoint ControlChannel::WriteDeadline() const {
  std::lock_guard lk(mu_);
  return writeDeadline_;
}

std::vector<uint32_t> ControlChannel::takeAcks(Inbound& in) {
  std::vector<uint32_t> acks;
  while (!in.ackPending.empty() && acks.size() < kMaxAcksPerPacket) {
    acks.push_back(in.ackPending.front());
    in.ackPending.pop_front();
  }
  return acks;
}

ControlPacket ControlChannel::ackPacket(const SessionID& to, std::vector<uint32_t> ids) const {
  ControlPacket p;
  p.Opcode = P_ACK_V1;
  p.KeyID = keyID_;
  p.LocalSession = local_;
  p.AckIDs = std::move(ids);
  p.AckRemoteSession = to;
  return p;
}

bool ControlChannel::acksRideLocked() const {
  // A server may refuse a message whose acknowledgements name another
  // session than its own: while others are listened to they go apart
  // (SendAck).
  return main_ && (bound_ || (candidates_.empty() && !saturated_));
}

std::vector<uint32_t> ControlChannel::takeAcksLocked(SessionID& to) {
  to = {};
  if (!acksRideLocked()) return {};
  to = main_->id;
  auto acks = takeAcks(*main_);
  // Until the session speaks past its reset, the reset's acknowledgement
  // rides on every message: a server that keeps no state until it comes
  // drops the message otherwise, and does not send its reset again.
  if (!bound_ && main_->reset && acks.size() < kMaxAcksPerPacket &&
      std::find(acks.begin(), acks.end(), 0u) == acks.end())
    acks.insert(acks.begin(), 0);
  return acks;
}

Error ControlChannel::writeControlPacket(const Context& ctx, ControlPacket p) {
  uint32_t packetID;
  std::chrono::system_clock::time_point now;
  runtime::TimePoint deadline;
  {
    std::lock_guard lk(mu_);
    packetID = ++sendPacketID_;
    now = clock_();
    deadline = writeDeadline_;
  }
  auto bytes = Encode(p, crypt_ ? &*crypt_ : nullptr, packetID,
                      uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  if (!bytes) return bytes.error();
  if (deadline == runtime::kNoDeadline) return io_->WritePacket(ctx, *bytes);
  auto [c, cancel] = runtime::WithDeadline(ctx, deadline);
  Error e = io_->WritePacket(c, *bytes);
  cancel();
  return e;
}

Result<uint32_t> ControlChannel::Send(const Context& ctx, uint8_t opcode, ByteView payload) {
  if (!HasMessageID(opcode)) return runtime::Errorf("opcode {} cannot carry a reliable message", OpcodeString(opcode));
  // A full send window waits for acknowledgements, reading the link.
  for (;;) {
    auto read = becomeReader(ctx, [&] { return pending_.size() < kSendWindow; });
    if (!read) return read.error();
    if (!*read) break;
    auto r = readOne(ctx, true);
    endReading();
    if (!r) return r.error();
  }
  ControlPacket p;
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    id = sendMessage_++;
    p.Opcode = opcode;
    p.KeyID = keyID_;
    p.LocalSession = local_;
    p.AckIDs = takeAcksLocked(p.AckRemoteSession);
    p.MessageID = id;
    p.Payload.assign(payload.begin(), payload.end());
    pending_[id] = Pending{p, runtime::Now() + kInitialRetransmit, kInitialRetransmit};
  }
  if (Error e = writeControlPacket(ctx, std::move(p))) return e;
  return id;
}

Error ControlChannel::SendAck(const Context& ctx) {
  // Only the session heard in full is owed acknowledgements: the others'
  // resets are acknowledged as they come (readOne).
  for (;;) {
    ControlPacket p;
    {
      std::lock_guard lk(mu_);
      if (!main_ || main_->ackPending.empty()) return {};
      p = ackPacket(main_->id, takeAcks(*main_));
    }
    if (Error e = writeControlPacket(ctx, std::move(p))) return e;
  }
}

Error ControlChannel::retransmit(const Context& ctx) {
  std::vector<ControlPacket> out;
  {
    std::lock_guard lk(mu_);
    auto now = runtime::Now();
    std::vector<uint32_t> ids;
    for (auto& [id, pend] : pending_) {
      if (pend.due > now) continue;
      ids.push_back(id);
      ++retransmits_;
      pend.backoff = std::min(pend.backoff * 2, kMaxRetransmit);
      pend.due = now + pend.backoff;
    }
    // Our messages going unanswered may mean that an acknowledgement of a
    // reset was lost: the acknowledgements go first, and the messages after
    // the round's last batch, so that the server has its state when they
    // come.
    if (!ids.empty()) startReacksLocked(now);
    takeReacksLocked(now, out);
    if (reackDue_ != runtime::kNoDeadline) {
      resendAfterRound_ = resendAfterRound_ || !ids.empty();
      ids.clear();
    } else if (resendAfterRound_) {
      resendAfterRound_ = false;
      ids.clear();
      for (auto& [id, pend] : pending_) ids.push_back(id);
    }
    for (uint32_t id : ids) {
      ControlPacket c = pending_.at(id).packet;
      c.AckIDs = takeAcksLocked(c.AckRemoteSession);
      out.push_back(std::move(c));
    }
  }
  for (auto& c : out)
    if (Error e = writeControlPacket(ctx, std::move(c))) return e;
  return {};
}

runtime::TimePoint ControlChannel::nextDueLocked() const {
  runtime::TimePoint due = reackDue_;
  for (auto& [id, pend] : pending_) due = std::min(due, pend.due);
  return due;
}

void ControlChannel::startReacksLocked(runtime::TimePoint now) {
  if (bound_ || reackDue_ != runtime::kNoDeadline || (lastRound_ && now - *lastRound_ < kInitialRetransmit))
    return;
  reacks_.clear();
  reackNext_ = 0;
  // The session heard in full too, although its acknowledgement may ride
  // on the messages: a server need not take it there.
  if (main_ && main_->reset) reacks_.push_back(main_->id);
  for (uint64_t k : candidates_) reacks_.push_back(sessionOfKey(k));
  if (reacks_.empty()) return;
  lastRound_ = now;
  reackDue_ = now;
  ++reackRounds_;
}

void ControlChannel::takeReacksLocked(runtime::TimePoint now, std::vector<ControlPacket>& out) {
  if (reackDue_ > now) return;
  for (size_t n = 0; n < kReackBatch && reackNext_ < reacks_.size(); ++n) {
    out.push_back(ackPacket(reacks_[reackNext_++], {0}));
  }
  if (reackNext_ < reacks_.size()) {
    reackDue_ = now + kReackSpacing;
    return;
  }
  reacks_ = {};
  reackNext_ = 0;
  reackDue_ = runtime::kNoDeadline;
}

Result<bool> ControlChannel::readOne(const Context& ctx, bool ackAll) {
  // Unacknowledged messages are sent again on TCP too: a receiver drops
  // what arrives beyond its window, unacknowledged.
  runtime::TimePoint due;
  {
    std::lock_guard lk(mu_);
    due = nextDueLocked();
  }
  // What is due goes out before the next packet is read: a link that is
  // never idle (a flood of packets from anyone) must not hold it back.
  if (due <= runtime::Now()) {
    if (Error e = retransmit(ctx)) return e;
    return false;
  }
  Result<Bytes> raw = runtime::ErrClosed;  // replaced by the read below
  if (due == runtime::kNoDeadline) {
    raw = io_->ReadPacket(ctx);
  } else {
    auto [c, cancel] = runtime::WithDeadline(ctx, due);
    raw = io_->ReadPacket(c);
    cancel();
    if (!raw && !ctx.Err() && raw.error().IsTimeout() && runtime::Now() >= due) {
      if (Error e = retransmit(ctx)) return e;
      return false;
    }
  }
  if (!raw) return raw.error();
  // A packet that does not decode, or fails tls-crypt authentication, is
  // not the server's: anyone on the path can send one, and tls-crypt is
  // there so that such packets are dropped unseen, not so that one of them
  // ends the handshake.
  auto d = DecodeControlPacket(crypt_ ? &*crypt_ : nullptr, *raw);
  if (!d) {
    ++dropped_;
    return false;
  }
  const ControlPacket& p = d->packet;
  bool ackDue = false;
  std::optional<ControlPacket> ackAnswer;
  {
    std::lock_guard lk(mu_);
    // Our own packet reflected, another session's, or a replay of a
    // wrapped packet: not ours to take.
    if (p.LocalSession == local_ || (notServer_ && p.LocalSession == *notServer_)) return false;
    Inbound* in = nullptr;
    if (main_ && main_->id == p.LocalSession) {
      in = &*main_;
    } else if (bound_) {
      return false;
    } else if (!heard_) {
      // The first session heard from is taken whatever it sends.
      heard_ = true;
      main_.emplace(p.LocalSession);
      in = &*main_;
    } else {
      switch (candidateLocked(p)) {
        case Taken::Drop:
          return false;
        case Taken::Bind:
          in = &*main_;
          break;
        case Taken::Answer:
          ackAnswer = ackPacket(p.LocalSession, {0});
          break;
      }
    }
    if (in) {
      if (crypt_ && !in->cryptReplay.Accept(d->packetID)) return false;
      if (p.AckRemoteSession == local_)
        for (uint32_t id : p.AckIDs) pending_.erase(id);
      if (HasMessageID(p.Opcode)) {
        uint32_t id = p.MessageID;
        if (id < in->recvMessage) {
          ackDue = true;  // a repeat: acknowledged again, not delivered
        } else if (id - in->recvMessage >= kRecvWindow) {
          return false;  // too far ahead to hold; the server sends it again
        } else {
          // The first message of an id is the one kept: a reset that comes
          // after another message 0 does not make it a reset.
          if (!in->recvPending.count(id)) {
            in->recvPending.emplace(id, p);
            if (id == 0 && isServerReset(p.Opcode)) in->reset = true;
          }
          if (id != in->recvMessage || ackAll) ackDue = true;
        }
        if (std::find(in->ackPending.begin(), in->ackPending.end(), id) == in->ackPending.end())
          in->ackPending.push_back(id);
        while (in->ackPending.size() > kMaxAckPending) in->ackPending.pop_front();
      }
    }
  }
  if (ackAnswer)
    if (Error e = writeControlPacket(ctx, std::move(*ackAnswer))) return e;
  if (ackDue)
    if (Error e = SendAck(ctx)) return e;
  return true;
}

ControlChannel::Taken ControlChannel::candidateLocked(const ControlPacket& p) {
  const uint64_t key = sessionKey(p.LocalSession);
  // At most kMaxCandidates 8-byte ids, in the order of their answers: a
  // search through them costs less than the packet's decoding.
  auto at = std::find(candidates_.begin(), candidates_.end(), key);
  const bool remembered = at != candidates_.end();
  const bool known = saturated_ || remembered;
  const bool answersReset = p.Opcode == P_CONTROL_HARD_RESET_SERVER_V2 && p.MessageID == 0 &&
                            p.AckRemoteSession == local_ &&
                            std::find(p.AckIDs.begin(), p.AckIDs.end(), 0u) != p.AckIDs.end();
  // Only a session that answered the reset is heard; blind senders cannot.
  if (!answersReset && !known) return Taken::Drop;
  // Of its later messages, the one right after its reset, other than a
  // reset, once the client has begun its TLS: the server's answer to it. A
  // server whose first one is lost sends it again; later ones wait for it.
  const bool binds =
      !answersReset && answerRead_ && HasMessageID(p.Opcode) && p.MessageID == 1 && !isServerReset(p.Opcode);
  if (!binds) {
    if (p.AckRemoteSession == local_)
      for (uint32_t id : p.AckIDs) pending_.erase(id);
    if (!answersReset) return Taken::Drop;
    if (!remembered) {
      if (!answerRead_ && !answer_) answer_ = p;
      hurryLocked();
    }
    rememberLocked(key, at);
    return Taken::Answer;
  }
  main_.emplace(p.LocalSession);
  main_->recvMessage = 1;
  main_->reset = true;
  bindLocked();
  return Taken::Bind;
}

void ControlChannel::hurryLocked() {
  const auto soon = runtime::Now() + kInitialRetransmit;
  for (auto& [id, pend] : pending_) {
    pend.backoff = kInitialRetransmit;
    pend.due = std::min(pend.due, soon);
  }
}

void ControlChannel::rememberLocked(uint64_t key, std::vector<uint64_t>::iterator at) {
  if (at != candidates_.end()) {
    // Heard again: of the later ones, the one heard from last.
    if (size_t(at - candidates_.begin()) >= kFirstCandidates) std::rotate(at, at + 1, candidates_.end());
    return;
  }
  // The server's answer comes after those of the forgers that raced it,
  // and may come after any number of them: a newcomer is never the one
  // left out.
  if (candidates_.size() == kMaxCandidates) {
    candidates_.erase(candidates_.begin() + kFirstCandidates);
    saturated_ = true;
  }
  candidates_.push_back(key);
}

void ControlChannel::bindLocked() {
  bound_ = true;
  candidates_ = {};
  answer_.reset();
  reacks_ = {};
  reackNext_ = 0;
  reackDue_ = runtime::kNoDeadline;
  resendAfterRound_ = false;
}

bool ControlChannel::deliverableLocked() const {
  if (answer_) return true;
  return main_ && main_->recvPending.count(main_->recvMessage);
}

Result<bool> ControlChannel::becomeReader(const Context& ctx, const std::function<bool()>& done) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (done()) return false;
    if (!reading_) {
      reading_ = true;
      return true;
    }
    if (Error e = ctx.Err()) return e;
    // The reader wakes the waiters when it has taken a packet in; the slice
    // bounds how late an ended context is seen.
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

void ControlChannel::endReading() {
  {
    std::lock_guard lk(mu_);
    reading_ = false;
  }
  cv_.notify_all();
}

Result<ControlPacket> ControlChannel::Read(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (main_) {
        auto it = main_->recvPending.find(main_->recvMessage);
        if (it != main_->recvPending.end()) {
          ControlPacket p = std::move(it->second);
          main_->recvPending.erase(it);
          ++main_->recvMessage;
          if (p.Opcode == P_CONTROL_HARD_RESET_SERVER_V2 && main_->reset) {
            answerRead_ = true;
          } else if (!isServerReset(p.Opcode) && main_->reset && !bound_) {
            // The session speaks past its reset: it is the server's.
            bindLocked();
          }
          return p;
        }
      }
      if (answer_) {
        ControlPacket p = std::move(*answer_);
        answer_.reset();
        answerRead_ = true;
        // A session that did not begin with a reset cannot be the server
        // answering the client: from the first reset read on it is not
        // heard.
        if (main_ && !main_->reset) {
          notServer_ = main_->id;
          main_.reset();
        }
        return p;
      }
    }
    auto read = becomeReader(ctx, [&] { return deliverableLocked(); });
    if (!read) return read.error();
    if (!*read) continue;
    auto r = readOne(ctx);
    endReading();
    if (!r) return r.error();
  }
}

Error ControlChannel::Drain(const Context& ctx) {
  for (;;) {
    auto p = Read(ctx);
    Error e = p ? SendAck(ctx) : p.error();
    if (e && (ctx.Err() || runtime::Is(e, runtime::ErrClosed))) return e;
  }
}

runtime::IoResult ControlConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  for (;;) {
    runtime::Context ctx;
    runtime::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {0, runtime::ErrClosed};
      if (readOff_ < readBuf_.size()) {
        size_t n = std::min(p.size(), readBuf_.size() - readOff_);
        std::copy_n(readBuf_.begin() + readOff_, n, p.begin());
        readOff_ += n;
        if (readOff_ == readBuf_.size()) {
          readBuf_.clear();
          readOff_ = 0;
        }
        return {n, {}};
      }
      std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
      wake_ = cancel;
    }
    auto deadline = channel_->ReadDeadline();
    if (deadline != runtime::kNoDeadline && runtime::Now() >= deadline) {
      cancel();
      return {0, runtime::ErrDeadlineExceeded};
    }
    runtime::Context rctx = ctx;
    runtime::CancelFunc rcancel = [] {};
    if (deadline != runtime::kNoDeadline) std::tie(rctx, rcancel) = runtime::WithDeadline(ctx, deadline);
    auto m = channel_->Read(rctx);
    bool woken = ctx.Err() && !rctx.Err().IsTimeout();
    rcancel();
    cancel();
    if (!m) {
      {
        std::lock_guard lk(mu_);
        if (closed_) return {0, runtime::ErrClosed};
      }
      if (woken) continue;  // the read deadline changed
      if (m.error().IsTimeout() && deadline != runtime::kNoDeadline && runtime::Now() >= deadline)
        return {0, runtime::ErrDeadlineExceeded};
      return {0, m.error()};
    }
    if (Error e = channel_->SendAck(runtime::Background())) return {0, e};
    if (m->Opcode != P_CONTROL_V1 || m->Payload.empty()) continue;
    size_t n = std::min(p.size(), m->Payload.size());
    std::copy_n(m->Payload.begin(), n, p.begin());
    if (n < m->Payload.size()) {
      std::lock_guard lk(mu_);
      readBuf_.assign(m->Payload.begin() + n, m->Payload.end());
      readOff_ = 0;
    }
    return {n, {}};
  }
}

runtime::IoResult ControlConn::Write(std::span<const uint8_t> p) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {0, runtime::ErrClosed};
  }
  // A write waits (for acknowledgements, when the send window is full) at
  // most until the write deadline.
  auto deadline = channel_->WriteDeadline();
  if (deadline != runtime::kNoDeadline && runtime::Now() >= deadline) return {0, runtime::ErrDeadlineExceeded};
  auto [ctx, cancel] = runtime::WithDeadline(runtime::Background(), deadline);
  // On UDP a message must fit one datagram, so TLS data is cut into
  // messages that the server joins again.
  size_t chunk = channel_->Datagram() ? ControlChannel::kMaxDatagramPayload : 16384;
  size_t done = 0;
  while (done < p.size()) {
    size_t n = std::min(chunk, p.size() - done);
    auto id = channel_->Send(ctx, P_CONTROL_V1, p.subspan(done, n));
    if (!id) {
      cancel();
      {
        std::lock_guard lk(mu_);
        if (closed_) return {done, runtime::ErrClosed};
      }
      if (id.error().IsTimeout() && deadline != runtime::kNoDeadline && runtime::Now() >= deadline)
        return {done, runtime::ErrDeadlineExceeded};
      return {done, id.error()};
    }
    done += n;
  }
  cancel();
  return {done, {}};
}

Error ControlConn::Close() {
  runtime::CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    wake = wake_;
  }
  if (wake) wake();
  return channel_->IO()->Close();
}

Error ControlConn::SetReadDeadline(runtime::TimePoint t) {
  channel_->SetReadDeadline(t);
  runtime::CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    wake = wake_;
  }
  if (wake) wake();
  return {};
}

}  // namespace zantor::transport::openvpn
