/*
 * Carries a byte stream between callers and a packet connection through a KCP control block. Write
 * queues data in the control block, whose flush calls output; postProcess then takes each datagram
 * from the queue, adds parity, seals, paces and sends it. Incoming datagrams pass from readLoop
 * through packetInput into the control block, where Read collects them. mu_ guards the control
 * block and outMu_ the output queue. A flush under mu_ takes outMu_, so code holding outMu_ must
 * not take mu_.
 */
#include "protocol/kcp/session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>

#include <cerrno>
#include <thread>

#include "runtime/task.h"

namespace zantor::protocol::kcp {
namespace {

constexpr size_t outQueueLimit = 2048;
constexpr size_t batchLimit = 64;
// In bytes. 64 datagrams of 1500 bytes fill it exactly, so parity on top of them overflows it.
constexpr double bucketSize = 96000;

// A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d.
bool sameSource(const Addr& a, const Addr& b) {
  if (a.IsIP() && b.IsIP()) {
    return a.addrPort.ip.Unmap() == b.addrPort.ip.Unmap() && a.addrPort.port == b.addrPort.port;
  }
  // Addresses that are not both IP are compared by their text form.
  return a.String() == b.String();
}

Error errInvalidOperation() {
  return Error::New("invalid operation");
}

}  // namespace

runtime::Result<std::shared_ptr<UDPSession>> UDPSession::New(uint32_t conv, int dataShards, int parityShards,
                                                             std::shared_ptr<platform::net::PacketConn> conn,
                                                             Addr remote, std::shared_ptr<BlockCrypt> block) {
  std::shared_ptr<UDPSession> s(new UDPSession());
  s->conn_ = std::move(conn);
  s->block_ = std::move(block);
  s->remote_ = std::move(remote);
  s->remoteSet_ = !s->remote_.String().empty();
  s->headerSize_ = CryptHeaderSize(s->block_.get());
  if (s->block_ && s->block_->IsAead()) s->tagSize_ = aeadTagSize;
  s->fecDecoder_ = FecDecoder::New(dataShards, parityShards);
  // The encoder needs the offset of its own header, which is the crypt header's size, so
  // headerSize_ grows only afterwards: 20 for AES, then 28 with FEC.
  s->fecEncoder_ = FecEncoder::New(dataShards, parityShards, s->headerSize_);
  if (s->fecEncoder_) s->headerSize_ += fecHeaderSizePlus2;
  s->recvbuf_.resize(mtuLimit);
  UDPSession* raw = s.get();
  // Captures a raw pointer because the session owns the control block; a shared pointer here would
  // form a cycle and keep the session alive for ever.
  s->kcp_ = std::make_unique<KCP>(conv, [raw](const uint8_t* b, size_t n) { raw->output(b, n); });
  // Has to follow the header and tag sizes, which it subtracts: 1400 - 28 leaves 1372.
  if (!s->SetMtu(1400)) {
    s->conn_->Close();
    return Error::New("Overhead too large");
  }
  // Each task holds the session until it ends; all end on Close.
  for (auto task : {&UDPSession::postProcess, &UDPSession::readLoop, &UDPSession::updater}) {
    if (Error e = runtime::Go([s, task] { (s.get()->*task)(); })) {
      s->Close();
      return e;
    }
  }
  return s;
}

UDPSession::~UDPSession() {
  for (auto& b : outQueue_) PutBuffer(std::move(b));
}

// Runs inside a flush with mu_ held, so it drops on a full queue instead of waiting, which would
// block readers and writers. The first headerSize_ bytes are left for postProcess to fill.
void UDPSession::output(const uint8_t* buf, size_t size) {
  if (size < overhead) return;
  Bytes b = GetBuffer();
  b.resize(headerSize_ + size);
  std::memcpy(b.data() + headerSize_, buf, size);
  std::lock_guard lk(outMu_);
  if (outQueue_.size() >= outQueueLimit || failed_.load()) {
    // Dropped: the control block retransmits what the peer does not ack.
    PutBuffer(std::move(b));
    return;
  }
  outQueue_.push_back(std::move(b));
  outCv_.notify_one();
}

void UDPSession::postProcess() {
  std::vector<Bytes> batch;
  batch.reserve(outQueueLimit);
  size_t total = 0;
  for (;;) {
    Bytes b;
    bool more;
    {
      std::unique_lock lk(outMu_);
      outCv_.wait(lk, [&] { return !outQueue_.empty() || failed_.load(); });
      // Failure alone does not end the loop: datagrams queued before Close are still taken, and
      // the loop stops once the queue is empty.
      if (outQueue_.empty()) break;
      b = std::move(outQueue_.front());
      outQueue_.pop_front();
    }
    std::vector<std::span<uint8_t>> parity;
    // Parity is computed before sealing, so it covers the plain shard and not its encrypted form.
    if (fecEncoder_) parity = fecEncoder_->Encode(b, 500);
    SealDatagram(block_.get(), b);
    total += b.size();
    batch.push_back(std::move(b));
    for (auto p : parity) {
      // The encoder returns views, so each parity shard is copied into a pooled buffer that the
      // batch can own.
      Bytes c = GetBuffer();
      c.resize(p.size());
      std::memcpy(c.data(), p.data(), p.size());
      SealDatagram(block_.get(), c);
      total += c.size();
      batch.push_back(std::move(c));
    }
    {
      std::lock_guard lk(outMu_);
      more = !outQueue_.empty();
    }
    // Sends as soon as the queue runs dry, so a lone datagram is not held back to fill a batch.
    // Parity joins after the data datagram, so with three parity shards a batch of 63 can end at
    // 67.
    if (!more || batch.size() >= batchLimit) {
      uint32_t rate = rate_.load();
      if (rate != 0) {
        // A changed rate starts with a full bucket, so the first 96000 bytes go out at once.
        if (rate != bucketRate_) {
          bucketRate_ = rate;
          tokens_ = bucketSize;
          lastFill_ = runtime::Now();
        }
        // A batch can exceed the bucket (64 full datagrams plus parity):
        // admit it in bucket-sized parts instead of waiting for ever.
        double left = double(total);
        while (left > 0 && !failed_.load()) {
          // 67 datagrams of 1500 bytes are 100500 bytes, taken as 96000 and 4500. At 2,000,000
          // bytes per second an emptied bucket needs 2.25 ms for the second part.
          double part = std::min(left, bucketSize);
          auto now = runtime::Now();
          tokens_ =
              std::min(bucketSize, tokens_ + std::chrono::duration<double>(now - lastFill_).count() * rate);
          lastFill_ = now;
          if (tokens_ < part) {
            auto wait = std::chrono::duration<double>((part - tokens_) / rate);
            std::unique_lock lk(outMu_);
            auto until = now + std::chrono::duration_cast<runtime::Duration>(wait);
            // output also signals outCv_, but the predicate looks only at failed_, so new
            // datagrams do not cut the wait short while Close does.
            runtime::detail::WaitUntil(outCv_, lk, until, [&] { return failed_.load(); });
            continue;
          }
          tokens_ -= part;
          left -= part;
        }
      }
      transmit(batch);
      for (auto& d : batch) PutBuffer(std::move(d));
      batch.clear();
      total = 0;
    }
  }
  for (auto& d : batch) PutBuffer(std::move(d));
}

// Copies the peer address and releases mu_ before writing, so a slow socket does not hold up Read
// and Write; setWriteError also locks mu_ itself. A batch without a known peer, or after a write
// error, is dropped.
void UDPSession::transmit(std::vector<Bytes>& batch) {
  Addr to;
  {
    std::lock_guard lk(mu_);
    if (!remoteSet_ || writeErr_) return;
    to = remote_;
  }
  for (auto& d : batch) {
    auto r = conn_->WriteTo(d, to);
    if (r.err) {
      setWriteError(r.err);
      return;
    }
  }
}

void UDPSession::readLoop() {
  Bytes buf(mtuLimit);
  for (;;) {
    auto r = conn_->ReadFrom(buf);
    if (r.err) {
      setReadError(r.err);
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      if (remoteSet_) {
        if (!sameSource(r.addr, remote_)) continue;
      } else {
        remote_ = r.addr;
        remoteSet_ = true;
      }
    }
    // Called outside the block above because packetInput takes mu_, which is not recursive.
    packetInput(std::span(buf.data(), r.n));
  }
}

void InputPayload(KCP& kcp, std::unique_ptr<FecDecoder>& fec, std::span<uint8_t> p, bool ackNoDelay) {
  if (p.size() < 12) return;
  // Bytes 4 and 5, little-endian, hold the FEC type. In a plain segment byte 4 is the KCP command,
  // so any value that is no FEC type goes to the control block unchanged.
  uint16_t kind = uint16_t(p[4] | p[5] << 8);
  if (kind == typeOOB) return;
  if (kind == typeData || kind == typeParity) {
    // Lets a session set up without FEC accept shards from a peer that sends them.
    if (!fec) fec = FecDecoder::New(1, 1);
    // A data shard is delivered at once, without waiting for its group; parity serves only the
    // decoder.
    if (kind == typeData) kcp.Input(p.subspan(fecHeaderSizePlus2), false, ackNoDelay);
    for (auto& r : fec->Decode(p)) {
      if (r.size() >= 2) {
        // The length field counts its own two bytes: 26 means 24 bytes of segment, and the rest of
        // the shard is padding. A length outside the shard is ignored.
        size_t sz = size_t(r[0] | r[1] << 8);
        if (sz >= 2 && sz <= r.size()) kcp.Input(std::span<const uint8_t>(r).subspan(2, sz - 2), true, ackNoDelay);
      }
      PutBuffer(std::move(r));
    }
  } else {
    kcp.Input(p, false, ackNoDelay);
  }
}

void UDPSession::packetInput(std::span<uint8_t> datagram) {
  // Decryption runs before mu_ is taken, so callers are not blocked by it.
  auto payload = OpenDatagram(block_.get(), datagram);
  if (!payload || payload->size() < 12) return;
  std::lock_guard lk(mu_);
  InputPayload(*kcp_, fecDecoder_, *payload, ackNoDelay_);
  if (kcp_->PeekSize() >= 0 || kcp_->WaitSnd() < kcp_->snd_wnd_) notifyAll();
}

void UDPSession::updater() {
  for (;;) {
    uint32_t due;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      due = kcp_->Flush(2);
      if (kcp_->WaitSnd() < kcp_->snd_wnd_) notifyAll();
    }
    std::unique_lock lk(updMu_);
    // Sleeps for the delay that the flush returned, or until Close sets failed_.
    updCv_.wait_for(lk, std::chrono::milliseconds(due), [&] { return failed_.load(); });
  }
}

