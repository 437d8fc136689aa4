#include "platform/wireguard/device.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>

#include "platform/crypto/random.h"
#include "platform/encoding/base64.h"
#include "platform/wireguard/device_impl.h"
#include "runtime/errorf.h"
#include "runtime/task.h"

namespace zantor::platform::wireguard {

namespace {

using runtime::Duration;
using runtime::TimePoint;

constexpr size_t kMaxPacket = 65535;
// Room in front of a packet read from the packet device for the transport
// header, so plain messages are sealed in place.
constexpr size_t kHeadroom = kTransportHeaderSize;

size_t paddingFor(size_t len, int mtu) {
  size_t last = len;
  if (mtu > 0 && last > size_t(mtu)) last %= size_t(mtu);
  size_t padded = (last + 15) & ~size_t(15);
  if (mtu > 0 && padded > size_t(mtu)) padded = size_t(mtu);
  return padded - last;
}

Duration jitter() {
  return std::chrono::milliseconds(crypto::FastRandomUint64() % 334);
}

// A handshake that traffic waits for (the peer has no session to send on)
// is retransmitted a few times well before the rekey timeout, each time
// twice as late, and only then on the regular schedule. A responder drops
// an initiation that comes within its flood interval of the last one it
// took from the same key (tens of milliseconds), or whose timestamp is not
// later than that one's: a program that starts again at once, with the same
// key, loses its first initiation that way and would wait the whole rekey
// timeout. The first delay is far past those intervals and past a quick
// round trip, so that a response on its way is rarely overtaken; up to a
// quarter more, at random, keeps devices that started together apart.
constexpr int kQuickRetries = 3;
constexpr Duration kQuickRetryDelay = std::chrono::milliseconds(250);

Duration quickRetryDelay(int done) {
  auto base = std::chrono::duration_cast<std::chrono::milliseconds>(kQuickRetryDelay * (int64_t(1) << done));
  return base + std::chrono::milliseconds(crypto::FastRandomUint64() % uint64_t(base.count() / 4 + 1));
}

void nonceOf(uint64_t counter, uint8_t out[12]) {
  std::memset(out, 0, 4);
  StoreLE64(out + 4, counter);
}

bool usable(const KeypairPtr& kp, TimePoint now) {
  return kp && now - kp->created < kRejectAfterTime && kp->sendNonce.load() < kRejectAfterMessages;
}

// The source address of an inner packet (after a length check), or an
// empty span.
std::span<const uint8_t> innerSource(std::span<uint8_t>& pkt) {
  if (pkt.empty()) return {};
  int version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) {
    size_t total = size_t(pkt[2]) << 8 | pkt[3];
    if (total < 20 || total > pkt.size()) return {};
    pkt = pkt.first(total);
    return pkt.subspan(12, 4);
  }
  if (version == 6 && pkt.size() >= 40) {
    size_t total = (size_t(pkt[4]) << 8 | pkt[5]) + 40;
    if (total > pkt.size()) return {};
    pkt = pkt.first(total);
    return pkt.subspan(8, 16);
  }
  return {};
}

// The type field of a message of kind k sent now: the published one, or
// the obfuscation's (which fails when the kind has no value).
Result<uint32_t> messageType(const ObfuscationPtr& ob, MessageKind k) {
  if (!ob) return uint32_t(k);
  return ob->TypeValue(k);
}

std::span<const uint8_t> innerDestination(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return {};
  int version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) return pkt.subspan(16, 4);
  if (version == 6 && pkt.size() >= 40) return pkt.subspan(24, 16);
  return {};
}

}  // namespace

std::string PeerName(const Key& pub) {
  std::string b = encoding::StdBase64.Encode(pub);
  return "peer(" + b.substr(0, 4) + "…" + b.substr(b.size() - 5, 4) + ")";
}

// ---- work queue ----

void WorkQueue::Post(std::function<void()> fn) {
  runtime::CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    q_.push_back(std::move(fn));
    wake = waker_;
  }
  if (wake) wake();
  cv_.notify_all();
}

bool WorkQueue::PostHandshake(HandshakeJob job) {
  runtime::CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    if (closed_ || jobs_.size() >= handshakeCap_) return false;
    jobs_.push_back(std::move(job));
    wake = waker_;
  }
  if (wake) wake();
  cv_.notify_all();
  return true;
}

size_t WorkQueue::HandshakeLen() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void WorkQueue::RunControl(runtime::Chan<TunEvent>& events, const std::function<void(TunEvent)>& onEvent,
                           const std::function<void(HandshakeJob&)>& onHandshake) {
  bool eventsOpen = true;
  for (;;) {
    // An event that came while work kept the task busy.
    TunEvent ev;
    if (eventsOpen) {
      auto st = events.TryRecv(ev);
      if (st == runtime::ChanStatus::Ok) {
        onEvent(ev);
        continue;
      }
      if (st == runtime::ChanStatus::Closed) eventsOpen = false;
    }
    std::function<void()> fn;
    std::optional<HandshakeJob> job;
    {
      std::unique_lock lk(mu_);
      if (q_.empty() && jobs_.empty() && !closed_) {
        if (!eventsOpen) {
          cv_.wait(lk, [&] { return closed_ || !q_.empty() || !jobs_.empty(); });
        } else {
          // Waits for an event; posted work ends the wait through the
          // context, as the events channel cannot be woken otherwise.
          auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
          waker_ = cancel;
          lk.unlock();
          auto st = events.Recv(ev, ctx);
          cancel();
          lk.lock();
          waker_ = nullptr;
          if (st == runtime::ChanStatus::Closed) eventsOpen = false;
          if (st == runtime::ChanStatus::Ok) {
            lk.unlock();
            onEvent(ev);
          }
          continue;
        }
      }
      if (closed_) return;
      if (!q_.empty()) {
        fn = std::move(q_.front());
        q_.pop_front();
      } else {
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
    }
    if (fn) {
      fn();
    } else {
      onHandshake(*job);
    }
  }
}

void WorkQueue::RunHandshakes(const std::function<void(HandshakeJob&)>& onHandshake) {
  for (;;) {
    HandshakeJob job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !jobs_.empty(); });
      if (closed_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    onHandshake(job);
  }
}

