// TCP connections and listeners on the stack. A connection's state is
// shared by its user-facing handle and, while the core holds its control
// block, by the block itself (through the block's argument): the core's
// callbacks only queue data and wake waiters, and the handle's operations
// take the core lock for every call into the core.
#include <deque>

#include "platform/netstack/internal.h"
#include "runtime/io.h"

namespace zantor::platform::netstack {

namespace {

const Error& errRefused() {
  static const Error e = Error::New("connection refused");
  return e;
}
const Error& errReset() {
  static const Error e = Error::New("connection reset by peer");
  return e;
}
const Error& errAborted() {
  static const Error e = Error::New("connection aborted");
  return e;
}
const Error& errConnectTimeout() {
  // The Timeout kind lets callers tell this apart from the other failures here, which carry only a
  // text.
  static const Error e = Error::New("connection timed out", runtime::Kinds(runtime::ErrorKind::Timeout));
  return e;
}

// The same core code means different things before and after the handshake. A reset that answers a
// SYN means nobody listens there, so it becomes "connection refused"; once connected_ is set, the
// same ERR_RST becomes "connection reset by peer".
Error tcpFailure(err_t e, bool connected) {
  switch (e) {
    case ERR_RST:
      return connected ? errReset() : errRefused();
    case ERR_ABRT:
      // The core gives up on a connection whose retransmissions (of the
      // SYN, or of data) all went unanswered.
      return connected ? errAborted() : errConnectTimeout();
    case ERR_CLSD:
      return runtime::ErrClosed;
    default:
      return Error::New(lwip_strerr(e));
  }
}

constexpr size_t kAcceptBacklog = 128;

class TcpState final : public Socket, public std::enable_shared_from_this<TcpState> {
 public:
  explicit TcpState(std::shared_ptr<Stack::Impl> stack) : stack_(std::move(stack)) {}

  // Core lock held: the block's callbacks now reach this state.
  void attachLocked(struct tcp_pcb* pcb);
  // Core lock held: the block no longer reaches this state; returns the
  // state's hold on itself, to be let go of after the lock.
  std::shared_ptr<void> detachLocked();
  std::shared_ptr<void> abortLocked() override;
  void wake() override { cv_.notify_all(); }

  IoResult read(std::span<uint8_t> p);
  IoResult write(std::span<const uint8_t> p);
  Error close();
  Error closeRead();
  Error closeWrite();
  Error setReadDeadline(runtime::TimePoint t);
  Error setWriteDeadline(runtime::TimePoint t);

  // The callbacks (core lock held).
  static err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
  static err_t onSent(void* arg, struct tcp_pcb* pcb, u16_t len);
  static void onErr(void* arg, err_t err);
  static err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t err);

  std::shared_ptr<Stack::Impl> stack_;
  // Under the core lock.
  struct tcp_pcb* pcb_ = nullptr;
  // A strong reference to itself, held from attachLocked to detachLocked. The core keeps only a
  // raw pointer as the callback argument, so without this hold a dropped handle could leave
  // callbacks running on a destroyed state.
  std::shared_ptr<TcpState> self_;
  bool writeShut_ = false;

