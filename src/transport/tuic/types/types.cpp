#include "transport/tuic/types/types.h"

#include "runtime/errorf.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace zantor::transport::tuic::types {

const Error ErrStreamLimit = Error::New("tuic: too many open streams");
const Error ErrClientClosed = Error::New("tuic: client closed");

Error DatagramTooLarge(uint64_t max) {
  auto d = std::make_shared<platform::quic::DatagramTooLargeDetail>();
  d->maxPayload = max;
  return Error::WithDetail(fmt::format("quic: DATAGRAM frame too large (max {} bytes)", max), d);
}

runtime::IoResult StreamConn::Read(std::span<uint8_t> p) {
  if (closed_.load()) return {0, runtime::ErrClosed};
  auto r = stream_->Read(p);
  // Our own Close cancels the stream under a blocked Read: that is a close.
  if (r.err && closed_.load()) return {0, runtime::ErrClosed};
  return r;
}

runtime::IoResult StreamConn::Write(std::span<const uint8_t> p) {
  if (closed_.load()) return {0, runtime::ErrClosed};
  std::lock_guard lk(writeMu_);
  auto r = stream_->Write(p);
  if (r.err && closed_.load()) r.err = runtime::ErrClosed;
  return r;
}

Error StreamConn::CloseWrite() {
  std::lock_guard lk(writeMu_);
  return stream_->CloseWrite();
}

Error StreamConn::Close() {
  std::call_once(once_, [&] {
    closed_.store(true);
    // A Write blocked on flow control holds the lock: make it return.
    stream_->SetWriteDeadline(runtime::Now());
    {
      std::lock_guard lk(writeMu_);
      stream_->CancelRead(0);
      closeErr_ = stream_->CloseWrite();
    }
    if (closeDefer_) closeDefer_();
  });
  return closeErr_;
}

ClientCore::ClientCore(DialFunc dial, bool udp, int64_t maxOpenStreams)
    : udp_(udp), maxOpenStreams_(maxOpenStreams), dial_(std::move(dial)) {}

ClientCore::~ClientCore() {
  QuicConnPtr c;
  {
    std::lock_guard lk(connMu_);
    c = std::move(conn_);
  }
  if (c) c->CloseWithError(kCloseErrorCode, ErrClientClosed.Text());
  closeAssociations();
}

TimePoint ClientCore::LastVisited() const {
  return lastVisited_.Load();
}

void ClientCore::SetLastVisited(TimePoint t) {
  lastVisited_.Store(t);
}

QuicConnPtr ClientCore::CurrentConn() {
  std::lock_guard lk(connMu_);
  return conn_;
}

void ClientCore::Close() {
  closed_.store(true);
  if (openStreams_.load() == 0) forceClose(nullptr, ErrClientClosed);
}

Result<QuicConnPtr> ClientCore::acquire(const Context& ctx) {
  QuicConnPtr conn, failed;
  Error startErr;
  bool fresh = false;
  {
    std::lock_guard lk(connMu_);
    if (conn_ && !conn_->Err()) {
      conn = conn_;
    } else {
      if (conn_) {
        // Ended without a receiver noticing yet: start over.
        conn_.reset();
      }
      auto c = dial_(ctx);
      if (!c) return c.error();
      startErr = onNewConnection(*c);
      if (startErr) {
        failed = *c;
      } else {
        conn_ = *c;
        openStreams_.store(0);
        conn = conn_;
        fresh = true;
      }
    }
  }
  if (failed) {
    failed->CloseWithError(kCloseErrorCode, startErr.Text());
    return startErr;
  }
  // Outside the lock: a connection that has ended already runs the
  // callback at once, and the callback takes the lock.
  if (fresh) watchEnd(conn);
  if (openStreams_.fetch_add(1) + 1 >= maxOpenStreams_) {
    openStreams_.fetch_sub(1);
    return ErrStreamLimit;
  }
  return conn;
}

std::function<void()> ClientCore::releaseAction(const QuicConnPtr& conn) {
  std::weak_ptr<ClientCore> weak = weak_from_this();
  std::weak_ptr<platform::quic::Connection> wconn = conn;
  return [weak, wconn] {
    runtime::AfterFunc(kReleaseDelay, [weak, wconn] {
      auto self = weak.lock();
      if (!self) return;
      if (self->openStreams_.fetch_sub(1) - 1 == 0 && self->closed_.load()) {
        if (auto c = wconn.lock()) self->forceClose(c, ErrClientClosed);
      }
    });
  };
}

