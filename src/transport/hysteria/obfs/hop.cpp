/*
 * Sends through one current UDP socket to one chosen server port, and gathers what arrives on the
 * current and previous sockets into one queue that ReadFrom empties. The factory parses the port
 * list, opens the first socket and starts its receive task; a hop task then replaces socket and
 * port at each interval until the close signal fires. connMutex_ guards the sockets, the port
 * index and the closed flag: writers share it, Hop and Close hold it alone. Reads wait on the
 * queue without that lock, so a blocked reader never holds up a hop.
 */
#include "transport/hysteria/obfs/hop.h"

#include <charconv>
#include <cstring>

#include "platform/crypto/random.h"
#include "runtime/task.h"

namespace zantor::transport::hysteria::obfs {

namespace {

// n must not be zero; parsePorts returns at least one port on success, so the list the factory
// passes on is never empty.
size_t randomIndex(size_t n) { return size_t(platform::crypto::FastRandomUint64() % n); }

// Port 0 is no server port: a datagram sent to it never arrives.
bool parsePort(std::string_view s, uint16_t& out) {
  // Wider than a port, so that 70000 is still 70000 at the range test; cast first, it would pass
  // as 4464.
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit and still reports success, so end must reach the end
  // of the text: "80x" stops at the x and is refused.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 0xffff) return false;
  out = uint16_t(v);
  return true;
}

}  // namespace

runtime::Result<std::vector<uint16_t>> parsePorts(std::string_view text) {
  std::vector<uint16_t> ports;
  // A trailing comma is not ignored: in "443," the second pass starts at 4, the text's length, and
  // its empty part fails in parsePort.
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      uint16_t p;
      if (!parsePort(part, p)) return Error::New("invalid port");
      ports.push_back(p);
    } else {
      uint16_t a, b;
      if (part.find('-', dash + 1) != std::string_view::npos || !parsePort(part.substr(0, dash), a) ||
          !parsePort(part.substr(dash + 1), b))
        return Error::New("invalid port range");
      if (a > b) std::swap(a, b);
      // The counter is wider than a port: with b at 65535 a 16-bit one would wrap to 0 and the
      // loop would not end.
      for (uint32_t p = a; p <= b; ++p) ports.push_back(uint16_t(p));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ports.empty()) return Error::New("invalid port");
  return ports;
}

// addrIndex_ is drawn from the member, as the parameter has been moved from by then; this needs
// serverAddrs_ declared before addrIndex_.
ObfsUDPHopClientPacketConn::ObfsUDPHopClientPacketConn(std::string serverAddr, std::vector<net::AddrPort> serverAddrs,
                                                       runtime::Duration hopInterval, ObfuscatorPtr obfs,
                                                       ListenFunc listen)
    : serverAddr_(net::Addr::Named("udp-hop", std::move(serverAddr))),
      serverAddrs_(std::move(serverAddrs)),
      hopInterval_(hopInterval),
      obfs_(std::move(obfs)),
      listen_(std::move(listen)),
      addrIndex_(randomIndex(serverAddrs_.size())) {}

ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() { Close(); }

net::PacketConnPtr ObfsUDPHopClientPacketConn::wrap(net::PacketConnPtr c) const {
  if (!obfs_) return c;
  return std::make_shared<ObfsUDPConn>(std::move(c), obfs_);
}

void ObfsUDPHopClientPacketConn::startReceive(const net::PacketConnPtr& c) {
  // The task keeps the socket layer and the queue, not this connection: it
  // ends when the layer is closed (at the next hop but one, or Close).
  auto err = runtime::Go([c, q = recvQueue_] {
    std::vector<uint8_t> buf(kBufferSize);
    for (;;) {
      auto r = c->ReadFrom(buf);
      if (r.err) {
        // A timeout does not end the socket's life, so only other errors stop the task.
        if (r.err.IsTimeout()) continue;
        return;
      }
      // Copies just the bytes received, since buf is reused for the next datagram.
      q->TryPush(udpPacket{std::vector<uint8_t>(buf.begin(), buf.begin() + r.n)});
    }
  });
  if (err) c->Close();
}