void WorkQueue::Close() {
  runtime::CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    jobs_.clear();
    wake = waker_;
  }
  if (wake) wake();
  cv_.notify_all();
}

// ---- the device ----

std::shared_ptr<Device> Device::New(std::shared_ptr<TunDevice> tun, BindPtr bind, Logger log, int workers,
                                    ShaperPtr shaper) {
  auto d = std::shared_ptr<Device>(new Device());
  auto im = std::make_shared<Impl>();
  im->tun = std::move(tun);
  im->bind = std::move(bind);
  im->log = std::move(log);
  im->shaper = std::move(shaper);
  if (im->shaper) im->shaper->SetLogger(im->log);
  // One handshake worker keeps up with the handshakes of many peers (a
  // client's peer makes one every two minutes); more are only for a server
  // that answers many clients.
  im->workers = std::max(1, workers);
  auto mtu = im->tun->MTU();
  if (mtu) {
    im->mtu = *mtu;
  } else {
    im->error(fmt::format("Trouble determining MTU, assuming default: {}", mtu.error()));
  }
  d->impl_ = im;
  im->start();
  return d;
}

Device::~Device() {
  Close();
}

Error Device::IpcSet(std::string_view text) {
  return impl_->ipcSet(text);
}

std::string Device::IpcGet() {
  return impl_->ipcGet();
}

void Device::Close() {
  if (impl_) impl_->close();
}

DeviceStats Device::Stats() const {
  auto& s = impl_->stats;
  return {s.handshakesCompleted.load(), s.initiationsSent.load(), s.cookieRepliesSent.load(),
          s.cookieRepliesTaken.load(), s.keepalivesSent.load(), s.keepalivesReceived.load(),
          s.packetsDropped.load()};
}

int Device::TasksForTesting() const {
  std::lock_guard lk(impl_->tasksMu);
  return impl_->tasks;
}

void Device::SetUnderLoadForTesting(bool on) {
  impl_->forcedUnderLoad = on;
}