Result<std::shared_ptr<StreamConn>> ClientCore::openRelayStream(const QuicConnPtr& conn, const Bytes& cmd) {
  auto s = conn->OpenStream();
  if (!s) {
    // No stream connection exists to give the count back later.
    openStreams_.fetch_sub(1);
    failureHook(conn, s.error());
    return s.error();
  }
  auto sc = std::make_shared<StreamConn>(*s, conn->LocalAddr(), conn->RemoteAddr(), releaseAction(conn));
  if (auto w = sc->Write(cmd); w.err) {
    sc->Close();
    failureHook(conn, w.err);
    return w.err;
  }
  return sc;
}

void ClientCore::failureHook(const QuicConnPtr& conn, const Error& err) {
  // A failure of the connection itself (it has ended, or its peer stopped
  // answering) drops it, so the next use dials again; a failure of one
  // stream leaves the others alone.
  if (!err || !conn) return;
  if (conn->Err() || err.IsTimeout()) forceClose(conn, err);
}

void ClientCore::forceClose(QuicConnPtr conn, const Error& err) {
  conn = forget(std::move(conn));
  if (conn) conn->CloseWithError(kCloseErrorCode, err ? err.Text() : "");
  closeAssociations();
}

QuicConnPtr ClientCore::forget(QuicConnPtr conn) {
  std::lock_guard lk(connMu_);
  if (!conn) conn = conn_;
  if (conn && conn == conn_) conn_.reset();
  return conn;
}

void ClientCore::closeAssociations() {
  assoc_.Range([this](uint32_t id, const InputQueue&) {
    if (auto [q, ok] = assoc_.LoadAndDelete(id); ok) q->Close();
    return true;
  });
}

void ClientCore::watchEnd(const QuicConnPtr& conn) {
  std::weak_ptr<ClientCore> weak = weak_from_this();
  std::weak_ptr<platform::quic::Connection> wconn = conn;
  conn->Context().Done()->OnFire([weak, wconn] {
    auto self = weak.lock();
    auto c = wconn.lock();
    if (!self || !c) return;
    // The connection has ended: nothing is left to close on it (closing
    // it again from here would wait for its task, which may be this one).
    self->forget(c);
    self->closeAssociations();
  });
}

Error SendUniCommand(const QuicConnPtr& conn, const Bytes& cmd) {
  auto s = conn->OpenUniStream();
  if (!s) return s.error();
  auto w = (*s)->Write(cmd);
  Error fin = (*s)->CloseWrite();
  return w.err ? w.err : fin;
}

std::pair<uint32_t, ClientCore::InputQueue> ClientCore::addAssociation(const std::function<uint32_t()>& draw) {
  auto q = std::make_shared<runtime::Chan<Bytes>>(kInputQueuePackets);
  for (;;) {
    uint32_t id = draw();
    if (!assoc_.LoadOrStore(id, q).second) return {id, q};
  }
}

void ClientCore::removeAssociation(uint32_t id) {
  assoc_.LoadAndDelete(id);
}

void ClientCore::deliver(uint32_t id, Bytes packet) {
  auto [q, ok] = assoc_.Load(id);
  if (ok) q->TrySend(std::move(packet));
}

Error ClientCore::goWeak(std::function<void(const std::shared_ptr<ClientCore>&)> fn) {
  std::weak_ptr<ClientCore> weak = weak_from_this();
  return runtime::Go([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (self) fn(self);
  });
}

void ClientCore::handleDatagrams(const QuicConnPtr& conn) {
  std::weak_ptr<ClientCore> weak = weak_from_this();
  // Weakly: the handler lives in the connection.
  std::weak_ptr<platform::quic::Connection> wconn = conn;
  conn->SetDatagramHandler([weak, wconn](Bytes d) {
    auto self = weak.lock();
    auto c = wconn.lock();
    if (self && c) self->onDatagram(c, std::move(d));
  });
}

