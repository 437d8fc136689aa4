#include "protocol/wireguard/bind.h"

#include <cerrno>

namespace zantor::protocol::wireguard {

namespace net = platform::net;
namespace wg = platform::wireguard;
using runtime::Error;
using runtime::Result;

namespace {

// An error that a datagram socket reports for an earlier datagram: the
// ICMP answer to it (port or host unreachable) is kept on the socket and
// handed to its next read or write, whichever comes first. It says nothing
// about the socket, which stays usable: a server that was not listening yet
// when the first datagram came may be by the next.
bool reportedByICMP(const Error& e) {
  auto* d = runtime::As<runtime::ErrnoDetail>(e);
  if (!d) return false;
  switch (d->code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<uint8_t> Endpoint::DstToBytes() const {
  auto ip = ap_.ip.Bytes();
  std::vector<uint8_t> out(ip.begin(), ip.end());
  out.push_back(uint8_t(ap_.port));
  out.push_back(uint8_t(ap_.port >> 8));
  return out;
}

// The current socket: a connected one (whose reads come from the server
// and whose writes ignore their address) or an unconnected one.
struct ClientBind::WireConn {
  net::ConnPtr conn;          // connected mode
  net::PacketConnPtr packet;  // listening mode
  AddrPort remote;
  std::atomic<bool> closed{false};

  void close() {
    if (closed.exchange(true)) return;
    if (conn) conn->Close();
    if (packet) packet->Close();
  }
  net::PacketResult readFrom(std::span<uint8_t> p) {
    if (conn) {
      auto r = conn->Read(p);
      return {r.n, net::Addr::Udp(remote), r.err};
    }
    return packet->ReadFrom(p);
  }
  runtime::IoResult writeTo(std::span<const uint8_t> p, const AddrPort& to) {
    if (conn) return conn->Write(p);
    return packet->WriteTo(p, net::Addr::Udp(to));
  }
};

ClientBind::ClientBind(Options o) : opt_(std::move(o)) {}

ClientBind::~ClientBind() {
  Close();
}

Result<std::pair<std::vector<wg::ReceiveFunc>, uint16_t>> ClientBind::Open(uint16_t) {
  {
    std::lock_guard lk(connAccess_);
    closed_ = false;
    if (bindDone_) bindDone_();
    auto [ctx, cancel] = runtime::WithCancel(opt_.ctx);
    bindCtx_ = ctx;
    bindDone_ = cancel;
  }
  std::weak_ptr<ClientBind> weak = weak_from_this();
  wg::ReceiveFunc fn = [weak](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              std::span<wg::EndpointPtr> eps) -> Result<size_t> {
    auto self = weak.lock();
    if (!self) return runtime::ErrClosed;
    return self->receive(bufs, sizes, eps);
  };
  return std::pair{std::vector<wg::ReceiveFunc>{fn}, uint16_t(0)};
}

Error ClientBind::Close() {
  closed_ = true;
  std::shared_ptr<WireConn> c;
  {
    std::lock_guard lk(connAccess_);
    if (bindDone_) bindDone_();
    c = std::move(conn_);
  }
  if (c) c->close();
  return {};
}

Result<wg::EndpointPtr> ClientBind::ParseEndpoint(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap) return Error::New("invalid endpoint: " + std::string(text));
  return wg::EndpointPtr(std::make_shared<Endpoint>(*ap));
}

Result<std::shared_ptr<ClientBind::WireConn>> ClientBind::connect() {
  std::lock_guard lk(connAccess_);
  if (closed_) return runtime::ErrClosed;
  if (conn_ && !conn_->closed) return conn_;
  auto c = std::make_shared<WireConn>();
  if (opt_.connect) {
    auto d = opt_.dialer->Dial(bindCtx_, "udp", opt_.connectAddr);
    if (!d) return d.error();
    c->conn = std::move(d).value();
    c->remote = opt_.connectAddr;
  } else {
    auto l = opt_.dialer->Listen(bindCtx_, AddrPort{net::IP::V4(0, 0, 0, 0), 0});
    if (!l) return l.error();
    c->packet = std::move(l).value();
  }
  conn_ = c;
  return c;
}

Result<size_t> ClientBind::receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   std::span<wg::EndpointPtr> eps) {
  auto c = connect();
  if (!c) {
    if (closed_) return c.error();
    if (opt_.errorHandler) opt_.errorHandler(Error::Wrap(c.error(), "connect to server"));
    return size_t(0);
  }
  auto r = (*c)->readFrom(bufs[0]);
  if (r.err) {
    // Closing the socket here would also fail the send in progress on it
    // (an initiation's junk datagrams go out one by one), so an error that
    // only reports an earlier datagram's fate leaves it open.
    if (!reportedByICMP(r.err)) (*c)->close();
    if (closed_) return r.err;
    if (opt_.errorHandler) opt_.errorHandler(Error::Wrap(r.err, "read packet"));
    return size_t(0);
  }
  sizes[0] = r.n;
  // A dual-stack socket reports IPv4 peers in their mapped form; the
  // endpoint (and its reserved bytes) is the plain address.
  AddrPort from = r.addr.addrPort;
  from.ip = from.ip.Unmap();
  if (r.n > 3 && opt_.parseReserved) {
    bufs[0][1] = 0;
    bufs[0][2] = 0;
    bufs[0][3] = 0;
  }
  eps[0] = std::make_shared<Endpoint>(from);
  return size_t(1);
}

Error ClientBind::Send(std::span<const std::span<uint8_t>> packets, const wg::EndpointPtr& ep) {
  auto c = connect();
  if (!c) return c.error();
  if (!ep) return Error::New("wireguard: no endpoint");
  AddrPort to = ep->Dst();
  to.ip = to.ip.Unmap();
  Reserved reserved = opt_.reserved;
  if (opt_.parseReserved) {
    std::lock_guard lk(connAccess_);
    auto it = reservedForEndpoint_.find(to);
    if (it != reservedForEndpoint_.end()) reserved = it->second;
  }
  for (auto p : packets) {
    if (p.size() > 3 && opt_.parseReserved) {
      p[1] = reserved[0];
      p[2] = reserved[1];
      p[3] = reserved[2];
    }
    auto w = (*c)->writeTo(p, to);
    // The error of an earlier datagram is reported once, in place of this
    // one's write: this datagram was not sent, and the socket is fine.
    if (w.err && reportedByICMP(w.err)) w = (*c)->writeTo(p, to);
    if (w.err) {
      if (!reportedByICMP(w.err)) (*c)->close();
      return w.err;
    }
  }
  return {};
}

void ClientBind::SetConnectAddr(const AddrPort& ap) {
  std::shared_ptr<WireConn> old;
  {
    std::lock_guard lk(connAccess_);
    if (ap == opt_.connectAddr) return;
    opt_.connectAddr = ap;
    if (opt_.connect) old = std::move(conn_);
  }
  if (old) old->close();
}

void ClientBind::ResetReservedForEndpoint() {
  std::lock_guard lk(connAccess_);
  reservedForEndpoint_.clear();
}

void ClientBind::SetReservedForEndpoint(const AddrPort& ap, const Reserved& r) {
  std::lock_guard lk(connAccess_);
  reservedForEndpoint_[ap] = r;
}

}  // namespace zantor::protocol::wireguard
