#include "dns/dhcp.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "common/singleflight/singleflight.h"
#include "component/dialer/dialer.h"
#include "dns/resolver.h"
#include "dns/util.h"
#include "platform/dhcp/dhcp.h"
#include "runtime/scope.h"
#include "runtime/task.h"

namespace zantor::dns {

namespace net = platform::net;
namespace dhcp4 = platform::dhcp;
using component::iface::InterfacePtr;
using net::IP;

const Error ErrDHCPNotResponding = Error::New("DHCP not responding");
const Error ErrDNSOptionNotFound = Error::New("DNS option not found");

namespace {

const net::AddrPort kBroadcastServer{IP::V4(255, 255, 255, 255), dhcp4::kServerPort};

Error setSockOpt(int fd, int opt, const void* v, socklen_t n) {
  if (setsockopt(fd, SOL_SOCKET, opt, v, n) < 0) return runtime::ErrnoError("setsockopt", errno);
  return {};
}

}  // namespace

Result<net::PacketConnPtr> ListenDHCPClient(const Context& ctx, const std::string& ifaceName) {
  namespace dialer = component::dialer;
  auto conn = dialer::ListenPacket(ctx, "udp4", "0.0.0.0:68", kBroadcastServer,
                                   {dialer::WithInterface(ifaceName), dialer::WithAddrReuse(true)});
  if (!conn.ok()) return conn.error();
  // The dialer's interface binding leaves alone sockets whose address is not
  // a global unicast one, and this socket's is 0.0.0.0; yet a DISCOVER must
  // leave by the named interface and only that interface's offers may be
  // read, so the socket is bound here. Sending to 255.255.255.255 also needs
  // broadcasting allowed.
  auto* sc = dynamic_cast<net::SyscallConn*>(conn->get());
  if (!sc) {
    (*conn)->Close();
    return Error::New("DHCP client socket gives no descriptor");
  }
  int fd = sc->Fd();
  int on = 1;
  Error e = setSockOpt(fd, SO_BROADCAST, &on, sizeof on);
  if (!e) e = setSockOpt(fd, SO_BINDTODEVICE, ifaceName.data(), static_cast<socklen_t>(ifaceName.size()));
  if (e) {
    (*conn)->Close();
    return Error::Wrap(e, "listen udp4 0.0.0.0:68");
  }
  return conn;
}

void receiveOffer(const net::PacketConnPtr& conn, uint32_t xid,
                  const std::shared_ptr<runtime::Chan<std::vector<IP>>>& results) {
  auto closeResults = runtime::Defer([&] { results->Close(); });
  std::array<uint8_t, kDHCPReceiveSize> buf;
  for (;;) {
    auto r = conn->ReadFrom(buf);
    if (r.err) return;
    auto m = dhcp4::Parse({buf.data(), r.n});
    if (!m.ok() || m->Type() != dhcp4::MessageType::Offer || m->xid != xid) continue;
    auto servers = m->DNS();
    if (!servers.ok() || servers->empty()) return;
    std::vector<IP> out;
    for (const IP& ip : *servers) {
      if (ip.Is4() || ip.Is6()) out.push_back(ip.Is4In6() ? ip.Unmap() : ip);
    }
    results->TrySend(std::move(out));
    return;
  }
}

Result<std::vector<IP>> ResolveDNSFromDHCP(const Context& ctx, const std::string& ifaceName) {
  auto conn = ListenDHCPClient(ctx, ifaceName);
  if (!conn.ok()) return conn.error();
  auto closeConn = runtime::Defer([c = *conn] { c->Close(); });

  auto results = std::make_shared<runtime::Chan<std::vector<IP>>>(1);
  auto ifc = component::iface::ResolveInterface(ifaceName);
  if (!ifc.ok()) return ifc.error();
  dhcp4::DiscoverOptions opts;
  opts.broadcast = true;
  opts.requestOptions = {dhcp4::opt::DomainNameServer};
  auto discover = dhcp4::NewDiscovery((*ifc)->HardwareAddr, opts);
  if (!discover.ok()) return discover.error();
  auto wire = discover->Pack();
  if (!wire.ok()) return wire.error();

  if (Error e = runtime::Go([c = *conn, xid = discover->xid, results] { receiveOffer(c, xid, results); })) {
    return e;
  }
  auto sent = (*conn)->WriteTo(*wire, net::Addr::Udp(kBroadcastServer));
  if (sent.err) return sent.err;

  std::vector<IP> servers;
  switch (results->Recv(servers, ctx)) {
    case runtime::ChanStatus::Ok:
      return servers;
    case runtime::ChanStatus::Closed:
      return ErrDNSOptionNotFound;
    default:
      return ErrDHCPNotResponding;
  }
}

// ---- dhcpClient ----

dhcpClient::dhcpClient(std::string ifaceName, Hooks hooks)
    : ifaceName_(std::move(ifaceName)), hooks_(std::move(hooks)) {
  if (!hooks_.now) hooks_.now = runtime::Now;
  if (!hooks_.resolveInterface)
    hooks_.resolveInterface = [](std::string_view n) { return component::iface::ResolveInterface(n); };
  if (!hooks_.discover) hooks_.discover = ResolveDNSFromDHCP;
}

std::string dhcpClient::Address() const {
  std::lock_guard lk(lock_);
  std::string out;
  if (!clients_) return out;
  for (const auto& c : *clients_) {
    if (!out.empty()) out += ",";
    out += c->Address();
  }
  return out;
}

Result<Msg> dhcpClient::ExchangeContext(const Context& ctx, const Msg& query) {
  auto clients = resolve(ctx);
  if (!clients.ok()) return clients.error();
  auto res = batchExchange(ctx, *clients, query);
  if (res.err) return res.err;
  return std::move(res.msg);
}

dhcpClient::recheck dhcpClient::invalidate(runtime::TimePoint now) {
  recheck out;
  if (now < ifaceInvalidate_) return out;
  ifaceInvalidate_ = now + kDHCPIfaceRecheck;
  auto ifc = hooks_.resolveInterface(ifaceName_);
  if (!ifc.ok()) {
    out.err = ifc.error();
    return out;
  }
  auto addr = (*ifc)->PickIPv4Addr(std::nullopt);
  if (!addr.ok()) {
    out.err = addr.error();
    return out;
  }
  out.looked = true;
  if (now >= dnsInvalidate_ || !ifaceAddr_ || !(*ifaceAddr_ == *addr)) {
    dnsInvalidate_ = now + kDHCPValidity;
    ifaceAddr_ = *addr;
    out.due = done_ == nullptr;
  }
  return out;
}

Result<std::vector<ClientPtr>> dhcpClient::resolve(const Context& ctx) {
  {
    std::lock_guard lk(lock_);
    recheck r = invalidate(hooks_.now());
    if (r.err) {
      recheckErr_ = r.err;
    } else if (r.looked) {
      // The interface is back; an error that only said it was gone must not
      // outlive it, or every exchange would fail until the next discovery
      // although the servers found before are still good.
      recheckErr_ = Error{};
    }
    if (r.due) startDiscovery();
  }
  for (;;) {
    runtime::SignalPtr done;
    {
      std::lock_guard lk(lock_);
      if (recheckErr_) return recheckErr_;
      if (err_) return err_;
      if (clients_) return *clients_;
      done = done_;
    }
    std::vector<runtime::SignalPtr> waits{ctx.Done()};
    if (done) waits.push_back(done);
    runtime::WaitAny(waits);
    if (Error e = ctx.Err()) return e;
  }
}

void dhcpClient::startDiscovery() {
  done_ = runtime::NewSignal();
  if (Error e = runtime::Go([self = shared_from_this()] { self->runDiscovery(); })) {
    // No task, so nothing will complete this discovery: settle it now.
    done_->Fire();
    done_ = nullptr;
    clients_.reset();
    err_ = e;
    recheckErr_ = Error{};
  }
}

void dhcpClient::runDiscovery() {
  // The discovery serves every later exchange, so it does not end with the
  // exchange that started it.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), kDHCPDiscoveryTimeout);
  std::vector<ClientPtr> found;
  Error err;
  try {
    auto ips = hooks_.discover(ctx, ifaceName_);
    if (ips.ok()) {
      std::vector<NameServer> servers;
      for (const IP& ip : *ips) {
        NameServer ns;
        ns.Addr = net::JoinHostPort(ip.String(), "53");
        // A proxy name that is no proxy binds every socket of the client to
        // the interface of that name.
        ns.ProxyName = ifaceName_;
        servers.push_back(std::move(ns));
      }
      found = transform(servers, nullptr);
    } else {
      err = ips.error();
    }
  } catch (...) {
    err = common::singleflight::NewPanicError();
  }
  runtime::SignalPtr done;
  {
    std::lock_guard lk(lock_);
    done = std::move(done_);
    done_ = nullptr;
    if (err) {
      clients_.reset();
    } else {
      clients_ = std::move(found);
    }
    err_ = err;
    recheckErr_ = Error{};
  }
  // Waiters read the result under the lock after they wake.
  if (done) done->Fire();
  cancel();
}

}  // namespace zantor::dns
