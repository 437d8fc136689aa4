#include "transport/openvpn/control.h"

#include "runtime/errorf.h"

namespace zantor::transport::openvpn {

ControlChannel::ControlChannel(PacketIOPtr io, std::optional<TLSCrypt> crypt, WallClock clock, SessionID local,
                               bool datagram)
    : io_(std::move(io)), crypt_(std::move(crypt)), clock_(std::move(clock)), local_(local), datagram_(datagram) {}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard lk(mu_);
  return remote_;
}

size_t ControlChannel::PendingForTesting() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::pair<size_t, size_t> ControlChannel::HeldForTesting() const {
  std::lock_guard lk(mu_);
  return {recvPending_.size(), ackPending_.size()};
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

std::vector<uint32_t> ControlChannel::takeAcks() {
  std::vector<uint32_t> acks;
  while (!ackPending_.empty() && acks.size() < kMaxAcksPerPacket) {
    acks.push_back(ackPending_.front());
    ackPending_.pop_front();
  }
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
    p.AckIDs = takeAcks();
    p.AckRemoteSession = remote_;
    p.MessageID = id;
    p.Payload.assign(payload.begin(), payload.end());
    pending_[id] = Pending{p, runtime::Now() + kInitialRetransmit, kInitialRetransmit};
  }
  if (Error e = writeControlPacket(ctx, std::move(p))) return e;
  return id;
}

Error ControlChannel::SendAck(const Context& ctx) {
  for (;;) {
    ControlPacket p;
    {
      std::lock_guard lk(mu_);
      if (ackPending_.empty()) return {};
      p.Opcode = P_ACK_V1;
      p.KeyID = keyID_;
      p.LocalSession = local_;
      p.AckIDs = takeAcks();
      p.AckRemoteSession = remote_;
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
      c.AckIDs = takeAcks();
      c.AckRemoteSession = remote_;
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
      c.AckIDs = takeAcks();
      c.AckRemoteSession = remote_;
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
    // Another session's packet, our own reflected, or a replay of a
    // wrapped packet: not ours to take.
    if (p.LocalSession == local_) return false;
    if (!IsZero(remote_) && p.LocalSession != remote_) return false;
    if (crypt_ && !cryptReplay_.Accept(d->packetID)) return false;
    if (IsZero(remote_)) remote_ = p.LocalSession;
    if (p.AckRemoteSession == local_)
      for (uint32_t id : p.AckIDs) pending_.erase(id);
    if (HasMessageID(p.Opcode)) {
      uint32_t id = p.MessageID;
      bool keep = true;
      if (id < recvMessage_) {
        keep = false;  // a repeat: acknowledged again, not delivered
        ackDue = true;
      } else if (id - recvMessage_ >= kRecvWindow) {
        return false;  // too far ahead to hold; the server sends it again
      } else {
        if (!recvPending_.count(id)) recvPending_.emplace(id, p);
        if (id != recvMessage_ || ackAll) ackDue = true;
      }
      (void)keep;
      if (std::find(ackPending_.begin(), ackPending_.end(), id) == ackPending_.end()) ackPending_.push_back(id);
      while (ackPending_.size() > kMaxAckPending) ackPending_.pop_front();
    }
  }
  if (ackDue)
    if (Error e = SendAck(ctx)) return e;
  return true;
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
      auto it = recvPending_.find(recvMessage_);
      if (it != recvPending_.end()) {
        ControlPacket p = std::move(it->second);
        recvPending_.erase(it);
        ++recvMessage_;
        return p;
      }
    }
    auto read = becomeReader(ctx, [&] { return recvPending_.count(recvMessage_) > 0; });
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