  // Lock order: the callbacks, abortLocked and write take mu_ while they hold the core lock, so
  // code that holds mu_ must release it before taking the core lock, or two threads can deadlock.
  std::mutex mu_;
  std::condition_variable cv_;
  // Under mu_.
  std::deque<std::vector<uint8_t>> rx_;
  // Bytes of the front chunk already handed to a reader. It stays below that chunk's size, and is
  // 0 whenever rx_ is empty, because the chunk is popped as soon as it is used up.
  size_t rxOff_ = 0;
  bool eof_ = false;
  bool readShut_ = false;
  bool closed_ = false;
  bool connected_ = false;
  Error err_;
  runtime::TimePoint rdl_ = runtime::kNoDeadline;
  runtime::TimePoint wdl_ = runtime::kNoDeadline;
  uint64_t sent_ = 0;  // acknowledgements seen, for writers waiting for room
  AddrPort local_, remote_;
};

void TcpState::attachLocked(struct tcp_pcb* pcb) {
  pcb_ = pcb;
  // shared_from_this needs a shared_ptr owner, so a state must be created with make_shared before
  // it is attached.
  self_ = shared_from_this();
  stack_->sockets.insert(this);
  tcp_arg(pcb, this);
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
}

std::shared_ptr<void> TcpState::detachLocked() {
  if (pcb_) {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    pcb_ = nullptr;
  }
  // Runs even when pcb_ is already null: onErr clears the pointer itself and still relies on this
  // call to leave the socket set and give up the self reference.
  stack_->sockets.erase(this);
  // Moving leaves self_ empty, so a second detach returns null. The caller must keep the result
  // while it still touches the state, as this may be the last reference.
  return std::move(self_);
}

std::shared_ptr<void> TcpState::abortLocked() {
  struct tcp_pcb* pcb = pcb_;
  auto self = detachLocked();
  // Detaching comes first because tcp_abort reports to the error callback if one is set; onErr
  // would then run in the middle of this function and record an abort instead of the stack's
  // closing.
  if (pcb) tcp_abort(pcb);
  {
    std::lock_guard lk(mu_);
    // The first error wins, so a connection that had already been reset goes on reporting the
    // reset.
    if (!err_) err_ = errStackClosed();
  }
  cv_.notify_all();
  return self;
}

err_t TcpState::onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* s = static_cast<TcpState*>(arg);
  // A null buffer is how the core signals the peer's FIN. Chunks already queued stay readable,
  // since read reports EOF only once rx_ is empty.
  if (!p) {
    if (s) {
      std::lock_guard lk(s->mu_);
      s->eof_ = true;
      s->cv_.notify_all();
    }
    return ERR_OK;
  }
  uint16_t n = p->tot_len;
  if (!s) {
    tcp_recved(pcb, n);
    pbuf_free(p);
    return ERR_OK;
  }
  std::vector<uint8_t> data(n);
  pbuf_copy_partial(p, data.data(), n, 0);
  pbuf_free(p);
  bool discard;
  {
    std::lock_guard lk(s->mu_);
    discard = s->readShut_ || s->closed_;
    // The receive window is not reopened for queued bytes here; read and closeRead do that when
    // the bytes leave the queue. A slow reader therefore throttles the peer, and rx_ cannot
    // outgrow the window.
    if (!discard) s->rx_.push_back(std::move(data));
  }
  if (discard) {
    // Discarded bytes are credited at once, as no reader will ever do it; otherwise the window
    // would shrink to zero and the peer's sends would stall.
    tcp_recved(pcb, n);
  } else {
    s->stack_->wakeLocked(*s, s->shared_from_this());
  }
  return ERR_OK;
}

err_t TcpState::onSent(void* arg, struct tcp_pcb*, u16_t) {
  auto* s = static_cast<TcpState*>(arg);
  if (s) {
    std::lock_guard lk(s->mu_);
    ++s->sent_;
    s->cv_.notify_all();
  }
  return ERR_OK;
}

void TcpState::onErr(void* arg, err_t err) {
  auto* s = static_cast<TcpState*>(arg);
  if (!s) return;
  // The core has freed the block already.
  s->pcb_ = nullptr;
  // Keeps the state alive to the end of the function. The inner block releases mu_ before this
  // reference goes, so the mutex is not destroyed while locked.
  std::shared_ptr<void> self = s->detachLocked();
  {
    std::lock_guard lk(s->mu_);
    if (!s->err_) s->err_ = tcpFailure(err, s->connected_);
    s->cv_.notify_all();
  }
}

err_t TcpState::onConnected(void* arg, struct tcp_pcb*, err_t) {
  auto* s = static_cast<TcpState*>(arg);
  if (s) {
    std::lock_guard lk(s->mu_);
    s->connected_ = true;
    s->cv_.notify_all();
  }
  return ERR_OK;
}