bool Device::SettleForTesting() {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  impl_->control.Post([ran] { ran->set_value(); });
  // Real time, not the runtime's clock, which a test may hold still; a
  // closed queue drops the work and the wait ends at the limit.
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

ObfuscationPtr Device::Impl::obfuscation() const {
  if (!shaper) return nullptr;
  auto ob = shaper->Current();
  return ob && !ob->Plain() ? ob : nullptr;
}

Error Device::Impl::spawn(std::function<void()> fn) {
  {
    std::lock_guard lk(tasksMu);
    ++tasks;
  }
  auto self = shared_from_this();
  Error e = runtime::Go([self, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(self->tasksMu);
    --self->tasks;
    self->tasksCv.notify_all();
  });
  if (e) {
    error(fmt::format("cannot start a device task: {}", e));
    std::lock_guard lk(tasksMu);
    --tasks;
  }
  return e;
}

void Device::Impl::start() {
  auto self = shared_from_this();
  // The control task is the first handshake worker and takes the packet
  // device's events; a one-peer device runs it, the packet device's reader
  // and, once up, one task per receive function of the bind.
  Error e = spawn([self] { self->controlLoop(); });
  for (int i = 2; i <= workers && !e; ++i) e = spawn([self, i] { self->handshakeWorker(i); });
  if (!e) e = spawn([self] { self->tunReadLoop(); });
  // A device missing one of its tasks would look alive and never move a
  // packet: it closes, so what uses it fails at once.
  if (e) close();
}

void Device::Impl::controlLoop() {
  verbose("Routine: handshake worker 1 - started");
  control.RunControl(
      tun->Events(), [this](TunEvent ev) { onTunEvent(ev); }, [this](HandshakeJob& job) { handleHandshake(job); });
  verbose("Routine: handshake worker 1 - stopped");
}

void Device::Impl::onTunEvent(TunEvent ev) {
  if (closed) return;
  bool missingTask = false;
  {
    std::lock_guard lk(upMu);
    if (ev == TunEvent::Up) {
      if (Error e = upLocked()) {
        error(fmt::format("Unable to update bind: {}", e));
        missingTask = runtime::Is(e, runtime::ErrNoTask);
      }
    } else if (ev == TunEvent::Down) {
      downLocked();
    } else if (ev == TunEvent::MTUUpdate) {
      if (auto m = tun->MTU()) mtu = *m;
    }
  }
  // Up without the task that receives what the peers send, the device would
  // send handshakes and never hear an answer: as at its start, a device
  // missing a task closes, so what uses it fails at once rather than at its
  // timeout. This is the control task, which the close does not wait for.
  if (missingTask) close(1);
}

Error Device::Impl::upLocked() {
  if (up || closed) return {};
  uint16_t port;
  {
    std::shared_lock lk(stateMu);
    port = listenPort;
  }
  auto opened = bind->Open(port);
  if (!opened) return opened.error();
  up = true;
  uint64_t epoch = ++bindEpoch;
  auto self = shared_from_this();
  int n = 0;
  for (auto& fn : opened->first) {
    std::string name = "v" + std::to_string(++n);
    if (Error e = spawn([self, fn, name, epoch] { self->receiveLoop(fn, name, epoch); })) {
      // An open bind nobody reads is down in all but name.
      downLocked();
      return e;
    }
  }
  verbose("Device started");
  std::vector<PeerPtr> ps;
  {
    std::shared_lock lk(stateMu);
    for (auto& [k, p] : peers) ps.push_back(p);
  }
  // A peer with a persistent keepalive announces itself at once.
  for (auto& p : ps) {
    bool keep;
    {
      std::lock_guard lk(p->mu);
      keep = p->persistentKeepalive > 0;
    }
    if (keep) control.Post([self, p] { self->sendKeepalive(p); });
  }
  return {};
}

void Device::Impl::downLocked() {
  if (!up) return;
  up = false;
  bind->Close();
}

void Device::Impl::close(int own) {
  std::call_once(closeOnce, [&] {
    verbose("Device closing");
    closed = true;
    {
      std::lock_guard lk(upMu);
      up = false;
    }
    tun->Close();
    bind->Close();
    control.Close();
    {
      std::unique_lock lk(stateMu);
      auto all = peers;
      for (auto& [k, p] : all) removePeerLocked(p);
    }
    if (shaper) shaper->DeviceClosed();
    // The tasks end on their own now; wait for them (in real time, and
    // not forever: a bind that does not wake its reader must not hang the
    // caller), so nothing of the device runs after Close returns.
    std::unique_lock lk(tasksMu);
    tasksCv.wait_for(lk, std::chrono::seconds(2), [&] { return tasks <= own; });
    verbose("Device closed");
  });
}

// ---- packets from the packet device ----

void Device::Impl::tunReadLoop() {
  verbose("Routine: TUN reader - started");
  // Room for the header before each packet and for padding and the tag
  // after it.
  ReadSlots slots(*tun, 16, kHeadroom, 16 + kTagSize);
  int failures = 0;
  while (!closed) {
    auto r = tun->Read(slots.bufs, slots.sizes, kHeadroom);
    if (!r) {
      if (closed || r.error().HasKind(runtime::ErrorKind::Closed)) break;
      error(fmt::format("Failed to read packet from TUN device: {}", r.error()));
      if (++failures > 10) break;
      continue;
    }
    failures = 0;
    for (size_t i = 0; i < *r && i < slots.bufs.size(); ++i) {
      size_t size = slots.sizes[i];
      if (size == 0) continue;
      std::span<uint8_t> slot = slots.Slot(i);
      auto dst = innerDestination(std::span<const uint8_t>(slot.data() + kHeadroom, size));
      if (dst.empty()) continue;
      Peer* raw = allowed.Lookup(dst);
      if (!raw) continue;
      PeerPtr p = raw->shared_from_this();
      sendData(p, slot, kHeadroom, size);
    }
  }
  verbose("Routine: TUN reader - stopped");
}

void Device::Impl::sendData(const PeerPtr& p, std::span<uint8_t> buf, size_t headroom, size_t len) {
  TimePoint now = runtime::Now();
  KeypairPtr kp;
  EndpointPtr ep;
  {
    std::lock_guard lk(p->mu);
    if (p->removed) return;
    if (usable(p->current, now)) kp = p->current;
    ep = p->endpoint;
    if (!kp) {
      if (p->staged.size() >= kMaxStagedPackets) p->staged.pop_front();
      p->staged.emplace_back(buf.begin() + long(headroom), buf.begin() + long(headroom + len));
    }
  }
  auto self = shared_from_this();
  if (!kp) {
    control.Post([self, p] { self->sendInitiation(p, false); });
    return;
  }
  uint64_t nonce = kp->sendNonce.fetch_add(1);
  if (nonce >= kRejectAfterMessages) {
    kp->sendNonce = kRejectAfterMessages;
    {
      std::lock_guard lk(p->mu);
      p->staged.emplace_back(buf.begin() + long(headroom), buf.begin() + long(headroom + len));
    }
    control.Post([self, p] { self->sendInitiation(p, false); });
    return;
  }
  if (!ep) return;

  ObfuscationPtr ob = obfuscation();
  auto type = messageType(ob, MessageKind::Transport);
  if (!type) return;
  size_t pad = paddingFor(len, mtu.load());
  if (headroom + len + pad + kTagSize > buf.size()) pad = 0;
  uint8_t* msg = buf.data() + headroom - kTransportHeaderSize;
  StoreLE32(msg, *type);
  StoreLE32(msg + 4, kp->remoteIndex);
  StoreLE64(msg + 8, nonce);
  std::memset(msg + kTransportHeaderSize + len, 0, pad);
  size_t plain = len + pad;
  uint8_t n12[12];
  nonceOf(nonce, n12);
  {
    std::lock_guard lk(kp->sendMu);
    std::span<uint8_t> body(msg + kTransportHeaderSize, plain + kTagSize);
    if (kp->send.Seal(body, n12, body.first(plain), {})) return;
  }
  size_t total = kTransportHeaderSize + plain + kTagSize;
  std::span<uint8_t> datagram(msg, total);
  std::vector<uint8_t> junked;
  // A keepalive goes without junk; everything else gets s4 bytes in front.
  if (ob && total != kKeepaliveSize) {
    size_t j = ob->HeaderJunk(MessageKind::Transport);
    if (j > 0) {
      junked.resize(j + total);
      ob->FillJunk(std::span(junked).first(j));
      std::memcpy(junked.data() + j, msg, total);
      datagram = junked;
    }
  }
  // The timers first: an answer may arrive (and arm the keepalive timer)
  // before Send returns, and must not be undone by this send's events.
  {
    std::lock_guard lk(p->mu);
    timersAnySent(*p);
    timersTraversal(p);
    if (len > 0) timersDataSent(p);
  }
  Error e = bind->Send({&datagram, 1}, ep);
  if (e) {
    error(fmt::format("{} - Failed to send data packets: {}", p->name, e));
    return;
  }
  if (ob) ob->Counted(1);
  p->txBytes += datagram.size();
  if (len == 0) stats.keepalivesSent++;
  if (kp->initiator && (nonce > kRekeyAfterMessages || now - kp->created > kRekeyAfterTime))
    control.Post([self, p] { self->sendInitiation(p, false); });
}

void Device::Impl::sendStaged(const PeerPtr& p) {
  std::deque<std::vector<uint8_t>> pending;
  {
    std::lock_guard lk(p->mu);
    if (!usable(p->current, runtime::Now())) return;
    pending.swap(p->staged);
  }
  std::vector<uint8_t> buf;
  for (auto& pkt : pending) {
    buf.assign(kHeadroom + pkt.size() + 16 + kTagSize, 0);
    if (!pkt.empty()) std::memcpy(buf.data() + kHeadroom, pkt.data(), pkt.size());
    sendData(p, buf, kHeadroom, pkt.size());
  }
}

void Device::Impl::sendKeepalive(const PeerPtr& p) {
  {
    std::lock_guard lk(p->mu);
    if (!p->staged.empty() || p->removed) return;
  }
  verbose(fmt::format("{} - Sending keepalive packet", p->name));
  std::vector<uint8_t> buf(kHeadroom + 16 + kTagSize);
  sendData(p, buf, kHeadroom, 0);
}

void Device::Impl::sendInitiation(const PeerPtr& p, bool retry, bool quick) {
  if (closed) return;
  ObfuscationPtr ob = obfuscation();
  std::vector<uint8_t> msg;
  EndpointPtr ep;
  {
    Identity id;
    {
      std::shared_lock lk(stateMu);
      id = identity;
    }
    std::lock_guard lk(p->mu);
    if (p->removed) return;
    if (!retry) p->handshakeAttempts = 0;
    TimePoint now = runtime::Now();
    // A quick retransmission comes before the rekey timeout by design; only
    // its own timer sends it.
    if (!quick && p->hs.lastSentHandshake != TimePoint{} && now - p->hs.lastSentHandshake < kRekeyTimeout)
      return;
    p->hs.lastSentHandshake = now;
    if (!retry) p->quickRetries = 0;
    if (quick) p->quickRetries++;
    verbose(fmt::format("{} - Sending handshake initiation", p->name));
    auto type = messageType(ob, MessageKind::Initiation);
    if (!type) {
      error(fmt::format("{} - Failed to create initiation message: get message type: {}", p->name, type.error()));
      return;
    }
    uint32_t idx = newIndexLocked(p);
    auto init = CreateInitiation(id, p->hs, idx, crypto::NewX25519KeyPair(), Timestamp(std::chrono::system_clock::now()),
                                 *type);
    if (!init) {
      error(fmt::format("{} - Failed to create initiation message: {}", p->name, init.error()));
      return;
    }
    size_t junk = ob ? ob->HeaderJunk(MessageKind::Initiation) : 0;
    msg.resize(junk + kInitiationSize);
    init->Encode(std::span(msg).subspan(junk).first<kInitiationSize>());
    p->cookies.AddMacs(std::span(msg).subspan(junk), kInitiationMac1);
    if (junk) ob->FillJunk(std::span(msg).first(junk));
    ep = p->endpoint;
    // The retransmission is armed before anything leaves, and whatever
    // happens to the sends below: the response can arrive before Send
    // returns, and the completed handshake must find the timer armed to
    // disarm it (or it fires later and starts a needless handshake); and a
    // send that fails (no endpoint yet, a socket that reported an ICMP error
    // to its other user) must be tried again, or the peer waits for traffic
    // that never comes, since lastSentHandshake holds off every other
    // initiation for five seconds.
    timersTraversal(p);
    timersAnySent(*p);
    timersHandshakeInitiated(p, now);
  }
  if (!ep) {
    error(fmt::format("{} - Failed to send handshake initiation: no known endpoint for peer", p->name));
    return;
  }
  if (ob) {
    std::string note;
    auto pre = ob->BeforeInitiation(note);
    if (!note.empty()) verbose(fmt::format("{} - {}", p->name, note));
    if (!pre.empty()) {
      std::vector<std::span<uint8_t>> spans;
      for (auto& d : pre) spans.emplace_back(d);
      if (Error e = bind->Send(spans, ep)) {
        error(fmt::format("{} - Failed to send junk packets: {}", p->name, e));
        return;
      }
    }
  }
  std::span<uint8_t> d(msg);
  Error e = bind->Send({&d, 1}, ep);
  if (e) {
    error(fmt::format("{} - Failed to send handshake initiation: {}", p->name, e));
  } else {
    if (ob) ob->Counted(1);
    p->txBytes += msg.size();
  }
  // Counted once the retransmission is armed, so a test that sees the
  // count can move its clock past the retransmission.
  if (!e) stats.initiationsSent++;
}

// ---- datagrams from the bind ----

void Device::Impl::receiveLoop(ReceiveFunc fn, std::string name, uint64_t epoch) {
  verbose(fmt::format("Routine: receive incoming {} - started", name));
  std::vector<uint8_t> buf(kMaxPacket);
  int failures = 0;
  while (!closed && bindEpoch == epoch) {
    size_t size = 0;
    EndpointPtr ep;
    std::span<uint8_t> b(buf);
    auto r = fn({&b, 1}, {&size, 1}, {&ep, 1});
    if (!r) {
      if (closed) break;
      verbose(fmt::format("Failed to receive {} packet: {}", name, r.error()));
      if (!up || bindEpoch != epoch) break;
      if (r.error().HasKind(runtime::ErrorKind::Closed)) break;
      if (++failures > 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(333));
      continue;
    }
    failures = 0;
    if (*r == 0 || !ep) continue;
    handleDatagram(std::span(buf.data(), std::min(size, buf.size())), ep);
  }
  verbose(fmt::format("Routine: receive incoming {} - stopped", name));
}

void Device::Impl::handleDatagram(std::span<uint8_t> d, const EndpointPtr& ep) {
  if (d.size() < kKeepaliveSize) {
    stats.packetsDropped++;
    return;
  }
  MessageKind kind;
  std::span<uint8_t> msg = d;
  ObfuscationPtr ob = obfuscation();
  if (!ob) {
    uint32_t type = LoadLE32(d.data());
    if (type < 1 || type > 4) {
      verbose("Received message with unknown type");
      stats.packetsDropped++;
      return;
    }
    kind = MessageKind(type);
  } else {
    auto c = ob->Classify(d);
    if (!c) {
      verbose(fmt::format("awg: process packet: {}", c.error()));
      stats.packetsDropped++;
      return;
    }
    kind = c->first;
    msg = d.subspan(c->second);
  }
  switch (kind) {
    case MessageKind::Transport:
      if (msg.size() < kKeepaliveSize) {
        stats.packetsDropped++;
        return;
      }
      handleTransport(msg, ep);
      return;
    case MessageKind::Initiation:
    case MessageKind::Response:
    case MessageKind::CookieReply: {
      size_t want = kind == MessageKind::Initiation ? kInitiationSize
                    : kind == MessageKind::Response ? kResponseSize
                                                    : kCookieReplySize;
      if (msg.size() != want) {
        stats.packetsDropped++;
        return;
      }
      HandshakeJob job{std::vector<uint8_t>(msg.begin(), msg.end()), kind, ep};
      if (!control.PostHandshake(std::move(job))) stats.packetsDropped++;
      return;
    }
  }
}

void Device::Impl::handleTransport(std::span<uint8_t> msg, const EndpointPtr& ep) {
  uint32_t receiver = LoadLE32(msg.data() + 4);
  uint64_t counter = LoadLE64(msg.data() + 8);
  IndexEntry entry;
  {
    std::lock_guard lk(indexMu);
    auto it = index.find(receiver);
    if (it == index.end() || !it->second.keypair) {
      stats.packetsDropped++;
      return;
    }
    entry = it->second;
  }
  KeypairPtr kp = entry.keypair;
  PeerPtr p = entry.peer;
  TimePoint now = runtime::Now();
  if (now - kp->created > kRejectAfterTime) {
    stats.packetsDropped++;
    return;
  }
  uint8_t n12[12];
  nonceOf(counter, n12);
  std::span<uint8_t> body = msg.subspan(kTransportHeaderSize);
  {
    std::lock_guard lk(kp->recvMu);
    if (kp->recv.Open(body, n12, body, {})) {
      stats.packetsDropped++;
      return;
    }
  }
  {
    std::lock_guard lk(kp->replayMu);
    if (!kp->replay.Validate(counter, kRejectAfterMessages)) {
      stats.packetsDropped++;
      return;
    }
  }
  std::span<uint8_t> pkt = body.first(body.size() - kTagSize);
  bool confirmed = false, lastMinute = false;
  {
    std::lock_guard lk(p->mu);
    if (p->removed) return;
    p->endpoint = ep;
    // The responder's new session counts once the initiator has used it.
    if (kp == p->next) {
      if (p->previous) removeIndex(p->previous->localIndex);
      p->previous = p->current;
      p->current = p->next;
      p->next = nullptr;
      confirmed = true;
    }
    if (kp == p->current && kp->initiator && !p->sentLastMinuteHandshake &&
        now - kp->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      p->sentLastMinuteHandshake = true;
      lastMinute = true;
    }
    timersAnyReceived(*p);
    timersTraversal(p);
    if (!pkt.empty()) timersDataReceived(p);
  }
  p->rxBytes += msg.size();
  auto self = shared_from_this();
  if (confirmed) sendStaged(p);
  if (lastMinute) control.Post([self, p] { self->sendInitiation(p, false); });
  if (pkt.empty()) {
    verbose(fmt::format("{} - Receiving keepalive packet", p->name));
    stats.keepalivesReceived++;
    return;
  }
  auto src = innerSource(pkt);
  if (src.empty()) {
    stats.packetsDropped++;
    return;
  }
  if (allowed.Lookup(src) != p.get()) {
    verbose(fmt::format("{} - Packet with disallowed source address", p->name));
    stats.packetsDropped++;
    return;
  }
  std::span<const uint8_t> out(pkt);
  auto [n, err] = tun->Write({&out, 1}, 0);
  if (err && !closed) error(fmt::format("Failed to write packets to TUN device: {}", err));
}

// ---- handshakes ----

bool Device::Impl::underLoad() {
  if (forcedUnderLoad) return true;
  int64_t now = runtime::Now().time_since_epoch().count();
  if (control.HandshakeLen() >= kHandshakeQueueSize / 8) {
    underLoadUntil = now + std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
    return true;
  }
  return now < underLoadUntil.load();
}

void Device::Impl::handshakeWorker(int id) {
  verbose(fmt::format("Routine: handshake worker {} - started", id));
  control.RunHandshakes([this](HandshakeJob& job) { handleHandshake(job); });
  verbose(fmt::format("Routine: handshake worker {} - stopped", id));
}

void Device::Impl::handleHandshake(HandshakeJob& job) {
  if (closed) return;
  switch (job.kind) {
    case MessageKind::Initiation:
    case MessageKind::Response: {
      size_t mac1Off = job.kind == MessageKind::Initiation ? kInitiationMac1 : kResponseMac1;
      if (!cookieChecker.CheckMac1(job.msg, mac1Off)) {
        verbose("Received packet with invalid mac1");
        stats.packetsDropped++;
        return;
      }
      if (underLoad() && !cookieChecker.CheckMac2(job.msg, mac1Off, job.ep->DstToBytes())) {
        sendCookieReply(job, mac1Off);
        return;
      }
      if (job.kind == MessageKind::Initiation) {
        handleInitiation(job);
      } else {
        handleResponse(job);
      }
      return;
    }
    case MessageKind::CookieReply:
      handleCookieReply(job);
      return;
    default:
      error("Invalid packet ended up in the handshake queue");
  }
}

void Device::Impl::sendCookieReply(const HandshakeJob& job, size_t mac1Off) {
  verbose(fmt::format("Sending cookie response for denied handshake message for {}", job.ep->DstToString()));
  ObfuscationPtr ob = obfuscation();
  auto type = messageType(ob, MessageKind::CookieReply);
  if (!type) {
    error(fmt::format("Get message type for cookie reply: {}", type.error()));
    return;
  }
  auto reply = cookieChecker.CreateReply(job.msg, mac1Off, LoadLE32(job.msg.data() + 4), job.ep->DstToBytes(), *type);
  if (!reply) {
    error(fmt::format("Failed to create cookie reply: {}", reply.error()));
    return;
  }
  size_t junk = ob ? ob->HeaderJunk(MessageKind::CookieReply) : 0;
  std::vector<uint8_t> out(junk + kCookieReplySize);
  reply->Encode(std::span(out).subspan(junk).first<kCookieReplySize>());
  if (junk) ob->FillJunk(std::span(out).first(junk));
  std::span<uint8_t> d(out);
  (void)bind->Send({&d, 1}, job.ep);
  stats.cookieRepliesSent++;
}

void Device::Impl::handleInitiation(HandshakeJob& job) {
  Initiation msg = Initiation::Decode(std::span(job.msg).first<kInitiationSize>());
  Identity id;
  {
    std::shared_lock lk(stateMu);
    id = identity;
  }
  auto c = ReadInitiation(id, msg);
  if (!c) {
    verbose(fmt::format("Received invalid initiation message from {}", job.ep->DstToString()));
    stats.packetsDropped++;
    return;
  }
  PeerPtr p;
  {
    std::shared_lock lk(stateMu);
    auto it = peers.find(c->remoteStatic);
    if (it != peers.end()) p = it->second;
  }
  if (!p) {
    stats.packetsDropped++;
    return;
  }
  ObfuscationPtr ob = obfuscation();
  std::vector<uint8_t> out;
  {
    std::lock_guard lk(p->mu);
    if (p->removed) return;
    if (Error e = FinishInitiation(id, p->hs, *c, msg, runtime::Now())) {
      verbose(fmt::format("{} - {}", p->name, e));
      stats.packetsDropped++;
      return;
    }
    verbose(fmt::format("{} - Received handshake initiation", p->name));
    p->endpoint = job.ep;
    p->hs.lastSentHandshake = runtime::Now();
    verbose(fmt::format("{} - Sending handshake response", p->name));
    auto type = messageType(ob, MessageKind::Response);
    if (!type) {
      error(fmt::format("{} - Failed to create response message: get message type: {}", p->name, type.error()));
      return;
    }
    uint32_t idx = newIndexLocked(p);
    auto resp = CreateResponse(p->hs, idx, crypto::NewX25519KeyPair(), *type);
    if (!resp) {
      error(fmt::format("{} - Failed to create response message: {}", p->name, resp.error()));
      return;
    }
    size_t junk = ob ? ob->HeaderJunk(MessageKind::Response) : 0;
    out.resize(junk + kResponseSize);
    resp->Encode(std::span(out).subspan(junk).first<kResponseSize>());
    p->cookies.AddMacs(std::span(out).subspan(junk), kResponseMac1);
    if (junk) ob->FillJunk(std::span(out).first(junk));
    auto keys = DeriveKeys(p->hs);
    if (!keys) {
      error(fmt::format("{} - Failed to derive keypair: {}", p->name, keys.error()));
      return;
    }
    KeypairPtr kp = makeKeypair(*keys);
    if (!kp) return;
    {
      std::lock_guard ilk(indexMu);
      index[kp->localIndex] = IndexEntry{p, kp};
    }
    if (p->next) removeIndex(p->next->localIndex);
    p->next = kp;
    timersSessionDerived(p);
    timersTraversal(p);
    timersAnySent(*p);
  }
  stats.handshakesCompleted++;
  std::span<uint8_t> d(out);
  if (Error e = bind->Send({&d, 1}, job.ep)) {
    error(fmt::format("{} - Failed to send handshake response: {}", p->name, e));
    return;
  }
  if (ob) ob->Counted(1);
  p->txBytes += out.size();
  p->rxBytes += job.msg.size();
}

void Device::Impl::handleResponse(HandshakeJob& job) {
  Response msg = Response::Decode(std::span(job.msg).first<kResponseSize>());
  PeerPtr p;
  {
    std::lock_guard lk(indexMu);
    auto it = index.find(msg.receiver);
    if (it != index.end() && !it->second.keypair) p = it->second.peer;
  }
  if (!p) {
    stats.packetsDropped++;
    return;
  }
  Identity id;
  {
    std::shared_lock lk(stateMu);
    id = identity;
  }
  {
    std::lock_guard lk(p->mu);
    if (p->removed) return;
    if (Error e = ConsumeResponse(id, p->hs, msg)) {
      verbose(fmt::format("Received invalid response message from {}", job.ep->DstToString()));
      stats.packetsDropped++;
      return;
    }
    verbose(fmt::format("{} - Received handshake response", p->name));
    p->endpoint = job.ep;
    auto keys = DeriveKeys(p->hs);
    if (!keys) return;
    KeypairPtr kp = makeKeypair(*keys);
    if (!kp) return;
    {
      std::lock_guard ilk(indexMu);
      index[kp->localIndex] = IndexEntry{p, kp};
    }
    if (p->next) {
      removeIndex(p->next->localIndex);
      p->next = nullptr;
    }
    if (p->previous) removeIndex(p->previous->localIndex);
    p->previous = p->current;
    p->current = kp;
    timersSessionDerived(p);
    timersHandshakeComplete(*p);
    timersAnyReceived(*p);
    timersTraversal(p);
  }
  stats.handshakesCompleted++;
  p->rxBytes += job.msg.size();
  bool anyStaged;
  {
    std::lock_guard lk(p->mu);
    anyStaged = !p->staged.empty();
  }
  // The initiator confirms the session with its first message under it.
  if (anyStaged) {
    sendStaged(p);
  } else {
    sendKeepalive(p);
  }
}

void Device::Impl::handleCookieReply(HandshakeJob& job) {
  CookieReply msg = CookieReply::Decode(std::span(job.msg).first<kCookieReplySize>());
  PeerPtr p;
  {
    std::lock_guard lk(indexMu);
    auto it = index.find(msg.receiver);
    if (it != index.end()) p = it->second.peer;
  }
  if (!p) {
    stats.packetsDropped++;
    return;
  }
  verbose(fmt::format("Receiving cookie response from {}", job.ep->DstToString()));
  if (!p->cookies.ConsumeReply(msg)) {
    verbose("Could not decrypt invalid cookie response");
    stats.packetsDropped++;
    return;
  }
  stats.cookieRepliesTaken++;
}

// ---- keys and indexes ----

uint32_t Device::Impl::newIndexLocked(const PeerPtr& p) {
  std::lock_guard lk(indexMu);
  if (p->hs.localIndex != 0) {
    auto it = index.find(p->hs.localIndex);
    if (it != index.end() && !it->second.keypair) index.erase(it);
  }
  for (;;) {
    uint32_t idx = uint32_t(crypto::FastRandomUint64());
    if (idx == 0 || index.count(idx)) continue;
    index[idx] = IndexEntry{p, nullptr};
    return idx;
  }
}

void Device::Impl::removeIndex(uint32_t idx) {
  std::lock_guard lk(indexMu);
  index.erase(idx);
}

void Device::Impl::dropKeypairsLocked(Peer& p) {
  for (KeypairPtr* kp : {&p.previous, &p.current, &p.next}) {
    if (*kp) removeIndex((*kp)->localIndex);
    kp->reset();
  }
  if (p.hs.localIndex) {
    std::lock_guard lk(indexMu);
    auto it = index.find(p.hs.localIndex);
    if (it != index.end() && !it->second.keypair) index.erase(it);
  }
  p.hs.Clear();
}

KeypairPtr Device::Impl::makeKeypair(const SessionKeys& k) {
  auto send = crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, k.send);
  auto recv = crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, k.recv);
  if (!send || !recv) return nullptr;
  auto kp = std::make_shared<Keypair>(std::move(send).value(), std::move(recv).value());
  kp->created = runtime::Now();
  kp->initiator = k.initiator;
  kp->localIndex = k.localIndex;
  kp->remoteIndex = k.remoteIndex;
  return kp;
}