// Called with mu_ held.
void UDPSession::notifyAll() {
  events_++;
  cv_.notify_all();
}

// Serves leftovers first, then a waiting message, and only then reports an error, closure or
// deadline, so data that has arrived can still be read after Close. A 1000-byte message read into
// 100 bytes leaves bufOff_ at 100 and bufLen_ at 900 for later calls.
IoResult UDPSession::Read(std::span<uint8_t> b) {
  if (b.empty()) return {0, {}};
  std::unique_lock lk(mu_);
  for (;;) {
    if (bufLen_ > 0) {
      size_t n = std::min(b.size(), bufLen_);
      std::memcpy(b.data(), recvbuf_.data() + bufOff_, n);
      bufOff_ += n;
      bufLen_ -= n;
      return {n, {}};
    }
    int size = kcp_->PeekSize();
    if (size == 0) {
      // An empty message carries nothing: consume it, or it would sit at
      // the head of the queue and stall the stream.
      kcp_->Recv({});
      continue;
    }
    if (size > 0) {
      if (b.size() >= size_t(size)) {
        kcp_->Recv(b);
        return {size_t(size), {}};
      }
      if (recvbuf_.size() < size_t(size)) recvbuf_.resize(size_t(size));
      kcp_->Recv(std::span(recvbuf_.data(), size_t(size)));
      size_t n = b.size();
      std::memcpy(b.data(), recvbuf_.data(), n);
      bufOff_ = n;
      bufLen_ = size_t(size) - n;
      return {n, {}};
    }
    if (readErr_) return {0, readErr_};
    if (closed_) return {0, runtime::ErrClosed};
    if (runtime::Now() >= rd_) return {0, runtime::ErrDeadlineExceeded};
    // Taken under mu_, so a wake-up between the checks above and the wait still changes the count
    // and is not lost.
    uint64_t seen = events_;
    auto pred = [&] { return events_ != seen; };
    if (rd_ == runtime::kNoDeadline) {
      cv_.wait(lk, pred);
    } else {
      runtime::detail::WaitUntil(cv_, lk, rd_, pred);
    }
  }
}