// Blocks until there is something to report, then copies as much as fits, across chunks. With
// chunks of 1000 and 500 bytes and a 1200-byte buffer, it takes 1000, pops that chunk, takes 200
// more and leaves rxOff_ at 200 for the next call.
IoResult TcpState::read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  size_t n = 0;
  {
    std::unique_lock lk(mu_);
    bool ready = waitWithDeadline(
        cv_, lk, [&] { return !rx_.empty() || eof_ || err_ || closed_ || readShut_; }, [&] { return rdl_; });
    // A local close beats queued data, while EOF, an error or a passed deadline is reported only
    // when no bytes were copied.
    if (closed_) return {0, runtime::ErrClosed};
    while (!rx_.empty() && n < p.size()) {
      auto& front = rx_.front();
      size_t take = std::min(front.size() - rxOff_, p.size() - n);
      std::memcpy(p.data() + n, front.data() + rxOff_, take);
      n += take;
      rxOff_ += take;
      if (rxOff_ == front.size()) {
        rx_.pop_front();
        rxOff_ = 0;
      }
    }
    if (n == 0) {
      if (!ready) return {0, runtime::ErrDeadlineExceeded};
      if (eof_ || readShut_) return {0, runtime::ErrEOF};
      return {0, err_};
    }
  }
  // The bytes are out of the stack's hands now: open the window for more.
  CoreLock core;
  if (pcb_) {
    for (size_t left = n; left > 0;) {
      // tcp_recved takes a 16-bit length, so a large read is credited in steps: 70000 bytes go as
      // 65535 and then 4465.
      auto step = uint16_t(std::min<size_t>(left, 0xffff));
      tcp_recved(pcb_, step);
      left -= step;
    }
  }
  return {n, {}};
}

// Sends all of p or stops at the first failure, returning the count already queued along with the
// error. Success means the core has copied the bytes, not that the peer has received them. An
// empty p succeeds without looking at the connection.
IoResult TcpState::write(std::span<const uint8_t> p) {
  size_t off = 0;
  while (off < p.size()) {
    uint64_t seen;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {off, runtime::ErrClosed};
      if (err_) return {off, err_};
      if (wdl_ != runtime::kNoDeadline && runtime::Now() >= wdl_) return {off, runtime::ErrDeadlineExceeded};
      // Sampled before the room is checked. An acknowledgement that arrives between that check and
      // the wait changes sent_, so the wait ends at once instead of missing the wakeup.
      seen = sent_;
    }
    size_t n = 0;
    {
      CoreLock core;
      if (!pcb_) {
        // onErr and abortLocked detach and set err_ within one hold of the core lock, so the cause
        // is visible here. No cause means a local close took the block away.
        std::lock_guard lk(mu_);
        return {off, err_ ? err_ : runtime::ErrClosed};
      }
      if (writeShut_) return {off, runtime::ErrClosed};
      size_t room = tcp_sndbuf(pcb_);
      // The segment queue has a length limit of its own beside the bytes.
      if (tcp_sndqueuelen(pcb_) + 2 >= TCP_SND_QUEUELEN) room = 0;
      // At most 65535 bytes go per round because tcp_write takes a 16-bit length. Given enough
      // room, 100000 bytes are queued as 65535 and then 34465.
      n = std::min({room, p.size() - off, size_t(0xffff)});
      if (n > 0) {
        // COPY lets the caller reuse its buffer after the return. MORE is set on pieces that
        // others follow, so the core does not mark them with PSH.
        u8_t flags = TCP_WRITE_FLAG_COPY;
        if (off + n < p.size()) flags |= TCP_WRITE_FLAG_MORE;
        err_t e = tcp_write(pcb_, p.data() + off, uint16_t(n), flags);
        // Running out of memory is treated like a full send buffer: nothing was queued, so the
        // loop waits for an acknowledgement to free some.
        if (e == ERR_MEM) {
          n = 0;
        } else if (e != ERR_OK) {
          return {off, Error::New(lwip_strerr(e))};
        }
      }
      // Also called when nothing was added, to push out data queued earlier, whose
      // acknowledgements are what make room.
      tcp_output(pcb_);
    }
    if (n > 0) {
      off += n;
      continue;
    }
    // No room: wait until the peer acknowledges something.
    std::unique_lock lk(mu_);
    bool ready = waitWithDeadline(
        cv_, lk, [&] { return sent_ != seen || closed_ || err_; }, [&] { return wdl_; });
    if (!ready) return {off, runtime::ErrDeadlineExceeded};
  }
  return {off, {}};
}