// ---- timers ----

void Device::Impl::arm(const PeerPtr& p, TimerKind k, Duration d) {
  PeerTimer& t = p->timer(k);
  t.pending = true;
  uint64_t gen = ++t.gen;
  std::weak_ptr<Impl> wim = shared_from_this();
  std::weak_ptr<Peer> wp = p;
  auto fire = [wim, wp, k, gen] {
    auto im = wim.lock();
    if (!im) return;
    im->control.Post([wim, wp, k, gen] {
      auto im2 = wim.lock();
      auto peer = wp.lock();
      if (im2 && peer) im2->onTimer(peer, k, gen);
    });
  };
  if (t.timer) t.timer->Stop();
  t.timer = runtime::AfterFunc(d, std::move(fire));
}

void Device::Impl::disarm(Peer& p, TimerKind k) {
  PeerTimer& t = p.timer(k);
  if (t.pending) {
    t.pending = false;
    ++t.gen;
  }
}

void Device::Impl::onTimer(const PeerPtr& p, TimerKind k, uint64_t gen) {
  if (closed) return;
  enum { None, Retransmit, QuickRetransmit, Keepalive, NewHandshake } action = None;
  {
    std::lock_guard lk(p->mu);
    PeerTimer& t = p->timer(k);
    if (p->removed || !t.pending || t.gen != gen) return;
    t.pending = false;
    switch (k) {
      case TimerKind::RetransmitHandshake:
        if (p->retransmitQuick) {
          verbose(fmt::format("{} - Handshake did not complete at once, retrying (try {})", p->name,
                              p->quickRetries + 2));
          if (p->endpoint) p->endpoint->ClearSrc();
          action = QuickRetransmit;
        } else if (p->handshakeAttempts > kMaxTimerHandshakes) {
          verbose(fmt::format("{} - Handshake did not complete after {} attempts, giving up", p->name,
                              p->handshakeAttempts + 1 + p->quickRetries));
          p->staged.clear();
          if (!p->timer(TimerKind::ZeroKeyMaterial).pending) arm(p, TimerKind::ZeroKeyMaterial, kRejectAfterTime * 3);
        } else {
          p->handshakeAttempts++;
          verbose(fmt::format("{} - Handshake did not complete after {} seconds, retrying (try {})", p->name,
                              std::chrono::duration_cast<std::chrono::seconds>(kRekeyTimeout).count(),
                              p->handshakeAttempts + 1 + p->quickRetries));
          if (p->endpoint) p->endpoint->ClearSrc();
          action = Retransmit;
        }
        break;
      case TimerKind::SendKeepalive:
        action = Keepalive;
        if (p->needAnotherKeepalive) {
          p->needAnotherKeepalive = false;
          arm(p, TimerKind::SendKeepalive, kKeepaliveTimeout);
        }
        break;
      case TimerKind::NewHandshake:
        verbose(fmt::format("{} - Retrying handshake because we stopped hearing back after {} seconds", p->name,
                            std::chrono::duration_cast<std::chrono::seconds>(kKeepaliveTimeout + kRekeyTimeout).count()));
        if (p->endpoint) p->endpoint->ClearSrc();
        action = NewHandshake;
        break;
      case TimerKind::ZeroKeyMaterial:
        verbose(fmt::format("{} - Removing all keys, since we haven't received a new one in {} seconds", p->name,
                            std::chrono::duration_cast<std::chrono::seconds>(kRejectAfterTime * 3).count()));
        dropKeypairsLocked(*p);
        break;
      case TimerKind::PersistentKeepalive: {
        Duration interval = std::chrono::seconds(p->persistentKeepalive);
        if (p->persistentKeepalive == 0) break;
        Duration since = runtime::Now() - p->lastTraversal;
        if (since < interval) {
          arm(p, TimerKind::PersistentKeepalive, interval - since);
        } else {
          action = Keepalive;
        }
        break;
      }
    }
  }
  if (action == Retransmit) sendInitiation(p, true);
  if (action == QuickRetransmit) sendInitiation(p, true, true);
  if (action == NewHandshake) sendInitiation(p, false);
  if (action == Keepalive) sendKeepalive(p);
}

