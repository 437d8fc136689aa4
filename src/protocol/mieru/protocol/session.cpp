#include "protocol/mieru/protocol/session.h"

#include <fmt/format.h>

#include <cstring>

#include "protocol/mieru/log/log.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/metrics/metrics.h"
#include "protocol/mieru/protocol/lowentropy.h"
#include "protocol/mieru/rng/rng.h"
#include "protocol/mieru/stderror/stderror.h"
#include "runtime/errorf.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Error;
using runtime::Errorf;
using runtime::IoResult;
using runtime::TimePoint;

namespace {

// The shared "TIMEOUT", and a deadline expiry for the connection contract.
const Error& errTimeout() {
  static const Error* e = new Error(Error::WithCause("TIMEOUT", runtime::ErrDeadlineExceeded,
                                                     runtime::Kinds(runtime::ErrorKind::Timeout)));
  return *e;
}

TimePoint fromRep(TimePoint::rep r) {
  return TimePoint(TimePoint::duration(r));
}

}  // namespace

// A whole number of milliseconds from -1000 to +1000.
int64_t randomHeartbeatJitterMicros() {
  return (rng::Intn(2001) - 1000) * 1000;
}

void outputLock::lock() {
  std::unique_lock lk(mu_);
  if (held_) {
    waiters_++;
    cv_.wait(lk, [&] { return !held_; });
    waiters_--;
  }
  held_ = true;
}

void outputLock::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
    if (waiters_ == 0) return;
  }
  cv_.notify_all();
}

bool outputLock::lockUntil(TimePoint deadline, const std::atomic<bool>& giveUp) {
  std::unique_lock lk(mu_);
  waiters_++;
  runtime::detail::WaitUntil(cv_, lk, deadline, [&] { return !held_ || giveUp.load(); });
  waiters_--;
  if (held_) return false;
  held_ = true;
  return true;
}

void outputLock::wake() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

std::string ToString(sessionState s) {
  switch (s) {
    case sessionState::INITIALIZED: return "INITIALIZED";
    case sessionState::ATTACHED: return "ATTACHED";
    case sessionState::ESTABLISHED: return "ESTABLISHED";
    case sessionState::CLOSED: return "CLOSED";
  }
  return "UNKNOWN";
}

Session::Session(uint32_t id, bool isClient, int mtu, std::shared_ptr<const appctl::TrafficPattern> pattern)
    : id_(id),
      isClient_(isClient),
      mtu_(mtu),
      trafficPattern_(std::move(pattern)),
      readDeadline_(runtime::kNoDeadline.time_since_epoch().count()),
      writeDeadline_(runtime::kNoDeadline.time_since_epoch().count()),
      watchdog_(runtime::kNoDeadline.time_since_epoch().count()) {
  rttStat_.SetMaxAckDelay(std::chrono::milliseconds(1));
  rttStat_.SetRTOMultiplier(1.5);
  const int64_t now = common::UnixMicro(common::Now());
  lastRXTime_.store(now);
  lastTXTime_.store(now);
  heartbeatJitterMicros_.store(randomHeartbeatJitterMicros());
}

SessionPtr Session::NewSession(uint32_t id, bool isClient, int mtu,
                               std::shared_ptr<const appctl::TrafficPattern> pattern) {
  auto s = SessionPtr(new Session(id, isClient, mtu, std::move(pattern)));
  // Every queue change and every end wakes the session's waiters. The
  // listeners hold a weak reference: the trees live inside the session.
  std::weak_ptr<Session> weak = s;
  auto wake = [weak] {
    if (auto p = weak.lock()) p->notify();
  };
  // New segments to send and the end also wake the packet output task,
  // which waits apart.
  auto wakeAll = [weak] {
    if (auto p = weak.lock()) {
      p->notify();
      p->notifyOutput();
    }
  };
  for (segmentTree* t : {&s->sendQueue_, &s->sendBuf_, &s->recvBuf_, &s->recvQueue_}) {
    t->EmptyEvent().SetListener(wake);
    t->NotEmptyEvent().SetListener(t == &s->sendQueue_ ? std::function<void()>(wakeAll) : std::function<void()>(wake));
  }
  s->closedChan_->OnFire(wakeAll);
  for (const auto& sig : {s->inputErr_, s->outputErr_}) sig->OnFire(wake);
  return s;
}