Error TcpState::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  cv_.notify_all();
  // Declared before the core lock so that it is destroyed after it: the state's last reference may
  // go here, and that must not happen under the lock.
  std::shared_ptr<void> self;
  CoreLock core;
  if (pcb_) {
    struct tcp_pcb* pcb = pcb_;
    self = detachLocked();
    // Without callbacks the core acknowledges and drops whatever still
    // arrives while the connection finishes closing.
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  return {};
}

Error TcpState::closeRead() {
  size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return runtime::ErrClosed;
    readShut_ = true;
    for (const auto& c : rx_) dropped += c.size();
    // The consumed part of the front chunk was credited by read. With chunks of 1000 and 500 bytes
    // and rxOff_ at 200, 1300 bytes remain to be credited.
    dropped -= rxOff_;
    rx_.clear();
    rxOff_ = 0;
  }
  cv_.notify_all();
  CoreLock core;
  if (pcb_) {
    while (dropped > 0) {
      auto step = uint16_t(std::min<size_t>(dropped, 0xffff));
      tcp_recved(pcb_, step);
      dropped -= step;
    }
  }
  return {};
}

Error TcpState::closeWrite() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return runtime::ErrClosed;
  }
  CoreLock core;
  if (!pcb_) return runtime::ErrClosed;
  if (writeShut_) return {};
  writeShut_ = true;
  // The arguments shut only the sending side. Data queued earlier still goes out ahead of the FIN,
  // and reading continues.
  err_t e = tcp_shutdown(pcb_, 0, 1);
  if (e != ERR_OK) return Error::New(lwip_strerr(e));
  tcp_output(pcb_);
  return {};
}

Error TcpState::setReadDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  rdl_ = t;
  // A blocked reader re-evaluates rdl_ on waking, so a new deadline also applies to a read already
  // in progress.
  cv_.notify_all();
  return {};
}

Error TcpState::setWriteDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  wdl_ = t;
  cv_.notify_all();
  return {};
}

// The user-facing connection: dropping it closes the connection, so a
// forgotten Close does not keep a control block alive in the core.
class TcpConn final : public net::Conn, public net::HalfCloser {
 public:
  explicit TcpConn(std::shared_ptr<TcpState> s) : s_(std::move(s)) {}
  ~TcpConn() override { s_->close(); }
  IoResult Read(std::span<uint8_t> p) override { return s_->read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return s_->write(p); }
  Error Close() override { return s_->close(); }
  net::Addr LocalAddr() const override { return net::Addr::Tcp(s_->local_); }
  net::Addr RemoteAddr() const override { return net::Addr::Tcp(s_->remote_); }
  Error SetReadDeadline(runtime::TimePoint t) override { return s_->setReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return s_->setWriteDeadline(t); }
  Error CloseRead() override { return s_->closeRead(); }
  Error CloseWrite() override { return s_->closeWrite(); }

 private:
  std::shared_ptr<TcpState> s_;
};

// Core lock held.
void tuneLocked(struct tcp_pcb* pcb) {
  // Requests and answers go out as written: an HTTP client waits for its
  // own small writes otherwise.
  tcp_nagle_disable(pcb);
  ip_set_option(pcb, SOF_KEEPALIVE);
  // The core counts these in milliseconds: the first probe goes out after 15 seconds of silence,
  // and later ones 15 seconds apart.
  pcb->keep_idle = 15000;
  pcb->keep_intvl = 15000;
}