void ClientCore::handleUniStreams(const QuicConnPtr& conn) {
  // Each stream's bytes until its command is whole; touched only by the
  // connection's task, which runs the handler.
  struct Pending {
    platform::quic::StreamPtr stream;
    Bytes data;
  };
  auto pending = std::make_shared<std::map<uint64_t, Pending>>();
  std::weak_ptr<ClientCore> weak = weak_from_this();
  // Weakly: the handler lives in the connection.
  std::weak_ptr<platform::quic::Connection> wconn = conn;
  conn->SetUniStreamHandler([weak, wconn, pending](const platform::quic::StreamPtr& s) {
    auto [it, fresh] = pending->try_emplace(s->StreamID());
    Pending& p = it->second;
    if (fresh) p.stream = s;
    bool ended = false;
    for (;;) {
      uint8_t buf[4096];
      auto r = s->ReadAvailable(std::span<uint8_t>(buf, std::min(sizeof buf, kMaxUniCommand + 1 - p.data.size())));
      if (r.n > 0) p.data.insert(p.data.end(), buf, buf + r.n);
      if (r.err) ended = true;
      if (r.n == 0 || p.data.size() > kMaxUniCommand) break;
    }
    auto self = weak.lock();
    auto c = wconn.lock();
    if (!self || !c) {
      pending->erase(it);
      return;
    }
    SpanReader rd(p.data);
    Error err = self->onUniCommand(c, rd);
    bool partial = runtime::Is(err, runtime::ErrUnexpectedEOF) || runtime::Is(err, runtime::ErrEOF);
    // Waits for more only while more may come and fit.
    if (partial && !ended && p.data.size() <= kMaxUniCommand) return;
    // One command per stream: what follows it is not read.
    p.stream->CancelRead(0);
    pending->erase(it);
  });
}

net::PacketResult PacketConnCore::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    if (closed_.load()) return {0, {}, runtime::ErrClosed};
    int64_t dl = readDeadline_.load();
    TimePoint deadline = dl == 0 ? runtime::kNoDeadline : TimePoint(runtime::Duration(dl));
    Bytes raw;
    switch (input_->Recv(raw, deadline)) {
      case runtime::ChanStatus::Ok:
        break;
      case runtime::ChanStatus::Timeout:
        if (readDeadline_.load() != dl) continue;
        return {0, {}, runtime::ErrDeadlineExceeded};
      default:
        return {0, {}, closed_.load() ? runtime::ErrClosed : runtime::ErrEOF};
    }
    // An empty entry only wakes the reader to look at a new deadline.
    if (raw.empty()) continue;
    auto r = receive(raw);
    if (!r) return {0, {}, r.error()};
    if (!*r) continue;
    // A source that is neither an IP address nor a host name (an empty
    // name, no address, an unknown type) names no peer a reply could go
    // to: the packet is dropped as a socket drops a malformed one.
    const Address& src = (*r)->from;
    auto ap = src.AddrPort();
    bool named = src.type == kAtypDomain && src.addr.size() > 1;
    if (!ap.IsValid() && !named) continue;
    net::Addr from = ap.IsValid() ? net::Addr::Udp(ap) : net::Addr::Named("udp", src.String());
    size_t n = std::min(p.size(), (*r)->data.size());
    std::copy_n((*r)->data.begin(), n, p.begin());
    return {n, from, {}};
  }
}

runtime::IoResult PacketConnCore::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (p.size() > maxPayload()) return {0, DatagramTooLarge(maxPayload())};
  if (closed_.load()) return {0, runtime::ErrClosed};
  auto dst = NewAddressNetAddr(addr);
  if (!dst) return {0, dst.error()};
  Error err = send(p, *dst);
  failureHook_(conn_, err);
  if (err) return {0, err};
  return {p.size(), {}};
}

Error PacketConnCore::SetReadDeadline(TimePoint t) {
  readDeadline_.store(t == runtime::kNoDeadline ? 0 : t.time_since_epoch().count());
  input_->TrySend(Bytes{});
  return {};
}

Error PacketConnCore::Close() {
  std::call_once(once_, [&] {
    closed_.store(true);
    // The client may have closed the queue already (force close).
    input_->Close();
    closeErr_ = SendUniCommand(conn_, dissociate());
    failureHook_(conn_, closeErr_);
    if (closeDefer_) closeDefer_();
  });
  return closeErr_;
}

}  // namespace zantor::transport::tuic::types