// Accepts all of p or nothing. It waits until the backlog is below the send window, then queues
// the whole slice even if that overshoots the window. With mss_ at 1348, 3000 bytes are sent as
// 1348, 1348 and 304.
IoResult UDPSession::Write(std::span<const uint8_t> p) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return {0, runtime::ErrClosed};
    if (writeErr_) return {0, writeErr_};
    if (runtime::Now() >= wd_) return {0, runtime::ErrDeadlineExceeded};
    if (kcp_->WaitSnd() < kcp_->snd_wnd_) {
      for (size_t off = 0; off < p.size();) {
        size_t n = std::min<size_t>(kcp_->mss_, p.size() - off);
        kcp_->Send(p.subspan(off, n));
        off += n;
      }
      // With write delay on, a backlog below the window is left for the updater to flush.
      if (kcp_->WaitSnd() >= kcp_->snd_wnd_ || !writeDelay_) kcp_->Flush(2);
      return {p.size(), {}};
    }
    uint64_t seen = events_;
    auto pred = [&] { return events_ != seen; };
    if (wd_ == runtime::kNoDeadline) {
      cv_.wait(lk, pred);
    } else {
      runtime::detail::WaitUntil(cv_, lk, wd_, pred);
    }
  }
}

Error UDPSession::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return runtime::ErrClosed;
    closed_ = true;
    // The last flush reaches the output task on a best-effort basis.
    kcp_->Flush(2);
    notifyAll();
  }
  {
    std::lock_guard lk(outMu_);
    // Set under outMu_ so that postProcess cannot test it, miss the change and then sleep through
    // the notification.
    failed_.store(true);
    outCv_.notify_all();
  }
  {
    // The lock makes sure the updater is either asleep and gets the signal, or has yet to test
    // failed_; otherwise it could sleep out its full delay.
    std::lock_guard lk(updMu_);
    updCv_.notify_all();
  }
  return conn_->Close();
}