class TcpListener final : public Socket, public std::enable_shared_from_this<TcpListener> {
 public:
  explicit TcpListener(std::shared_ptr<Stack::Impl> stack) : stack_(std::move(stack)) {}
  void wake() override { cv_.notify_all(); }

  Result<net::ConnPtr> Accept() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    // Checked before the queue, so after Close no further connection is handed out even if one had
    // been waiting.
    if (closed_) return runtime::ErrClosed;
    auto s = std::move(queue_.front());
    queue_.pop_front();
    return net::ConnPtr(std::make_shared<TcpConn>(std::move(s)));
  }
  Error Close() {
    std::deque<std::shared_ptr<TcpState>> pending;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      // Swapped out so the connections can be closed with neither lock held; TcpState::close takes
      // the core lock itself.
      pending.swap(queue_);
    }
    cv_.notify_all();
    std::shared_ptr<void> self;
    {
      CoreLock core;
      self = abortLocked();
    }
    for (auto& s : pending) s->close();
    return {};
  }

  std::shared_ptr<void> abortLocked() override {
    if (pcb_) {
      tcp_arg(pcb_, nullptr);
      tcp_accept(pcb_, nullptr);
      tcp_close(pcb_);  // a listening block closes at once
      pcb_ = nullptr;
    }
    stack_->sockets.erase(this);
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return std::move(self_);
  }

  static err_t onAccept(void* arg, struct tcp_pcb* npcb, err_t err) {
    auto* l = static_cast<TcpListener*>(arg);
    if (!l || err != ERR_OK || !npcb) return ERR_VAL;
    {
      std::lock_guard lk(l->mu_);
      if (l->closed_ || l->queue_.size() >= kAcceptBacklog) {
        tcp_abort(npcb);
        // After tcp_abort the callback must return ERR_ABRT, which tells the core that the block
        // is gone; with another value it would go on using freed memory.
        return ERR_ABRT;
      }
    }
    auto s = std::make_shared<TcpState>(l->stack_);
    s->attachLocked(npcb);
    tcp_bind_netif(npcb, &l->stack_->nif);
    tuneLocked(npcb);
    // Set without mu_ because no user thread can reach the state until it is queued below. It
    // makes a later reset read as "reset by peer", not "refused".
    s->connected_ = true;
    s->local_ = {fromLwip(npcb->local_ip), npcb->local_port};
    s->remote_ = {fromLwip(npcb->remote_ip), npcb->remote_port};
    {
      std::lock_guard lk(l->mu_);
      l->queue_.push_back(std::move(s));
    }
    l->cv_.notify_all();
    return ERR_OK;
  }

  std::shared_ptr<Stack::Impl> stack_;
  struct tcp_pcb* pcb_ = nullptr;  // under the core lock
  std::shared_ptr<TcpListener> self_;
  AddrPort addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<TcpState>> queue_;
  bool closed_ = false;
};

// The user-facing listener: dropping it closes the listener.
class TcpListenerHandle final : public Listener {
 public:
  explicit TcpListenerHandle(std::shared_ptr<TcpListener> l) : l_(std::move(l)) {}
  ~TcpListenerHandle() override { l_->Close(); }
  Result<net::ConnPtr> Accept() override { return l_->Accept(); }
  AddrPort Addr() const override { return l_->addr_; }
  Error Close() override { return l_->Close(); }

 private:
  std::shared_ptr<TcpListener> l_;
};

}  // namespace