Session::~Session() = default;

void Session::notify() {
  {
    std::lock_guard lk(waitMu_);
    gen_++;
  }
  waitCv_.notify_all();
}

uint64_t Session::generation() {
  std::lock_guard lk(waitMu_);
  return gen_;
}

void Session::waitChange(uint64_t seen, TimePoint deadline) {
  std::unique_lock lk(waitMu_);
  runtime::detail::WaitUntil(waitCv_, lk, deadline, [&] { return gen_ != seen; });
}

std::string Session::String() const {
  if (!conn_) return fmt::format("Session{{id={}}}", id_);
  return fmt::format("Session{{id={}, local={}, remote={}}}", id_, LocalAddr().String(), RemoteAddr().String());
}

net::Addr Session::LocalAddr() const {
  return conn_ ? conn_->LocalAddr() : net::Addr{};
}

net::Addr Session::RemoteAddr() const {
  if (!remoteAddr_.String().empty() || !remoteAddr_.network.empty()) return remoteAddr_;
  return conn_ ? conn_->RemoteAddr() : net::Addr{};
}

runtime::Error Session::SetReadDeadline(TimePoint t) {
  readDeadline_.store(t.time_since_epoch().count());
  notify();
  return {};
}

runtime::Error Session::SetWriteDeadline(TimePoint t) {
  writeDeadline_.store(t.time_since_epoch().count());
  notify();
  return {};
}

void Session::forwardStateTo(sessionState to) {
  int32_t cur = state_.load();
  while (cur < static_cast<int32_t>(to)) {
    if (state_.compare_exchange_weak(cur, static_cast<int32_t>(to))) {
      log::Tracef("{} {} => {}", String(), ToString(static_cast<sessionState>(cur)), ToString(to));
      notify();
      return;
    }
  }
}

Session::LowEntropyConfig Session::lowEntropySendConfig() const {
  if (!trafficPattern_ || !trafficPattern_->lowEntropy) return {};
  const auto& le = *trafficPattern_->lowEntropy;
  const int mode = static_cast<int>(le.mode.value_or(appctl::LowEntropyMode::LOW_ENTROPY_MODE_OFF));
  if (mode == 0 || !(isClient_ || clientUseLowEntropy_.load())) return {};
  return {mode, static_cast<int>(le.maskRotation.value_or(appctl::LowEntropyMaskRotation{})), true};
}

Error Session::writeWaitError(TimePoint deadline, const Error& closedErr) {
  if (runtime::Now() >= deadline) return errTimeout();
  // A local Close ends the wait at once, while the close request may still
  // be on its way.
  if (localClose_.load()) return errClosedPipe();
  if (outputErr_->Fired()) return errClosedPipe();
  if (closedChan_->Fired()) return closedErr;
  return {};
}

IoResult Session::Write(std::span<const uint8_t> p) {
  std::lock_guard wl(wLock_);
  if (writesEnded_.load()) return {0, errClosedPipe()};
  const auto st = State();
  if (st == sessionState::INITIALIZED) return {0, Errorf("{} is not ready for Write()", String())};
  if (st == sessionState::CLOSED) return {0, errClosedPipe()};

  if (isClient_ && st == sessionState::ATTACHED && !openSessionRequestSent_.exchange(true)) {
    std::unique_lock ol(oLock_, std::defer_lock);
    if (Error e = lockOutput(ol, fromRep(writeDeadline_.load()))) return {0, e};
    // A close that began while this write waited for the lock (ours, or the
    // answer to the peer's) went first: nothing of ours may follow it, and
    // nobody would send it.
    if (writesEnded_.load()) return {0, errClosedPipe()};
    auto seg = std::make_shared<segment>();
    auto m = std::make_unique<sessionStruct>();
    m->base.protocol = protocolType::openSessionRequest;
    m->sessionID = id_;
    m->seq = nextSend_.fetch_add(1);
    const bool carry = !lowEntropySendConfig().on && p.size() <= kMaxSessionPayloadLen;
    if (carry) {
      m->payloadLen = static_cast<uint16_t>(p.size());
      seg->payload.assign(p.begin(), p.end());
    }
    seg->meta = std::move(m);
    seg->transport = transport_;
    log::Tracef("{} writing {} bytes with open session request", String(), seg->payload.size());
    if (!sendQueue_.Insert(seg)) return {0, Errorf("insert {} to send queue failed", seg->String())};
    ol.unlock();
    if (carry && !p.empty()) return {p.size(), {}};
    if (carry) return {0, {}};
  }

  log::Tracef("{} writing {} bytes", String(), p.size());
  size_t total = 0;
  while (total < p.size()) {
    const size_t n = std::min(kMaxChunk, p.size() - total);
    auto r = writeChunk(p.subspan(total, n), fromRep(writeDeadline_.load()));
    if (!r) return {total, r.error()};
    if (*r == 0) return {total, {}};
    total += *r;
  }
  log::Tracef("{} wrote {} bytes", String(), total);
  if (!isClient_) {
    if (auto m = downloadBytes_.load()) m->Add(static_cast<int64_t>(total));
  }
  return {total, {}};
}