bool UDPSession::Failed() const {
  std::lock_guard lk(mu_);
  return closed_ || readErr_ || writeErr_;
}

void UDPSession::setReadError(const Error& e) {
  std::lock_guard lk(mu_);
  // Keeps the first error; later ones only wake the waiters.
  if (!readErr_) readErr_ = e;
  notifyAll();
}

void UDPSession::setWriteError(const Error& e) {
  std::lock_guard lk(mu_);
  if (!writeErr_) writeErr_ = e;
  notifyAll();
}

Addr UDPSession::LocalAddr() const {
  return conn_->LocalAddr();
}

Addr UDPSession::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

Error UDPSession::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  rd_ = t;
  // A blocked Read waits on the old deadline, so it has to wake up and pick up the new one.
  notifyAll();
  return {};
}

Error UDPSession::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  wd_ = t;
  notifyAll();
  return {};
}

void UDPSession::SetWriteDelay(bool delay) {
  std::lock_guard lk(mu_);
  writeDelay_ = delay;
}

void UDPSession::SetWindowSize(int snd, int rcv) {
  std::lock_guard lk(mu_);
  kcp_->WndSize(snd, rcv);
}

bool UDPSession::SetMtu(int mtu) {
  // mtu counts the whole datagram: 1600 is capped at 1500, and a 28-byte header leaves 1472. With
  // that header 70 leaves 42, below the minimum of 50, and the old value stays.
  int m = std::min(mtu, int(mtuLimit)) - int(headerSize_) - int(tagSize_);
  if (m < 50) return false;
  std::lock_guard lk(mu_);
  kcp_->SetMtu(uint32_t(m));
  return true;
}

uint32_t UDPSession::KcpMtu() {
  std::lock_guard lk(mu_);
  return kcp_->mtu_;
}

void UDPSession::SetStreamMode(bool on) {
  std::lock_guard lk(mu_);
  kcp_->SetStreamMode(on);
}

void UDPSession::SetACKNoDelay(bool on) {
  std::lock_guard lk(mu_);
  ackNoDelay_ = on;
}

void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lk(mu_);
  kcp_->NoDelay(nodelay, interval, resend, nc);
}

void UDPSession::SetRateLimit(uint32_t bytesPerSecond) {
  // postProcess reads the rate once per batch, so a batch already being paced finishes at the old
  // one.
  rate_.store(bytesPerSecond);
}

Error UDPSession::SetReadBuffer(int bytes) {
  // Only a connection that exposes its descriptor can be tuned; others get the invalid operation
  // error.
  auto* s = dynamic_cast<platform::net::SyscallConn*>(conn_.get());
  if (!s) return errInvalidOperation();
  if (setsockopt(s->Fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
    return runtime::ErrnoError("setsockopt", errno);
  return {};
}

Error UDPSession::SetWriteBuffer(int bytes) {
  auto* s = dynamic_cast<platform::net::SyscallConn*>(conn_.get());
  if (!s) return errInvalidOperation();
  if (setsockopt(s->Fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
    return runtime::ErrnoError("setsockopt", errno);
  return {};
}

Error UDPSession::SetDSCP(int dscp) {
  auto* s = dynamic_cast<platform::net::SyscallConn*>(conn_.get());
  if (!s) return errInvalidOperation();
  // In the IPv4 TOS byte the DSCP sits above the two ECN bits, so 46 becomes 184.
  int tos = dscp << 2;
  bool v4 = setsockopt(s->Fd(), IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  bool v6 = setsockopt(s->Fd(), IPPROTO_IPV6, IPV6_TCLASS, &dscp, sizeof dscp) == 0;
  // One accepted option is enough, since a socket of one family may refuse the other's.
  return v4 || v6 ? Error{} : errInvalidOperation();
}

}  // namespace zantor::protocol::kcp