Result<net::ConnPtr> Stack::DialTCP(const Context& ctx, const AddrPort& local, const AddrPort& remote) {
  if (!remote.ip.IsValid()) return Error::New("netstack: no destination address");
  if (Error e = ctx.Err()) return e;
  bool v6 = remote.ip.Is6();
  auto s = std::make_shared<TcpState>(impl_);
  {
    CoreLock core;
    if (impl_->closed) return errStackClosed();
    struct tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) return Error::New("netstack: out of memory");
    s->attachLocked(pcb);
    auto [lip, la] = impl_->bindAddr(local.ip, v6);
    tcp_bind_netif(pcb, &impl_->nif);
    err_t e = tcp_bind(pcb, &la, local.port);
    if (e != ERR_OK) {
      // Detached before the abort so that onErr is not called; the bind error is returned directly
      // instead.
      auto self = s->detachLocked();
      tcp_abort(pcb);
      return Error::New("ep.Bind(" + AddrPort{lip, local.port}.String() + ") = " + lwip_strerr(e));
    }
    tuneLocked(pcb);
    ip_addr_t ra = toLwip(remote.ip);
    e = tcp_connect(pcb, &ra, remote.port, TcpState::onConnected);
    if (e != ERR_OK) {
      auto self = s->detachLocked();
      tcp_abort(pcb);
      return Error::Wrap(Error::New(lwip_strerr(e)), "connect tcp " + remote.String());
    }
    // Read after tcp_connect, when the core has settled the source port even if the caller asked
    // for port 0.
    s->local_ = {fromLwip(pcb->local_ip), pcb->local_port};
    s->remote_ = remote;
  }

  auto wake = ctx.Done()->OnFire([s] {
    // Taking mu_ keeps the notification from falling between the waiter's check of Fired and its
    // going to sleep, where it would be lost.
    std::lock_guard lk(s->mu_);
    s->cv_.notify_all();
  });
  bool connected;
  Error failure;
  {
    std::unique_lock lk(s->mu_);
    s->cv_.wait(lk, [&] { return s->connected_ || s->err_ || ctx.Done()->Fired(); });
    connected = s->connected_;
    failure = s->err_;
  }
  ctx.Done()->RemoveCallback(wake);
  // A context that fired wins over a finished handshake: the connection is closed and the
  // context's error returned. If a reset followed the handshake, the connection is still returned
  // and its reads and writes report the error.
  if (connected && !ctx.Done()->Fired()) return net::ConnPtr(std::make_shared<TcpConn>(std::move(s)));
  s->close();
  if (connected || !failure) return ctx.Err();
  return Error::Wrap(failure, "connect tcp " + remote.String());
}

Result<std::shared_ptr<Listener>> Stack::ListenTCP(const AddrPort& local) {
  auto l = std::make_shared<TcpListener>(impl_);
  CoreLock core;
  if (impl_->closed) return errStackClosed();
  bool v6 = local.ip.Is6();
  struct tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return Error::New("netstack: out of memory");
  auto [lip, la] = impl_->bindAddr(local.ip, v6);
  tcp_bind_netif(pcb, &impl_->nif);
  err_t e = tcp_bind(pcb, &la, local.port);
  if (e != ERR_OK) {
    tcp_close(pcb);
    return Error::New("listen " + AddrPort{lip, local.port}.String() + ": " + lwip_strerr(e));
  }
  // Read now because a successful listen call frees this block and returns a smaller one. It is
  // the port actually bound, also when port 0 was asked for.
  uint16_t port = pcb->local_port;
  struct tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, 255, &e);
  if (!lpcb) {
    tcp_close(pcb);
    return Error::New(std::string("listen: ") + lwip_strerr(e));
  }
  l->pcb_ = lpcb;
  // The core holds only the raw pointer passed to tcp_arg; this reference keeps it valid until
  // abortLocked clears both.
  l->self_ = l;
  l->addr_ = {lip, port};
  impl_->sockets.insert(l.get());
  tcp_arg(lpcb, l.get());
  tcp_accept(lpcb, TcpListener::onAccept);
  return std::shared_ptr<Listener>(std::make_shared<TcpListenerHandle>(std::move(l)));
}

}  // namespace zantor::platform::netstack
