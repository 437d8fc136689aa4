// TCP streams and UDP sessions of the client.
#include "platform/crypto/random.h"
#include "protocol/hysteria2/internal.h"
#include "protocol/hysteria2/protocol/protocol.h"
#include "runtime/errorf.h"
#include "transport/tuic/types/types.h"

namespace zantor::protocol::hysteria2 {

namespace quic = platform::quic;
namespace proto = protocol;

namespace {

// Cancellations with code 0 are how either side ends a stream normally.
Error mapStreamError(const Error& err) {
  if (!err) return err;
  if (auto* d = runtime::As<quic::StreamErrorDetail>(err); d && d->code == 0) return runtime::ErrClosed;
  return err;
}

}  // namespace

// Opens the stream but sends nothing: the destination travels with the first Write, so a refusal
// by the server shows up in the first Read, not here.
Result<net::ConnPtr> Client::DialConn(const Context& ctx, const Destination& destination) {
  auto c = offer(ctx);
  if (!c) return c.error();
  auto s = (*c)->quicConn->OpenStream();
  if (!s) return s.error();
  return net::ConnPtr(std::make_shared<clientConn>(*s, destinationText(destination)));
}

clientConn::~clientConn() { Close(); }

runtime::IoResult clientConn::Write(std::span<const uint8_t> p) {
  if (closed_.load()) return {0, runtime::ErrClosed};
  std::lock_guard lk(writeMu_);
  if (!requestWritten_.load()) {
    // The request head and the caller's first bytes go out in one stream write. The count returned
    // is p.size(), since the bytes written also include the head.
    auto req = proto::WriteTCPRequest(destination_, p);
    if (!req) return {0, req.error()};
    auto w = stream_->Write(*req);
    if (w.err) return {0, closed_.load() ? runtime::ErrClosed : w.err};
    requestWritten_.store(true);
    return {p.size(), {}};
  }
  auto w = stream_->Write(p);
  if (w.err) w.err = closed_.load() ? runtime::ErrClosed : mapStreamError(w.err);
  return w;
}

runtime::IoResult clientConn::Read(std::span<uint8_t> p) {
  if (closed_.load()) return {0, runtime::ErrClosed};
  // Reads and writes have separate locks, so a Read waiting for the response does not hold up the
  // Write that carries the request.
  std::lock_guard lk(readMu_);
  if (responseErr_) return {0, responseErr_};
  if (!responseRead_) {
    auto resp = proto::ReadTCPResponse(*stream_);
    if (!resp) {
      if (closed_.load()) return {0, runtime::ErrClosed};
      // A read deadline before the head arrived may be moved and the read
      // tried again; anything else ends the stream's reading.
      if (resp.error().IsTimeout()) return {0, resp.error()};
      responseErr_ = mapStreamError(resp.error());
      return {0, responseErr_};
    }
    // A refusal or a broken head stays the answer of every later read: the
    // bytes behind it are no payload.
    if (!resp->ok) responseErr_ = runtime::Errorf("remote error: {}", resp->message);
    responseRead_ = true;
    if (responseErr_) return {0, responseErr_};
  }
  auto r = stream_->Read(p);
  if (r.err) r.err = closed_.load() ? runtime::ErrClosed : mapStreamError(r.err);
  return r;
}

Error clientConn::CloseWrite() {
  std::lock_guard lk(writeMu_);
  return stream_->CloseWrite();
}

Error clientConn::Close() {
  std::call_once(closeOnce_, [&] {
    // Set before the deadlines below, so that a Read or Write woken by them reports ErrClosed and
    // not a timeout.
    closed_.store(true);
    // A Write blocked on flow control holds the lock: make it return.
    stream_->SetWriteDeadline(runtime::Now());
    stream_->SetReadDeadline(runtime::Now());
    std::lock_guard lk(writeMu_);
    // Code 0 marks a normal end, the same code that mapStreamError turns into ErrClosed.
    stream_->CancelRead(0);
    closeErr_ = stream_->CloseWrite();
  });
  return closeErr_;
}

Result<net::PacketConnPtr> Client::ListenPacket(const Context& ctx) {
  // The local switch is checked before offer, so a disabled client does not connect for this; the
  // server's own answer can be read only from a connection.
  if (opts_.udpDisabled) return ErrInvalidArgument;
  auto c = offer(ctx);
  if (!c) return c.error();
  if ((*c)->udpDisabled) return Error::New("UDP disabled by server");
  // Guards both the ID counter and the map, so two callers cannot get the same ID.
  std::unique_lock lk((*c)->udpAccess);
  // The session holds the connection strongly while the map holds the session weakly. The map
  // therefore keeps no session alive, and dropping the last reference runs Close, which removes
  // the entry.
  auto s = std::make_shared<udpPacketConn>(*c, (*c)->udpSessionID++, opts_.udpMTU);
  (*c)->udpConnMap[s->SessionID()] = s;
  return net::PacketConnPtr(s);
}

void udpPacketConn::Input(udpFragment m) {
  std::lock_guard lk(mu_);
  // Drops the packet instead of waiting for room, because the task delivering datagrams must not
  // block.
  if (closed_ || queue_.size() >= kQueue) return;
  queue_.push_back(std::move(m));
  cv_.notify_all();
}

net::PacketResult udpPacketConn::ReadFrom(std::span<uint8_t> p) {
  udpFragment m;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {0, {}, runtime::ErrClosed};
      // Checked before the deadline, so a packet already queued is still delivered after the
      // deadline has passed.
      if (!queue_.empty()) break;
      // The wait uses this copy. When SetReadDeadline changes the field, the predicate sees the
      // difference and the loop starts again with the new deadline.
      runtime::TimePoint dl = readDeadline_;
      if (runtime::Now() >= dl) return {0, {}, runtime::ErrDeadlineExceeded};
      runtime::detail::WaitUntil(cv_, lk, dl, [&] { return closed_ || !queue_.empty() || readDeadline_ != dl; });
    }
    m = std::move(queue_.front());
    queue_.pop_front();
  }
  // One packet per read: a 1,400-byte packet read into 1,000 bytes returns 1,000, and the rest is
  // lost.
  size_t n = std::min(p.size(), m.data.size());
  std::copy_n(m.data.begin(), n, p.begin());
  net::Addr from;
  if (auto ap = net::AddrPort::Parse(m.addr)) {
    from = net::Addr::Udp({ap->ip.Unmap(), ap->port});
  } else {
    // Text that does not parse as an address and port, such as a host name, is passed on as a name
    // and does not fail the read.
    from = net::Addr::Named("udp", m.addr);
  }
  return {n, from, {}};
}

