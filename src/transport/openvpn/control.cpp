#include "transport/openvpn/control.h"

#include "runtime/errorf.h"

namespace zantor::transport::openvpn {

namespace {

bool isServerReset(uint8_t op) { return op == P_CONTROL_HARD_RESET_SERVER_V1 || op == P_CONTROL_HARD_RESET_SERVER_V2; }

}  // namespace

ControlChannel::ControlChannel(PacketIOPtr io, std::optional<TLSCrypt> crypt, WallClock clock, SessionID local,
                               bool datagram)
    : io_(std::move(io)), crypt_(std::move(crypt)), clock_(std::move(clock)), local_(local), datagram_(datagram) {}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard lk(mu_);
  return sessions_.empty() ? SessionID{} : sessions_.front().id;
}

size_t ControlChannel::SessionsForTesting() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

size_t ControlChannel::PendingForTesting() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::pair<size_t, size_t> ControlChannel::HeldForTesting() const {
  std::lock_guard lk(mu_);
  std::pair<size_t, size_t> held;
  for (const Inbound& in : sessions_) {
    held.first += in.recvPending.size();
    held.second += in.ackPending.size();
  }
  return held;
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

std::vector<uint32_t> ControlChannel::takeAcksLocked(SessionID& to) {
  to = sessions_.size() == 1 ? sessions_.front().id : SessionID{};
  // A server may refuse a message whose acknowledgements name another
  // session than its own: with several sessions they go apart (SendAck).
  if (sessions_.size() != 1) return {};
  return takeAcks(sessions_.front());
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
  // One packet names one session: each session owed acknowledgements gets
  // packets of its own.
  for (;;) {
    ControlPacket p;
    {
      std::lock_guard lk(mu_);
      auto owed = std::find_if(sessions_.begin(), sessions_.end(), [](const Inbound& in) { return !in.ackPending.empty(); });
      if (owed == sessions_.end()) return {};
      p.Opcode = P_ACK_V1;
      p.KeyID = keyID_;
      p.LocalSession = local_;
      p.AckIDs = takeAcks(*owed);
      p.AckRemoteSession = owed->id;
    }
    if (Error e = writeControlPacket(ctx, std::move(p))) return e;
  }
}

Error ControlChannel::RetransmitPending(const Context& ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, pend] : pending_) {
      ControlPacket c = pend.packet;
      c.AckIDs = takeAcksLocked(c.AckRemoteSession);
      copies.push_back(std::move(c));
    }
  }
  for (auto& c : copies)
    if (Error e = writeControlPacket(ctx, std::move(c))) return e;
  return {};
}

Error ControlChannel::retransmitDue(const Context& ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard lk(mu_);
    auto now = runtime::Now();
    for (auto& [id, pend] : pending_) {
      if (pend.due > now) continue;
      ControlPacket c = pend.packet;
      c.AckIDs = takeAcksLocked(c.AckRemoteSession);
      copies.push_back(std::move(c));
      ++retransmits_;
      pend.backoff = std::min(pend.backoff * 2, kMaxRetransmit);
      pend.due = now + pend.backoff;
    }
  }
  for (auto& c : copies)
    if (Error e = writeControlPacket(ctx, std::move(c))) return e;
  return {};
}

Result<bool> ControlChannel::readOne(const Context& ctx, bool ackAll) {
  // Unacknowledged messages are sent again on TCP too: a receiver drops
  // what arrives beyond its window, unacknowledged.
  runtime::TimePoint due = runtime::kNoDeadline;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, pend] : pending_) due = std::min(due, pend.due);
  }
  Result<Bytes> raw = runtime::ErrClosed;  // replaced by the read below
  if (due == runtime::kNoDeadline) {
    raw = io_->ReadPacket(ctx);
  } else {
    auto [c, cancel] = runtime::WithDeadline(ctx, due);
    raw = io_->ReadPacket(c);
    cancel();
    if (!raw && !ctx.Err() && raw.error().IsTimeout() && runtime::Now() >= due) {
      if (Error e = retransmitDue(ctx)) return e;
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
  {
    std::lock_guard lk(mu_);
    // Our own packet reflected, another session's, or a replay of a
    // wrapped packet: not ours to take.
    Inbound* in = inboundForLocked(p);
    if (!in) return false;
    if (crypt_ && !in->cryptReplay.Accept(d->packetID)) return false;
    if (p.AckRemoteSession == local_)
      for (uint32_t id : p.AckIDs) pending_.erase(id);
    if (HasMessageID(p.Opcode)) {
      uint32_t id = p.MessageID;
      if (id == 0 && isServerReset(p.Opcode)) in->reset = true;
      if (id < in->recvMessage) {
        ackDue = true;  // a repeat: acknowledged again, not delivered
      } else if (id - in->recvMessage >= kRecvWindow) {
        return false;  // too far ahead to hold; the server sends it again
      } else {
        if (!in->recvPending.count(id)) in->recvPending.emplace(id, p);
        if (id != in->recvMessage || ackAll) ackDue = true;
      }
      if (std::find(in->ackPending.begin(), in->ackPending.end(), id) == in->ackPending.end())
        in->ackPending.push_back(id);
      while (in->ackPending.size() > kMaxAckPending) in->ackPending.pop_front();
    }
  }
  if (ackDue)
    if (Error e = SendAck(ctx)) return e;
  return true;
}

ControlChannel::Inbound* ControlChannel::inboundForLocked(const ControlPacket& p) {
  if (p.LocalSession == local_) return nullptr;
  for (Inbound& in : sessions_)
    if (in.id == p.LocalSession) return &in;
  if (bound_ || sessions_.size() >= kMaxSessions) return nullptr;
  // The first session heard from is taken whatever it sends; a later one
  // only with an answer to the client's reset.
  bool answersReset = p.Opcode == P_CONTROL_HARD_RESET_SERVER_V2 && p.MessageID == 0 && p.AckRemoteSession == local_ &&
                      std::find(p.AckIDs.begin(), p.AckIDs.end(), 0u) != p.AckIDs.end();
  if (!sessions_.empty() && !answersReset) return nullptr;
  Inbound in;
  in.id = p.LocalSession;
  sessions_.push_back(std::move(in));
  return &sessions_.back();
}

ControlChannel::Inbound* ControlChannel::deliverableLocked() {
  for (Inbound& in : sessions_) {
    auto it = in.recvPending.find(in.recvMessage);
    if (it == in.recvPending.end()) continue;
    // Once a reset is in, only sessions that began with one are heard: a
    // session that did not cannot be the server answering the client.
    if (resetHeard_ && !in.reset) continue;
    return &in;
  }
  return nullptr;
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
      if (Inbound* in = deliverableLocked()) {
        auto it = in->recvPending.find(in->recvMessage);
        ControlPacket p = std::move(it->second);
        in->recvPending.erase(it);
        ++in->recvMessage;
        if (isServerReset(p.Opcode)) {
          // From the first reset read on, sessions that did not begin with
          // one are not heard.
          if (in->reset && !resetHeard_) {
            resetHeard_ = true;
            std::erase_if(sessions_, [](const Inbound& s) { return !s.reset; });
          }
        } else if (in->reset && !bound_) {
          // The session speaks past its reset: it is the server's.
          Inbound kept = std::move(*in);
          sessions_.clear();
          sessions_.push_back(std::move(kept));
          bound_ = true;
        }
        return p;
      }
    }
    auto read = becomeReader(ctx, [&] { return deliverableLocked() != nullptr; });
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
