// UDP sockets on the stack, as packet connections and, when connected, as
// stream-faced connections whose every write is one datagram.
#include <deque>

#include "platform/netstack/internal.h"
#include "runtime/io.h"

namespace zantor::platform::netstack {

namespace {

// Datagrams waiting for a reader; beyond this the newest are dropped, as a
// full socket buffer would.
constexpr size_t kUdpQueue = 512;

struct Datagram {
  std::vector<uint8_t> data;
  AddrPort from;
};

class UdpState final : public Socket, public std::enable_shared_from_this<UdpState> {
 public:
  explicit UdpState(std::shared_ptr<Stack::Impl> stack) : stack_(std::move(stack)) {}

  // Serves both the user's close and the stack's shutdown. close sets closed_ first, so err_ is
  // recorded only when the stack ends the socket, and readers can tell the two apart.
  std::shared_ptr<void> abortLocked() override {
    if (pcb_) {
      udp_recv(pcb_, nullptr, nullptr);
      udp_remove(pcb_);
      pcb_ = nullptr;
    }
    stack_->sockets.erase(this);
    {
      std::lock_guard lk(mu_);
      if (!closed_) err_ = errStackClosed();
    }
    cv_.notify_all();
    return std::move(self_);
  }
  void wake() override { cv_.notify_all(); }

  // The callback owns p and must free it on every path. The payload is copied out first, so a
  // datagram dropped for a full queue holds no core buffer.
  static void onRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* s = static_cast<UdpState*>(arg);
    if (!s) {
      pbuf_free(p);
      return;
    }
    Datagram d{std::vector<uint8_t>(p->tot_len), AddrPort{fromLwip(*addr), port}};
    pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
    pbuf_free(p);
    {
      std::lock_guard lk(s->mu_);
      // At 512 waiting datagrams the new one is dropped silently, leaving the older ones in their
      // order.
      if (s->closed_ || s->queue_.size() >= kUdpQueue) return;
      s->queue_.push_back(std::move(d));
    }
    s->stack_->wakeLocked(*s, s->shared_from_this());
  }

  // Takes one whole datagram per call. A 1500-byte datagram read into a 1000-byte buffer yields
  // 1000 bytes, and the other 500 are lost. An empty datagram gives a count of 0 without an error.
  net::PacketResult readFrom(std::span<uint8_t> p) {
    std::unique_lock lk(mu_);
    bool ready = waitWithDeadline(
        cv_, lk, [&] { return !queue_.empty() || closed_ || err_; }, [&] { return rdl_; });
    if (closed_) return {0, {}, runtime::ErrClosed};
    // Queued datagrams are delivered before a timeout or a stack error is reported, but not after
    // a local close.
    if (!queue_.empty()) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      size_t n = std::min(p.size(), d.data.size());
      std::memcpy(p.data(), d.data.data(), n);
      return {n, net::Addr::Udp(d.from), {}};
    }
    if (!ready) return {0, {}, runtime::ErrDeadlineExceeded};
    return {0, {}, err_};
  }

  // A null destination sends to the connected peer, so it needs a socket opened with a remote
  // address. The datagram is queued whole or not at all; there is no partial count.
  IoResult writeTo(std::span<const uint8_t> p, const AddrPort* to) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {0, runtime::ErrClosed};
      if (err_) return {0, err_};
      if (wdl_ != runtime::kNoDeadline && runtime::Now() >= wdl_) return {0, runtime::ErrDeadlineExceeded};
    }
    // Leaves room for the 8-byte UDP header and a 40-byte IPv6 header: 65535 - 48 = 65487 bytes at
    // most, applied to IPv4 as well. The check also keeps the 16-bit casts below from cutting the
    // size.
    if (p.size() > 0xffff - 8 - 40) return {0, Error::New("message too long")};
    CoreLock core;
    // The socket may have been closed after mu_ was released above, so the block is checked again
    // under the core lock.
    if (!pcb_) return {0, runtime::ErrClosed};
    // PBUF_TRANSPORT reserves space in front of the payload for the headers that the lower layers
    // add.
    struct pbuf* b = pbuf_alloc(PBUF_TRANSPORT, uint16_t(p.size()), PBUF_RAM);
    if (!b) return {0, Error::New("netstack: out of memory")};
    pbuf_take(b, p.data(), uint16_t(p.size()));
    err_t e;
    if (to) {
      ip_addr_t dst = toLwip(to->ip);
      e = udp_sendto(pcb_, b, &dst, to->port);
    } else {
      e = udp_send(pcb_, b);
    }
    // Sending does not take over the buffer, so it is freed here whether or not the send
    // succeeded.
    pbuf_free(b);
    if (e != ERR_OK) return {0, Error::New(std::string("udp send: ") + lwip_strerr(e))};
    return {p.size(), {}};
  }

  Error close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    cv_.notify_all();
    // Outlives the core lock below, so the state's last reference is not dropped while the lock is
    // held.
    std::shared_ptr<void> self;
    CoreLock core;
    self = abortLocked();
    return {};
  }

  Error setReadDeadline(runtime::TimePoint t) {
    std::lock_guard lk(mu_);
    rdl_ = t;
    cv_.notify_all();
    return {};
  }
  Error setWriteDeadline(runtime::TimePoint t) {
    std::lock_guard lk(mu_);
    // No wakeup is needed: writeTo never waits on cv_ and looks at the deadline only on entry.
    wdl_ = t;
    return {};
  }

  std::shared_ptr<Stack::Impl> stack_;
  struct udp_pcb* pcb_ = nullptr;  // under the core lock
  std::shared_ptr<UdpState> self_;
  AddrPort local_;
  AddrPort remote_;  // set for a connected socket

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> queue_;
  bool closed_ = false;
  Error err_;
  runtime::TimePoint rdl_ = runtime::kNoDeadline;
  runtime::TimePoint wdl_ = runtime::kNoDeadline;
};