Error udpPacketConn::SetReadDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  cv_.notify_all();
  return {};
}

Error udpPacketConn::Close() {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      // Packets still queued are discarded; a waiting reader wakes and gets ErrClosed.
      queue_.clear();
      cv_.notify_all();
    }
    // Taken only after mu_ is released, so Close never holds both locks and cannot deadlock with a
    // thread that takes them in the other order.
    std::unique_lock lk(conn_->udpAccess);
    conn_->udpConnMap.erase(sessionID_);
  });
  return {};
}

runtime::IoResult udpPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  {
    // Held for the check only, so a slow send does not keep Input or a reader waiting.
    std::lock_guard lk(mu_);
    if (closed_) return {0, runtime::ErrClosed};
  }
  if (p.size() > kMaxUDPPayload) return {0, transport::tuic::types::DatagramTooLarge(kMaxUDPPayload)};
  std::string to = addr.String();
  if (to.empty()) return {0, Error::New("hysteria2: no destination address")};
  if (Error e = Send(p, to)) return {0, e};
  return {p.size(), {}};
}

Error udpPacketConn::Send(std::span<const uint8_t> payload, const std::string& addr) {
  // Starts as fragment 0 of 1. Both attempts below use this message, and so the same packet ID.
  proto::UDPMessage m{sessionID_, NextPacketID(), 0, 1, addr, payload};
  Error err = sendMessages(m, size_t(udpMTU_));
  // The transport takes less than udp-mtu: split again for what it takes.
  if (auto* tooLarge = runtime::As<quic::DatagramTooLargeDetail>(err)) return sendMessages(m, size_t(tooLarge->maxPayload));
  return err;
}

Error udpPacketConn::sendMessages(const proto::UDPMessage& m, size_t size) {
  auto msgs = proto::FragUDPMessage(m, size);
  if (!msgs) return msgs.error();
  for (const auto& f : *msgs) {
    auto b = f.Pack();
    if (!b) return b.error();
    // Stops at the first error; fragments already handed over are not taken back.
    if (Error e = conn_->quicConn->SendDatagram(*b)) return e;
  }
  return {};
}

}  // namespace zantor::protocol::hysteria2