runtime::Result<net::PacketConnPtr> NewObfsUDPHopClientPacketConn(std::string_view serverAddr, const net::IP& ip,
                                                                 std::string_view ports, runtime::Duration hopInterval,
                                                                 ObfuscatorPtr obfs, ListenFunc listen) {
  auto list = parsePorts(ports);
  if (!list) return list.error();
  std::vector<net::AddrPort> addrs;
  for (uint16_t p : *list) addrs.push_back({ip, p});
  auto first = listen();
  if (!first) return first.error();
  // The constructor is private, which make_shared could not reach; this friend function can.
  std::shared_ptr<ObfsUDPHopClientPacketConn> c(new ObfsUDPHopClientPacketConn(
      std::string(serverAddr), std::move(addrs), hopInterval, std::move(obfs), std::move(listen)));
  c->currentConn_ = c->wrap(*first);
  c->startReceive(c->currentConn_);
  // The hop task holds the connection only weakly, and the signal separately, so that waiting for
  // the next hop does not keep a dropped connection alive.
  std::weak_ptr<ObfsUDPHopClientPacketConn> weak = c;
  auto done = c->closeChan_;
  if (hopInterval > runtime::Duration{}) {
    auto err = runtime::Go([weak, done, hopInterval] {
      while (!done->Wait(runtime::DeadlineAfter(hopInterval))) {
        auto self = weak.lock();
        if (!self) return;
        self->Hop();
      }
    });
    if (err) {
      c->Close();
      return err;
    }
  }
  return net::PacketConnPtr(c);
}

void ObfsUDPHopClientPacketConn::Hop() {
  std::unique_lock lk(connMutex_);
  if (closed_) return;
  // Opened before anything is changed, so a failure leaves both sockets and the port as they were.
  auto next = listen_();
  if (!next) return;
  // With A previous, B current and C new, A is closed, which ends its receive task, B becomes
  // previous and C current.
  if (prevConn_) prevConn_->Close();
  prevConn_ = currentConn_;
  currentConn_ = wrap(*next);
  startReceive(currentConn_);
  // The draw may give the same port again; with one port listed it must.
  addrIndex_ = randomIndex(serverAddrs_.size());
}

uint16_t ObfsUDPHopClientPacketConn::CurrentPort() const {
  std::shared_lock lk(connMutex_);
  return serverAddrs_.empty() ? 0 : serverAddrs_[addrIndex_].port;
}

net::PacketResult ObfsUDPHopClientPacketConn::ReadFrom(std::span<uint8_t> p) {
  udpPacket pkt;
  if (Error e = recvQueue_->Pop(pkt)) return {0, {}, e};
  // A packet longer than p is cut to fit and its rest is lost.
  size_t n = std::min(p.size(), pkt.buf.size());
  if (n > 0) std::memcpy(p.data(), pkt.buf.data(), n);
  return {n, serverAddr_, {}};
}

runtime::IoResult ObfsUDPHopClientPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  // Held through the send, so no hop or Close can close the socket in the middle of it. The
  // closed_ test must come before the indexing, because Close empties serverAddrs_.
  std::shared_lock lk(connMutex_);
  if (closed_) return {0, runtime::ErrClosed};
  return currentConn_->WriteTo(p, net::Addr::Udp(serverAddrs_[addrIndex_]));
}

Error ObfsUDPHopClientPacketConn::Close() {
  std::unique_lock lk(connMutex_);
  if (closed_) return {};
  closed_ = true;
  if (prevConn_) prevConn_->Close();
  Error err = currentConn_ ? currentConn_->Close() : Error{};
  // The signal ends the hop task's wait, and closing the queue ends the reads.
  closeChan_->Fire();
  recvQueue_->Close();
  serverAddrs_.clear();
  return err;
}

net::Addr ObfsUDPHopClientPacketConn::LocalAddr() const {
  std::shared_lock lk(connMutex_);
  return currentConn_ ? currentConn_->LocalAddr() : net::Addr{};
}

Error ObfsUDPHopClientPacketConn::SetReadDeadline(runtime::TimePoint t) {
  // Set on the queue because callers wait there; the sockets are read by the receive tasks alone.
  recvQueue_->SetDeadline(t);
  return {};
}

}  // namespace zantor::transport::hysteria::obfs