void Device::Impl::timersDataSent(const PeerPtr& p) {
  if (!p->timer(TimerKind::NewHandshake).pending)
    arm(p, TimerKind::NewHandshake, kKeepaliveTimeout + kRekeyTimeout + jitter());
}

void Device::Impl::timersDataReceived(const PeerPtr& p) {
  if (!p->timer(TimerKind::SendKeepalive).pending) {
    arm(p, TimerKind::SendKeepalive, kKeepaliveTimeout);
  } else {
    p->needAnotherKeepalive = true;
  }
}

void Device::Impl::timersAnySent(Peer& p) {
  disarm(p, TimerKind::SendKeepalive);
}

void Device::Impl::timersAnyReceived(Peer& p) {
  disarm(p, TimerKind::NewHandshake);
}

void Device::Impl::timersTraversal(const PeerPtr& p) {
  p->lastTraversal = runtime::Now();
  if (p->persistentKeepalive > 0 && !p->timer(TimerKind::PersistentKeepalive).pending)
    arm(p, TimerKind::PersistentKeepalive, std::chrono::seconds(p->persistentKeepalive));
}

void Device::Impl::timersHandshakeInitiated(const PeerPtr& p, TimePoint now) {
  p->retransmitQuick = !usable(p->current, now) && p->quickRetries < kQuickRetries;
  arm(p, TimerKind::RetransmitHandshake,
      p->retransmitQuick ? quickRetryDelay(p->quickRetries) : kRekeyTimeout + jitter());
}

void Device::Impl::timersHandshakeComplete(Peer& p) {
  disarm(p, TimerKind::RetransmitHandshake);
  p.handshakeAttempts = 0;
  p.sentLastMinuteHandshake = false;
  p.lastHandshake = std::chrono::system_clock::now();
}

void Device::Impl::timersSessionDerived(const PeerPtr& p) {
  arm(p, TimerKind::ZeroKeyMaterial, kRejectAfterTime * 3);
}

}  // namespace zantor::platform::wireguard