// The output task holds the output lock while it writes to the underlay,
// and that write blocks for as long as the peer reads nothing: a caller's
// wait for the lock ends, like its waits for room, with its write deadline
// or a local Close.
Error Session::lockOutput(std::unique_lock<outputLock>& ol, TimePoint deadline) {
  if (!oLock_.lockUntil(deadline, localClose_)) {
    if (Error e = writeWaitError(deadline, runtime::ErrEOF)) return e;
    return errTimeout();
  }
  ol = std::unique_lock<outputLock>(oLock_, std::adopt_lock);
  return {};
}

runtime::Result<size_t> Session::writeChunk(std::span<const uint8_t> chunk, TimePoint deadline) {
  if (chunk.size() > kMaxChunk) return runtime::ErrShortWrite;
  const auto le = lowEntropySendConfig();
  const uint32_t s0 = sendQueue_.MinSeq().value_or(0);
  auto f = maxFragmentSize(mtu_, transport_, le.on ? le.mode : 0);
  if (!f) return f.error();
  if (*f <= 0) return Errorf("MTU {} leaves no room for a payload", mtu_);
  const size_t fs = static_cast<size_t>(*f);
  const size_t n = chunk.size() <= fs ? 1 : (chunk.size() + fs - 1) / fs;

  while (true) {
    const uint64_t g = generation();
    if (n < sendQueue_.Remaining()) break;
    if (Error e = writeWaitError(deadline, runtime::ErrEOF)) return e;
    waitChange(g, deadline);
  }

  {
    std::unique_lock ol(oLock_, std::defer_lock);
    if (Error e = lockOutput(ol, deadline)) return e;
    // As for the open request: no fragment after a close under way.
    if (writesEnded_.load()) return errClosedPipe();
    size_t off = 0;
    for (size_t frag = n; frag-- > 0;) {
      if (Error e = writeWaitError(deadline, runtime::ErrEOF)) return e;
      const size_t len = std::min(chunk.size() - off, fs);
      auto d = std::make_unique<dataAckStruct>();
      d->base.protocol = isClient_ ? (le.on ? protocolType::dataClientToServerLowEntropy : protocolType::dataClientToServer)
                                   : (le.on ? protocolType::dataServerToClientLowEntropy : protocolType::dataServerToClient);
      d->sessionID = id_;
      d->seq = nextSend_.load();
      d->unAckSeq = nextRecv_.load();
      const int64_t window = int64_t(kTreeCap) - int64_t(recvBuf_.Len()) - int64_t(recvQueue_.Len());
      d->windowSize = static_cast<uint16_t>(std::clamp<int64_t>(window, 0, 65535));
      d->fragment = static_cast<uint8_t>(frag);
      if (le.on) {
        auto enc = lowEntropyEncodedPayloadLen(static_cast<int>(len), le.mode);
        if (!enc) return enc.error();
        d->payloadLen = static_cast<uint16_t>(*enc);
        d->lowEntropyMode = static_cast<uint8_t>(le.mode);
        d->extractedPayloadLen = static_cast<uint16_t>(len);
        d->lowEntropyMaskRotation = static_cast<uint8_t>(le.rotation);
      } else {
        d->payloadLen = static_cast<uint16_t>(len);
      }
      auto seg = std::make_shared<segment>();
      seg->meta = std::move(d);
      seg->payload.assign(chunk.begin() + off, chunk.begin() + off + len);
      seg->transport = transport_;
      nextSend_.fetch_add(1);
      if (!sendQueue_.Insert(seg)) return Errorf("insert {} to send queue failed", seg->String());
      off += len;
    }
  }

  // Wait until the queue has moved past what was first in it. An opening
  // client on the packet transport holds its data until the open response
  // arrives, which may be never: the caller's write deadline bounds this
  // wait as it bounds the wait for room (the fragments stay queued).
  while (true) {
    const uint64_t g = generation();
    auto m = sendQueue_.MinSeq();
    if (!m || *m > s0) break;
    if (Error e = writeWaitError(deadline, runtime::ErrEOF)) return e;
    waitChange(g, deadline);
  }
  if (isClient_) watchdog_.store(runtime::DeadlineAfter(kClientReadWatchdog).time_since_epoch().count());
  return chunk.size();
}

