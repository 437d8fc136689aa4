/*
 * Reaches a target through a SOCKS5 proxy. Both ClientDialer entry points check the network name
 * and go through socks5Dial, which connects to the proxy, authenticates, sends one command and
 * hands back the open connection. For CONNECT that connection is the stream itself. For UDP
 * ASSOCIATE it is held beside a local UDP socket in a clientPacketConn, which frames outgoing
 * datagrams for the relay and strips the header from incoming ones. A dial that fails closes
 * whatever it opened, and its context and timeout stop mattering to the connection once it has
 * returned.
 */
#include "protocol/mieru/socks5/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <mutex>

#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/mieru/metrics/metrics.h"
#include "protocol/mieru/stderror/stderror.h"
#include "runtime/errorf.h"
#include "runtime/io.h"

namespace zantor::protocol::mieru::socks5 {

using runtime::Error;
using runtime::Errorf;
using apis::model::AddrSpec;

namespace {

constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kUserPassAuth = 2;
constexpr uint8_t kUserPassVersion = 1;
constexpr size_t kUdpReadBufSize = 65536;

// The counters of the SOCKS5 server side and the HTTP proxy live in the
// shared registry whether or not anything here updates them.
[[maybe_unused]] const bool kSocks5MetricsRegistered = [] {
  for (const char* n : {"HandshakeErrors", "DNSResolveErrors", "UnsupportedCommandErrors", "NetworkUnreachableErrors",
                        "HostUnreachableErrors", "ConnectionRefusedErrors", "UDPAssociateErrors", "RejectByRules"})
    metrics::RegisterCounter("socks5", n);
  for (const char* n : {"UploadBytes", "DownloadBytes", "UploadPackets", "DownloadPackets"})
    metrics::RegisterCounter("socks5 UDP associate", n);
  for (const char* n : {"Requests", "ConnErrors", "SchemeErrors"}) metrics::RegisterCounter("HTTP proxy", n);
  return true;
}();

// Reads from a byte span, as the address parser wants a Reader.
class socks5SpanReader final : public runtime::Reader {
 public:
  // Keeps only a view, so the bytes must outlive the reader.
  explicit socks5SpanReader(std::span<const uint8_t> b) : b_(b) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // A read that crosses the end first hands over what is left; the next one gets ErrEOF.
    if (off_ >= b_.size()) return {0, runtime::ErrEOF};
    const size_t n = std::min(p.size(), b_.size() - off_);
    std::memcpy(p.data(), b_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  // After an address has been parsed this is its encoded length, which tells
  // parseSocks5UDPDatagram where the payload starts.
  size_t Offset() const { return off_; }

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

std::string bytesList(const uint8_t (&b)[2]) { return fmt::format("[{} {}]", b[0], b[1]); }

// Offers a single method, the one the credential calls for, so the proxy can only take it or fail
// the dial. Without a credential the exchange ends after the method reply.
Error negotiateAuth(net::Conn& c, const std::optional<Credential>& cred) {
  // Checked before the greeting, so a refused credential sends nothing.
  if (cred && (cred->User.size() > 255 || cred->Password.size() > 255))
    return Error::New("socks5 username and password must not exceed 255 bytes");
  const uint8_t method = cred ? kUserPassAuth : kNoAuth;
  const uint8_t greeting[] = {kSocks5Version, 1, method};
  if (auto w = c.Write(greeting); w.err) return Error::Wrap(w.err, "write socks5 authentication methods failed");
  uint8_t reply[2];
  if (auto r = runtime::ReadFull(c, reply); r.err)
    return Error::Wrap(r.err, "read socks5 authentication method failed");
  // A proxy that accepts no offered method answers 5 255, which fails here because 255 matches
  // neither method.
  if (reply[0] != kSocks5Version || reply[1] != method)
    return Errorf("socks5 authentication method negotiation failed: {}", bytesList(reply));
  if (!cred) return {};
  std::vector<uint8_t> req;
  req.reserve(3 + cred->User.size() + cred->Password.size());
  req.push_back(kUserPassVersion);
  // Each length travels in one byte, which the 255 limit above guarantees to be enough. "user" and
  // "pass" give 1, 4, user, 4, pass: 3 + 4 + 4 = 11 bytes.
  req.push_back(static_cast<uint8_t>(cred->User.size()));
  req.insert(req.end(), cred->User.begin(), cred->User.end());
  req.push_back(static_cast<uint8_t>(cred->Password.size()));
  req.insert(req.end(), cred->Password.begin(), cred->Password.end());
  if (auto w = c.Write(req); w.err)
    return Error::Wrap(w.err, "write socks5 username password authentication failed");
  if (auto r = runtime::ReadFull(c, reply); r.err)
    return Error::Wrap(r.err, "read socks5 username password authentication failed");
  if (reply[0] != kUserPassVersion || reply[1] != 0)
    return Errorf("socks5 username password authentication failed: {}", bytesList(reply));
  return {};
}

// What a dial leaves open. On success ctrl is set for both commands, udp and relay only for a UDP
// association.
struct dialResult {
  net::ConnPtr ctrl;
  std::shared_ptr<net::PacketConn> udp;
  net::AddrPort relay;
};

// Tries the address as a literal IP and port first, so a Resolver is needed only when the proxy is
// given by host name.
runtime::Result<net::AddrPort> resolveProxy(const runtime::Context& ctx, const ClientDialer& d) {
  if (auto ap = net::AddrPort::Parse(d.ProxyAddress)) return *ap;
  auto hp = net::SplitHostPort(d.ProxyAddress);
  if (!hp) return Errorf("address {}: missing port in address", d.ProxyAddress);
  uint16_t port = 0;
  try {
    const unsigned long v = std::stoul(hp->second);
    // Thrown into the catch below, so 65536 gives the same "invalid port" error as text that stoul
    // cannot read.
    if (v > 65535 || hp->second.empty()) throw std::out_of_range("port");
    port = static_cast<uint16_t>(v);
  } catch (const std::exception&) {
    return Errorf("address {}: invalid port", d.ProxyAddress);
  }
  if (!d.Resolver) return Errorf("lookup {}: no resolver for the proxy's host name", hp->first);
  auto ips = d.Resolver->LookupIP(ctx, "ip", hp->first);
  if (!ips) return ips.error();
  if (ips->empty()) return Errorf("lookup {}: no such host", hp->first);
  // Only the first address found is used; the others are not tried.
  return net::AddrPort{ips->front(), port};
}

// The three guards below are destroyed in reverse order: the watcher is stopped first, then a
// failed dial's sockets are closed, and the context is cancelled last. Cancelling earlier would
// set off the watcher and put a past deadline on a connection that is about to be returned.
runtime::Result<dialResult> socks5Dial(const ClientDialer* d, const runtime::Context& parent, uint8_t command,
                                       std::string_view remote) {
  if (d == nullptr) return Error::New("socks5 client dialer is nil");
  if (d->ProxyAddress.empty()) return Error::New("socks5 proxy address is empty");
  if (command != apis::model::kConnectCommand && command != apis::model::kUDPAssociateCommand)
    return Errorf("socks5 command {} is not supported", command);
  runtime::Context ctx = parent;
  runtime::CancelFunc cancel = [] {};
  // The derived context bounds name lookup, connect and negotiation together. Without a timeout,
  // cancel stays a function that does nothing.
  if (d->Timeout.count() != 0) std::tie(ctx, cancel) = runtime::WithTimeout(parent, d->Timeout);
  struct cancelOnExit {
    runtime::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } cancelGuard{cancel};

  auto proxy = resolveProxy(ctx, *d);
  if (!proxy) return Error::Wrap(proxy.error(), "dial socks5 proxy failed");
  auto tcp = net::DialTcp(ctx, *proxy);
  if (!tcp) return Error::Wrap(tcp.error(), "dial socks5 proxy failed");
  net::ConnPtr conn = *tcp;
  dialResult out;
  out.ctrl = conn;
  bool ok = false;
  struct closeOnFailure {
    dialResult& r;
    bool& ok;
    ~closeOnFailure() {
      if (ok) return;
      if (r.udp) r.udp->Close();
      r.ctrl->Close();
    }
  } closeGuard{out, ok};

  // When the caller's scope ends mid-dial, a past deadline wakes whatever
  // read or write is blocked; the flag keeps a late watcher off the
  // connection once the dial has returned.
  struct watchState {
    std::mutex mu;
    bool finished = false;
    bool fired = false;
  };
  // Shared by pointer because the callback may still run after this function has left its scope.
  auto watch = std::make_shared<watchState>();
  std::function<bool()> stopWatch;
  if (ctx.Done()) {
    stopWatch = runtime::AfterFunc(ctx, [watch, conn] {
      std::lock_guard lk(watch->mu);
      if (watch->finished) return;
      watch->fired = true;
      conn->SetDeadline(runtime::Now());
    });
  }
  struct stopWatchOnExit {
    std::function<bool()>& stop;
    std::shared_ptr<watchState>& w;
    net::ConnPtr& conn;
    bool& ok;
    ~stopWatchOnExit() {
      // The callback takes the same lock, so it has either fired completely by the time finished
      // is set, or it sees finished and leaves the connection alone.
      if (stop) stop();
      std::lock_guard lk(w->mu);
      w->finished = true;
      // The watcher may fire just as the dial succeeds. Its past deadline is cleared here, or the
      // caller's first read or write would time out.
      if (ok && w->fired) conn->SetDeadline(runtime::kNoDeadline);
    }
  } watchGuard{stopWatch, watch, conn, ok};

  AddrSpec target;
  if (Error e = target.From(remote)) return Error::Wrap(e, "parse target address failed");
  if (command == apis::model::kUDPAssociateCommand) {
    // The request of a UDP association names the address the client will
    // send from (servers admit datagrams from that address only), so the
    // local socket comes first: IPv4, on the control connection's own
    // address when that is IPv4, else on every address.
    net::IP local = conn->LocalAddr().addrPort.ip.Unmap();
    if (!local.Is4()) local = net::IP::V4(0, 0, 0, 0);
    auto udp = net::ListenUdp(net::AddrPort{local, 0});
    if (!udp) return udp.error();
    out.udp = *udp;
    // Port 0 let the system choose, so the actual port has to be read back before it can go into
    // the request.
    const auto bound = (*udp)->LocalAddr().addrPort;
    // Drops the destination parsed above: in an association it travels in the header of each
    // datagram, not in the request.
    target = AddrSpec{};
    target.IP = bound.ip;
    target.Port = bound.port;
  }
  auto resp = clientHandshake(*conn, d->Cred, command, target);
  if (!resp) return resp.error();
  if (command == apis::model::kUDPAssociateCommand) {
    auto relay = socks5RelayAddr(resp->BindAddr, conn->RemoteAddr());
    if (!relay) return relay.error();
    out.relay = *relay;
  }
  // From here the guards leave the sockets open. The watch guard works on conn, not on out, which
  // may already have been moved into the result when it runs.
  ok = true;
  return out;
}

}  // namespace

// Runs in lock step: each message is written and its answer read before the next one goes out, so
// the error text names the step that failed.
runtime::Result<apis::model::Response> clientHandshake(net::Conn& c, const std::optional<Credential>& cred,
                                                       uint8_t command, const AddrSpec& target) {
  if (Error e = negotiateAuth(c, cred)) return e;
  apis::model::Request req;
  req.Command = command;
  req.DstAddr = target;
  if (Error e = req.WriteToSocks5(c)) return Error::Wrap(e, "write socks5 request failed");
  apis::model::Response resp;
  if (Error e = resp.ReadFromSocks5(c)) return Error::Wrap(e, "read socks5 response failed");
  if (resp.Reply != 0) return Errorf("socks5 request failed with reply code {}", resp.Reply);
  return resp;
}

runtime::Result<net::AddrPort> socks5RelayAddr(const AddrSpec& bound, const net::Addr& proxy) {
  // The prefix test lets tcp4 and tcp6 through as well.
  if (proxy.network.rfind("tcp", 0) != 0 || !proxy.IsIP())
    return Errorf("socks5 proxy remote address has unexpected type {}",
                  proxy.network.empty() ? std::string("<nil>") : proxy.network);
  // Port 0 cannot be sent to, and the upper bound keeps the narrowing cast below exact.
  if (bound.Port < 1 || bound.Port > 65535) return Errorf("socks5 UDP bind port {} is invalid", bound.Port);
  // Unmapped before the test: "::ffff:0.0.0.0" is the IPv4 any-address
  // too, and taken as it stands it would make 0.0.0.0 the relay.
  net::IP ip;
  if (bound.IP && bound.IP->IsValid() && !bound.IP->Unmap().IsUnspecified()) ip = bound.IP->Unmap();
  if (!ip.IsValid()) {
    const net::IP own = proxy.addrPort.ip.Unmap();
    if (!own.IsValid() || own.IsUnspecified()) return Error::New("socks5 UDP bind address is unspecified");
    ip = own;
  }
  // The IP is in unmapped form on both paths, and clientPacketConn::ReadFrom relies on that when
  // it compares senders.
  return net::AddrPort{ip, static_cast<uint16_t>(bound.Port)};
}

runtime::Result<socks5UDPDatagram> parseSocks5UDPDatagram(std::span<const uint8_t> b) {
  // Even an empty host name takes 7 bytes: three fixed ones, the address type, a length byte and
  // two for the port.
  if (b.size() <= 6) return stderror::NoEnoughData;
  if (b[0] != 0 || b[1] != 0) return stderror::InvalidArgument;
  // A non-zero fragment number marks a piece of a larger datagram, and pieces are not reassembled
  // here.
  if (b[2] != 0) return stderror::Unsupported;
  socks5SpanReader r(b.subspan(3));
  socks5UDPDatagram d;
  if (Error e = d.Addr.ReadFromSocks5(r)) {
    // An address cut off by the end of the datagram counts as missing data, while a malformed one,
    // such as an unknown address type, keeps its own error.
    if (runtime::Is(e, runtime::ErrEOF) || runtime::Is(e, runtime::ErrUnexpectedEOF)) return stderror::NoEnoughData;
    return e;
  }
  // For an IPv4 address this is 3 + 7 = 10: the type, four address bytes and two port bytes follow
  // the fixed three.
  const size_t head = 3 + r.Offset();
  d.Header.assign(b.begin(), b.begin() + static_cast<ptrdiff_t>(head));
  d.Payload.assign(b.begin() + static_cast<ptrdiff_t>(head), b.end());
  return d;
}

runtime::Result<net::ConnPtr> ClientDialer::DialContext(const runtime::Context& ctx, std::string_view network,
                                                        std::string_view address) {
  // The name is checked but not passed on, so tcp4 and tcp6 dial just as tcp does.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return Errorf("unknown network {}", network);
  auto r = socks5Dial(this, ctx, apis::model::kConnectCommand, address);
  if (!r) return r.error();
  return r->ctrl;
}

runtime::Result<net::PacketConnPtr> ClientDialer::ListenPacket(const runtime::Context& ctx, std::string_view network,
                                                               std::string_view, std::string_view raddr) {
  if (network != "udp" && network != "udp4" && network != "udp6") return Errorf("unknown network {}", network);
  if (!Socks5UDPAssociate) return Error::New("socks5 UDP ASSOCIATE is disabled");
  apis::model::NetAddrSpec remote;
  remote.Net = std::string(network);
  // Parsed before dialling, so a bad address fails without contacting the proxy. The result
  // becomes the default destination of writes and the reported source of reads.
  if (Error e = remote.Addr.From(raddr)) return Error::Wrap(e, "parse remote address failed");
  auto r = socks5Dial(this, ctx, apis::model::kUDPAssociateCommand, raddr);
  if (!r) return r.error();
  return std::make_shared<clientPacketConn>(r->ctrl, r->udp, r->relay, std::move(remote));
}

clientPacketConn::clientPacketConn(net::ConnPtr ctrl, std::shared_ptr<net::PacketConn> udp, net::AddrPort relay,
                                   apis::model::NetAddrSpec remote)
    : ctrl_(std::move(ctrl)), udp_(std::move(udp)), relay_(relay), remote_(std::move(remote)) {}

net::PacketResult clientPacketConn::ReadFrom(std::span<uint8_t> p) {
  // Large enough for any UDP datagram with its header, so only the caller's buffer can prove too
  // short.
  std::vector<uint8_t> buf(kUdpReadBufSize);
  while (true) {
    auto r = udp_->ReadFrom(buf);
    if (r.err) return {0, {}, r.err};
    const auto& src = r.addr.addrPort;
    // Only the relay speaks for the association; anyone else is ignored.
    if (src.port != relay_.port || src.ip.Unmap() != relay_.ip) continue;
    auto d = parseSocks5UDPDatagram(std::span(buf).first(r.n));
    if (!d) return {0, {}, d.error()};
    // The datagram has already been taken off the socket, so calling again with a larger buffer
    // reads the next one, not this one.
    if (p.size() < d->Payload.size()) return {0, {}, runtime::ErrShortBuffer};
    std::memcpy(p.data(), d->Payload.data(), d->Payload.size());
    net::Addr from;
    if (remote_.Addr.IP)
      from = net::Addr::Udp(net::AddrPort{*remote_.Addr.IP, static_cast<uint16_t>(remote_.Addr.Port)});
    else
      from = net::Addr::Named("udp", remote_.String());
    return {d->Payload.size(), from, {}};
  }
}

runtime::IoResult clientPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  AddrSpec dst = remote_.Addr;
  // An empty address means the destination the association was opened for; any other is parsed and
  // applies to this datagram alone.
  if (!addr.String().empty()) {
    if (Error e = dst.From(addr.String())) return {0, e};
  }
  auto head = dst.Socks5Bytes();
  if (!head) return {0, head.error()};
  std::vector<uint8_t> dg;
  dg.reserve(3 + head->size() + p.size());
  dg.insert(dg.end(), {0, 0, 0});
  dg.insert(dg.end(), head->begin(), head->end());
  dg.insert(dg.end(), p.begin(), p.end());
  auto w = udp_->WriteTo(dg, net::Addr::Udp(relay_));
  if (w.err) return {0, w.err};
  // Counts the caller's bytes without the header: 8 bytes to an IPv4 destination send 18 but
  // report 8.
  return {p.size(), {}};
}

// Both sockets are closed even if the first close fails, and the UDP error wins when both do.
// Closing the control connection is what ends the association at the proxy.
Error clientPacketConn::Close() {
  Error u = udp_->Close();
  Error c = ctrl_->Close();
  return u ? u : c;
}

}  // namespace zantor::protocol::mieru::socks5