class UdpPacketConn final : public net::PacketConn {
 public:
  explicit UdpPacketConn(std::shared_ptr<UdpState> s) : s_(std::move(s)) {}
  ~UdpPacketConn() override { s_->close(); }
  net::PacketResult ReadFrom(std::span<uint8_t> p) override { return s_->readFrom(p); }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    if (!addr.addrPort.IsValid()) return {0, Error::New("udp: no destination address")};
    return s_->writeTo(p, &addr.addrPort);
  }
  Error Close() override { return s_->close(); }
  net::Addr LocalAddr() const override { return net::Addr::Udp(s_->local_); }
  Error SetReadDeadline(runtime::TimePoint t) override { return s_->setReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return s_->setWriteDeadline(t); }

 private:
  std::shared_ptr<UdpState> s_;
};

// A connected UDP socket seen as a connection: one datagram per write, one
// per read (cut to the reader's buffer).
class UdpStreamConn final : public net::Conn {
 public:
  explicit UdpStreamConn(std::shared_ptr<UdpState> s) : s_(std::move(s)) {}
  ~UdpStreamConn() override { s_->close(); }
  IoResult Read(std::span<uint8_t> p) override {
    // Returns before readFrom, which would otherwise take a datagram off the queue and lose its
    // contents.
    if (p.empty()) return {};
    auto r = s_->readFrom(p);
    return {r.n, r.err};
  }
  IoResult Write(std::span<const uint8_t> p) override { return s_->writeTo(p, nullptr); }
  Error Close() override { return s_->close(); }
  net::Addr LocalAddr() const override { return net::Addr::Udp(s_->local_); }
  net::Addr RemoteAddr() const override { return net::Addr::Udp(s_->remote_); }
  Error SetReadDeadline(runtime::TimePoint t) override { return s_->setReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return s_->setWriteDeadline(t); }

 private:
  std::shared_ptr<UdpState> s_;
};

// Creates, binds and optionally connects a socket under one hold of the core lock. The remote
// address, when given, decides between IPv4 and IPv6; otherwise the local one does.
Result<std::shared_ptr<UdpState>> openUdp(const std::shared_ptr<Stack::Impl>& impl, const AddrPort& local,
                                          const AddrPort* remote) {
  bool v6 = remote ? remote->ip.Is6() : local.ip.Is6();
  auto s = std::make_shared<UdpState>(impl);
  CoreLock core;
  if (impl->closed) return errStackClosed();
  struct udp_pcb* pcb = udp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return Error::New("netstack: out of memory");
  auto [lip, la] = impl->bindAddr(local.ip, v6);
  udp_bind_netif(pcb, &impl->nif);
  err_t e = udp_bind(pcb, &la, local.port);
  if (e != ERR_OK) {
    udp_remove(pcb);
    return Error::New("bind udp " + AddrPort{lip, local.port}.String() + ": " + lwip_strerr(e));
  }
  if (remote) {
    ip_addr_t ra = toLwip(remote->ip);
    // Sends nothing: it fixes the default destination and makes the core deliver only datagrams
    // from that peer.
    e = udp_connect(pcb, &ra, remote->port);
    if (e != ERR_OK) {
      udp_remove(pcb);
      return Error::New("connect udp " + remote->String() + ": " + lwip_strerr(e));
    }
    s->remote_ = *remote;
  }
  s->pcb_ = pcb;
  // Keeps the state alive while the core holds the raw pointer given to udp_recv. It is set only
  // after the last step that can fail, so the error paths above need only remove the block.
  s->self_ = s;
  // The port comes from the block, since binding to port 0 lets the core choose one.
  s->local_ = {lip, pcb->local_port};
  impl->sockets.insert(s.get());
  udp_recv(pcb, UdpState::onRecv, s.get());
  return s;
}

}  // namespace

// With a remote address the socket receives only from that peer, yet WriteTo on the result still
// requires an explicit destination.
Result<net::PacketConnPtr> Stack::ListenUDP(const AddrPort& local, const AddrPort* remote) {
  auto s = openUdp(impl_, local, remote);
  if (!s) return s.error();
  return net::PacketConnPtr(std::make_shared<UdpPacketConn>(std::move(s).value()));
}

}  // namespace zantor::platform::netstack

namespace zantor::platform::netstack {

// Passing the remote address is what makes UdpStreamConn's writes work, as they name no
// destination.
Result<net::ConnPtr> Stack::DialUDP(const AddrPort& local, const AddrPort& remote) {
  auto s = openUdp(impl_, local, &remote);
  if (!s) return s.error();
  return net::ConnPtr(std::make_shared<UdpStreamConn>(std::move(s).value()));
}

}  // namespace zantor::platform::netstack