IoResult Session::Read(std::span<uint8_t> p) {
  std::lock_guard rl(rLock_);
  if (p.empty()) return {0, {}};
  // The watchdog a write armed serves the next Read only.
  struct consumeWatchdog {
    std::atomic<TimePoint::rep>& w;
    ~consumeWatchdog() { w.store(runtime::kNoDeadline.time_since_epoch().count()); }
  } consume{watchdog_};
  log::Tracef("{} trying to read {} bytes", String(), p.size());
  size_t copied = 0;
  while (true) {
    if (unreadOff_ < unreadBuf_.size()) {
      const size_t k = std::min(p.size() - copied, unreadBuf_.size() - unreadOff_);
      std::memcpy(p.data() + copied, unreadBuf_.data() + unreadOff_, k);
      copied += k;
      unreadOff_ += k;
      if (unreadOff_ == unreadBuf_.size()) {
        unreadBuf_.clear();
        unreadOff_ = 0;
      }
      if (copied == p.size() || unreadOff_ != 0) break;
    }
    const uint64_t g = generation();
    if (recvQueue_.Len() == 0) {
      if (copied > 0) break;
      // The caller's deadline; without one, a client gives up some time
      // after its last write.
      TimePoint deadline = fromRep(readDeadline_.load());
      if (deadline == runtime::kNoDeadline && isClient_) deadline = fromRep(watchdog_.load());
      if (runtime::Now() >= deadline) return {0, errTimeout()};
      if (localClose_.load()) return {0, errClosedPipe()};
      if (inputErr_->Fired()) return {0, runtime::ErrUnexpectedEOF};
      if (closedChan_->Fired()) return {0, runtime::ErrEOF};
      waitChange(g, deadline);
      continue;
    }
    auto seg = recvQueue_.DeleteMin();
    if (!seg) continue;
    if (isClient_ && seg->Protocol() == protocolType::openSessionResponse && State() == sessionState::ATTACHED)
      forwardStateTo(sessionState::ESTABLISHED);
    const size_t k = std::min(p.size() - copied, seg->payload.size());
    if (k > 0) std::memcpy(p.data() + copied, seg->payload.data(), k);
    copied += k;
    if (k < seg->payload.size()) {
      unreadBuf_ = std::move(seg->payload);
      unreadOff_ = k;
    }
    if (copied == p.size()) break;
  }
  log::Tracef("{} read {} bytes", String(), copied);
  if (!isClient_) {
    if (auto m = uploadBytes_.load()) m->Add(static_cast<int64_t>(copied));
  }
  return {copied, {}};
}

runtime::Error Session::Close() {
  localClose_.store(true);
  notify();
  oLock_.wake();
  // Close is idempotent: a second one neither waits nor hurries the first
  // (only the underlay's close does that).
  if (closeRequested_.load()) return {};
  closeWithError({}, fromRep(writeDeadline_.load()));
  return {};
}

Error Session::attach(const UnderlayPtr& u, const net::Addr& remote, TransportProtocol t) {
  conn_ = u;
  remoteAddr_ = remote;
  transport_ = t;
  forwardStateTo(sessionState::ATTACHED);
  ready_->Fire();
  return startTasks(true);
}

Error Session::attachWithoutOutputTask(const UnderlayPtr& u, const net::Addr& remote, TransportProtocol t) {
  conn_ = u;
  remoteAddr_ = remote;
  transport_ = t;
  forwardStateTo(sessionState::ATTACHED);
  ready_->Fire();
  return startTasks(false);
}

Error Session::startTasks(bool output) {
  wg_.Add(output ? 2 : 1);
  auto self = shared_from_this();
  Error failed;
  auto start = [&](std::function<void()> fn) {
    if (failed) {
      wg_.Done();
      return;
    }
    if (Error e = runtime::Go(std::move(fn))) {
      failed = e;
      wg_.Done();
    }
  };
  start([self] {
    self->runInputLoop();
    self->wg_.Done();
  });
  if (output) {
    start([self] {
      self->runOutputLoop();
      self->wg_.Done();
    });
  }
  if (!failed) return {};
  // Without both tasks nothing would read or send for this session, which
  // would still look open. It never opened: it closes without a close
  // request, and a task that did start ends on the close.
  Error e = Error::Wrap(failed, fmt::format("{} cannot start its tasks", String()));
  forwardStateTo(sessionState::CLOSED);
  closeWithError(e);
  return e;
}

bool Session::deliver(segmentPtr s, const runtime::SignalPtr& done) {
  while (true) {
    if (closedChan_->Fired() || (done && done->Fired())) return false;
    auto st = recvChan_.Send(s, runtime::DeadlineAfter(std::chrono::milliseconds(20)));
    if (st == runtime::ChanStatus::Ok) return true;
    if (st == runtime::ChanStatus::Closed) return false;
  }
}

void Session::waitTasks() {
  wg_.Wait();
}

void Session::runInputLoop() {
  while (true) {
    segmentPtr s;
    if (recvChan_.Recv(s) != runtime::ChanStatus::Ok) return;
    if (closedChan_->Fired()) return;
    if (Error err = input(s)) {
      Error e = Error::Wrap(err, "input() failed");
      log::Debugf("{} {}", String(), e.Text());
      if (!inputHasErr_.exchange(true)) inputErr_->Fire();
      closeWithError(e);
      return;
    }
  }
}

Error Session::input(const segmentPtr& s) {
  const auto t = static_cast<uint8_t>(s->Protocol());
  const bool accepted = t == 4 || t == 5 ||
                        (isClient_ ? (t == 3 || t == 7 || t == 9 || t == 11) : (t == 2 || t == 6 || t == 8 || t == 10));
  if (!accepted) return stderror::InvalidArgument;
  if (s->block) {
    std::lock_guard lk(blockMu_);
    const std::string user = s->block->BlockContext().UserName;
    if (block_) {
      const std::string have = block_->BlockContext().UserName;
      if (have.empty()) return Errorf("{} cipher block user name is not set", String());
      if (have != user)
        return Errorf("{} cipher block user name \"{}\" is different from {} cipher block user name \"{}\"", String(),
                      have, s->String(), user);
    }
    block_ = s->block;
    if (!isClient_) {
      if (Error e = adoptServerUserPolicy(*s, user)) return e;
    }
    if (userName_.empty()) userName_ = user;
    if (!isClient_ && !userName_.empty() && !uploadBytes_.load()) {
      const std::string group = "user - " + userName_;
      uploadBytes_.store(metrics::RegisterCounter(group, "UploadBytes", true));
      downloadBytes_.store(metrics::RegisterCounter(group, "DownloadBytes", true));
    }
  }
  lastRXTime_.store(common::UnixMicro(common::Now()));
  if (!isClient_ && t == static_cast<uint8_t>(protocolType::dataClientToServerLowEntropy))
    clientUseLowEntropy_.store(true);
  switch (t) {
    case 2: case 3: case 6: case 7: case 10: case 11: {
      if (Error e = inputData(s)) return e;
      if (isClient_ && transport_ == TransportProtocol::UDPTransport && State() == sessionState::ATTACHED &&
          s->Protocol() == protocolType::openSessionResponse) {
        forwardStateTo(sessionState::ESTABLISHED);
        wakePacketOutput();
      }
      return {};
    }
    case 4: case 5:
      if (transport_ == TransportProtocol::UDPTransport) return inputClosePacket(s);
      return inputClose(s);
    default: return inputAck(s);
  }
}

Error Session::inputData(const segmentPtr& s) {
  if (transport_ == TransportProtocol::TCPTransport) {
    // Wait for room in the receive queue, or give up when the session ends.
    while (true) {
      const uint64_t g = generation();
      if (closedChan_->Fired()) return {};
      if (recvQueue_.Remaining() > 0) break;
      waitChange(g, runtime::kNoDeadline);
    }
    if (!recvQueue_.Insert(s)) return Errorf("inputData() failed: insert {} to receive queue failed", s->String());
  } else if (transport_ == TransportProtocol::UDPTransport) {
    if (Error e = inputDataPacket(s)) return e;
  } else {
    return Errorf("unsupported transport protocol {}", ToString(transport_));
  }
  if (!isClient_ && s->Protocol() == protocolType::openSessionRequest && State() == sessionState::ATTACHED) {
    {
      std::unique_lock ol(oLock_);
      std::string user;
      {
        std::lock_guard lk(blockMu_);
        user = userName_;
      }
      if (!user.empty()) {
        auto [ok, err] = checkQuota(user);
        if (err) log::Debugf("{} checkQuota() failed: {}", String(), err.Text());
        if (!ok) {
          // A check that cannot be made refuses the session as well: an
          // unmeasured user must not go on unlimited.
          if (!err) {
            status_ = static_cast<uint8_t>(statusCode::quotaExhausted);
            log::Debugf("Closing {} because user {} used all the quota", String(), user);
          }
          ol.unlock();
          closeWithError({});
          return {};
        }
      }
      auto seg = std::make_shared<segment>();
      auto m = std::make_unique<sessionStruct>();
      m->base.protocol = protocolType::openSessionResponse;
      m->sessionID = id_;
      m->seq = nextSend_.fetch_add(1);
      seg->meta = std::move(m);
      seg->transport = transport_;
      log::Tracef("{} writing open session response", String());
      if (!sendQueue_.Insert(seg)) return Errorf("inputData() failed: insert {} to send queue failed", seg->String());
    }
    forwardStateTo(sessionState::ESTABLISHED);
  }
  return {};
}

Error Session::adoptServerUserPolicy(const segment& s, const std::string& user) {
  Policy taken;
  if (s.serverUserPolicy) taken = *s.serverUserPolicy;
  if (taken.name.empty() && pendingServerUserPolicies_) {
    auto it = pendingServerUserPolicies_->find(user);
    if (it != pendingServerUserPolicies_->end()) taken = it->second;
  }
  pendingServerUserPolicies_.reset();
  if (userPolicy_) {
    if (userPolicy_->name != user)
      return Errorf("{} user policy name \"{}\" is different from cipher block user name \"{}\"", String(),
                    userPolicy_->name, user);
    if (!taken.name.empty() && taken.name != userPolicy_->name)
      return Errorf("{} user policy name \"{}\" is different from segment user policy name \"{}\"", String(),
                    userPolicy_->name, taken.name);
    return {};
  }
  if (!taken.name.empty()) {
    if (taken.name != user)
      return Errorf("{} segment user policy name \"{}\" is different from cipher block user name \"{}\"", String(),
                    taken.name, user);
    userPolicy_ = std::make_shared<const Policy>(std::move(taken));
  }
  return {};
}

std::pair<bool, Error> Session::checkQuota(const std::string& user) {
  std::shared_ptr<const Policy> policy;
  {
    std::lock_guard lk(blockMu_);
    policy = userPolicy_;
  }
  if (!policy) return {false, Error::New("no registered user")};
  if (policy->name != user) return {false, Errorf("user {} is not found", user)};
  if (policy->quotas.empty()) return {true, {}};
  const std::string groupName = "user - " + user;
  auto group = metrics::GetMetricGroupByName(groupName);
  if (!group) return {false, Errorf("metric group {} is not found", groupName)};
  auto counter = [&](const char* name) -> std::shared_ptr<metrics::Counter> {
    return std::dynamic_pointer_cast<metrics::Counter>(group->GetMetric(name));
  };
  auto up = counter("UploadBytes");
  if (!up) return {false, Errorf("metric {} in group {} is not found", "UploadBytes", groupName)};
  auto down = counter("DownloadBytes");
  if (!down) return {false, Errorf("metric {} in group {} is not found", "DownloadBytes", groupName)};
  const auto now = common::Now();
  for (const auto& q : policy->quotas) {
    const auto from = now - std::chrono::hours(24) * q.days.value_or(0);
    const int64_t used = up->DeltaBetween(from, now) + down->DeltaBetween(from, now);
    if (q.megabytes.value_or(0) < used / 1048576) return {false, {}};
  }
  return {true, {}};
}

void Session::setServerUserPolicies(std::shared_ptr<const Policy> policy,
                                    std::optional<std::map<std::string, Policy>> pending) {
  std::lock_guard lk(blockMu_);
  if (policy && !policy->name.empty()) userPolicy_ = std::move(policy);
  pendingServerUserPolicies_ = std::move(pending);
}

Error Session::inputClose(const segmentPtr& s) {
  {
    std::lock_guard ol(oLock_);
    if (s->Protocol() == protocolType::closeSessionRequest) {
      segment seg;
      auto m = std::make_unique<sessionStruct>();
      m->base.protocol = protocolType::closeSessionResponse;
      m->sessionID = id_;
      m->seq = nextSend_.fetch_add(1);
      seg.meta = std::move(m);
      seg.transport = transport_;
      // The response leaves at once, but on purpose not ahead of what is
      // queued: on the stream transport the peer takes every sequence number
      // in turn, and what the output task has not sent yet (our own close
      // request, say) holds lower numbers, which would never go out after it.
      if (transport_ == TransportProtocol::TCPTransport) {
        if (Error err = outputQueued()) return Errorf("output() failed: {}", err.Text());
      }
      // A close that could not wait for the lock (held here, or by the
      // output task) has dropped what was queued, so the peer would wait
      // for those numbers for ever: nothing more leaves, not even the
      // answer. The flag is set before the queue is dropped, and nothing is
      // queued while the lock is held here, so an answer sent goes after
      // everything below it.
      if (queueDropped_.load()) {
        log::Debugf("{} dropped what was queued: the close request goes unanswered", String());
      } else if (Error err = output(seg)) {
        return Errorf("output() failed: {}", err.Text());
      }
      auto* req = toSessionStruct(s->meta.get());
      if (req && req->statusCode == static_cast<uint8_t>(statusCode::quotaExhausted))
        log::Infof("Remote requested to shut down the session because user has exhausted quota");
      else
        log::Debugf("Remote requested to shut down {}", String());
    } else {
      log::Debugf("Remote received the request from {} to shut down", String());
    }
    // Nothing of ours after the answer: the peer keeps none of it.
    writesEnded_.store(true);
  }
  closeWithError({});
  return {};
}

Error Session::output(segment& s) {
  if (transport_ == TransportProtocol::TCPTransport) {
    if (Error err = conn_->writeOneSegment(s, nullptr))
      return Errorf("TCPUnderlay.writeOneSegment() failed: {}", err.Text());
  } else if (transport_ == TransportProtocol::UDPTransport) {
    const net::Addr peer = RemoteAddr();
    if (Error err = conn_->writeOneSegment(s, &peer)) {
      // A server session whose cipher is not known yet: the retransmission
      // timer sends the segment again later.
      if (runtime::Is(err, stderror::NotReady)) {
        log::Tracef("UDPUnderlay.writeOneSegment() failed: {}. Will retry later.", err.Text());
        return {};
      }
      return Errorf("UDPUnderlay.writeOneSegment() failed: {}", err.Text());
    }
  } else {
    return Errorf("unsupported transport protocol {}", ToString(transport_));
  }
  if (auto seq = s.Seq()) lastSend_.store(*seq);
  lastTXTime_.store(common::UnixMicro(common::Now()));
  // The close waits for this very segment: lastSend_ is no witness, since
  // a retransmission moves it back.
  if (s.Protocol() == protocolType::closeSessionRequest) closeRequestSent_.store(true);
  notify();
  return {};
}

void Session::failOutput(const Error& err) {
  log::Debugf("{} {}", String(), err.Text());
  if (!outputHasErr_.exchange(true)) outputErr_->Fire();
}

void Session::runOutputLoop() {
  if (transport_ == TransportProtocol::UDPTransport) {
    runOutputLoopPacket();
    return;
  }
  if (transport_ != TransportProtocol::TCPTransport) {
    Error err = Errorf("unsupported transport protocol {}", ToString(transport_));
    failOutput(err);
    closeWithError(err);
    return;
  }
  while (true) {
    const uint64_t g = generation();
    if (closedChan_->Fired()) return;
    if (sendQueue_.Len() > 0) {
      runOutputOnceStream();
      continue;
    }
    waitChange(g, runtime::kNoDeadline);
  }
}

void Session::runOutputOnceStream() {
  // Nothing more goes out once output failed: the loop waits for the close
  // the failure leads to.
  if (outputHasErr_.load()) {
    closedChan_->Wait();
    return;
  }
  Error failed;
  {
    std::lock_guard ol(oLock_);
    if (Error err = outputQueued()) failed = Error::Wrap(Error::New(err.Text()), "output() failed");
  }
  if (failed) {
    failOutput(failed);
    closeWithError(failed);
  }
}

Error Session::outputQueued() {
  while (auto seg = sendQueue_.DeleteMin()) {
    if (Error err = output(*seg)) return err;
  }
  return {};
}

void Session::closeWithError(const Error& err, TimePoint deadline) {
  writesEnded_.store(true);
  if (closeRequested_.exchange(true)) {
    // A second close (the underlay's, a caller's) wants it over: the first
    // stops waiting for its close request.
    if (!closeHurry_.exchange(true)) {
      notify();
      oLock_.wake();
    }
    return;
  }
  if (err)
    log::Debugf("Closing {} with error {}", String(), err.Text());
  else
    log::Debugf("Closing {}", String());
  // Both waits below (for the output lock, and for the output task to send
  // the close request in order) end by the caller's deadline, after
  // kCloseWait at most, or at once on a second close.
  const TimePoint until = std::min(runtime::DeadlineAfter(kCloseWait), deadline);
  const auto st = State();
  if (st == sessionState::ATTACHED || st == sessionState::ESTABLISHED) {
    if (!oLock_.lockUntil(until, closeHurry_)) {
      log::Debugf("{} output is stuck: closing without a close request", String());
    } else {
      auto seg = std::make_shared<segment>();
      auto m = std::make_unique<sessionStruct>();
      m->base.protocol = protocolType::closeSessionRequest;
      m->sessionID = id_;
      m->seq = nextSend_.fetch_add(1);
      m->statusCode = status_;
      seg->meta = std::move(m);
      seg->transport = transport_;
      // With an error, or no time left to wait, the request leaves now;
      // otherwise it goes behind what is queued, in order.
      bool writeNow = static_cast<bool>(err) || runtime::Now() >= until || closeHurry_.load();
      if (!writeNow && !sendQueue_.Insert(seg)) writeNow = true;
      if (writeNow) {
        // What is queued goes first, on purpose, even for a request that
        // must leave at once: the peer takes every sequence number in turn
        // (over UDP it holds what comes after a gap until the gap fills),
        // and a request that skipped them would leave them unsent.
        Error e = outputQueued();
        if (!e) e = output(*seg);
        if (e) log::Debugf("output() failed: {}", e.Text());
        oLock_.unlock();
      } else {
        oLock_.unlock();
        bool late = false;
        while (true) {
          const uint64_t g = generation();
          if (closeRequestSent_.load()) break;
          if (runtime::Now() >= until || outputHasErr_.load() || closeHurry_.load()) {
            late = true;
            break;
          }
          waitChange(g, until);
        }
        // Still queued: sent now, with what is queued ahead of it and in
        // order, if the lock is free (the time to wait for it is spent).
        // Under the lock the output task cannot be sending it at the same
        // moment.
        if (late && oLock_.lockUntil(until, closeHurry_)) {
          if (!closeRequestSent_.load()) {
            if (Error e = outputQueued()) log::Debugf("output() failed: {}", e.Text());
          }
          oLock_.unlock();
        }
      }
    }
  }
  // The application queues nothing once writesEnded_ is set, so what is
  // here now is what the drop loses.
  if (sendQueue_.Len() > 0 || sendBuf_.Len() > 0) queueDropped_.store(true);
  sendQueue_.DeleteAll();
  sendBuf_.DeleteAll();
  state_.store(static_cast<int32_t>(sessionState::CLOSED));
  closedChan_->Fire();
  recvChan_.Close();
  notify();
  log::Debugf("Closed {}", String());
  metrics::Connections().CurrEstablished->Add(-1);
}

}  // namespace zantor::protocol::mieru::protocol
