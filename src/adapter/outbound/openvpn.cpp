#include "adapter/outbound/openvpn.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/tunnel.h"
#include "component/dialer/dialer.h"
#include "log/log.h"
#include "protocol/wireguard/stack_device.h"
#include "runtime/errorf.h"
#include "runtime/task.h"
#include "transport/openvpn/client.h"
#include "transport/openvpn/config.h"
#include "transport/openvpn/pump.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace ovpn = transport::openvpn;
namespace pwg = protocol::wireguard;

namespace {

constexpr runtime::Duration kHandshakeTimeout = std::chrono::seconds(30);

std::string joinPrefixes(const std::vector<ovpn::IPPrefix>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i].String();
  return s + "]";
}

std::string joinIPs(const std::vector<net::IP>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i].String();
  return s + "]";
}

}  // namespace

OpenVPN::OpenVPN(const BaseSettings& s, OpenVPNOption option) : Base(s), option_(std::move(option)) {
  std::tie(runCtx_, runCancel_) = runtime::WithCancel(runtime::Background());
}

OpenVPN::~OpenVPN() { Close(); }

constant::ProxyInfo OpenVPN::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& in) {
  OpenVPNOption o = in;
  // A server that expects tls-auth drops every control packet without its
  // HMAC: ignoring the key would leave the fetch to wait out its timeout
  // with nothing said, so the map is refused at once.
  if (!o.TLSAuth.empty()) return Error::New("openvpn tls-auth is not supported (tls-crypt is)");
  auto cfg = std::make_shared<ovpn::ClientConfig>();
  cfg->RemoteHost = o.Server;
  cfg->RemotePort = uint16_t(o.Port);
  cfg->Proto = o.Proto;
  cfg->Dev = o.Dev;
  cfg->Cipher = o.Cipher;
  cfg->Auth = o.Auth;
  cfg->CompLZO = o.CompLZO;
  cfg->CA = o.CA;
  cfg->Cert = o.Cert;
  cfg->Key = o.Key;
  cfg->TLSCrypt = o.TLSCrypt;
  cfg->Username = o.Username;
  cfg->Password = o.Password;
  cfg->PingInterval = std::chrono::seconds(o.Ping);
  cfg->PingRestart = std::chrono::seconds(o.PingRestart);
  if (Error e = cfg->Prepare()) return e;
  // The device takes any MTU the stack can carry; a packet that cannot hold
  // an IPv4 header and a minimal TCP segment, or more than the link's
  // largest packet, is no MTU.
  if (o.MTU != 0 && (o.MTU < 576 || o.MTU > 65535))
    return runtime::Errorf("openvpn mtu {} out of range: must be 576 to 65535", o.MTU);
  BaseSettings s = o.Basic.Settings(o.Name, cfg->RemoteAddress(), constant::AdapterType::OpenVPN, true);
  auto a = std::make_shared<OpenVPN>(s, o);
  a->config_ = cfg;
  a->mtu_ = o.MTU == 0 ? 1500 : uint32_t(o.MTU);
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    // Checked here, so that a bad name server fails at construction; the
    // resolver itself is made with the first session, once the pushed
    // addresses say whether the tunnel carries IPv6.
    auto r = newTunnelResolver(o.Dns, std::weak_ptr<ProxyAdapter>(), constant::AdapterType::OpenVPN, false);
    if (!r) return r.error();
  }
  return a;
}

std::shared_ptr<ovpn::Client> OpenVPN::CurrentClientForTesting() {
  if (lockRun(runtime::Background())) return nullptr;
  auto c = client_;
  unlockRun();
  return c;
}

Error OpenVPN::contextErr(const Context& ctx) const {
  if (Error e = ctx.Err()) return e;
  return runCtx_.Err();
}

Error OpenVPN::lockRun(const Context& ctx) {
  auto [wait, cancel] = runtime::WithCancel(ctx);
  auto stop = runtime::AfterFunc(runCtx_, cancel);
  auto st = runLock_.Send(0, wait);
  stop();
  cancel();
  if (st == runtime::ChanStatus::Ok) return {};
  if (Error e = contextErr(ctx)) return e;
  return runtime::ErrClosed;
}

void OpenVPN::unlockRun() {
  int v;
  runLock_.TryRecv(v);
}

struct OpenVPN::Session {
  std::shared_ptr<ovpn::Client> client;
  ovpn::PushReply push;
};

Result<OpenVPN::Session> OpenVPN::handshake(const Context& ctx, net::ConnPtr conn, bool tcp) {
  auto link = tcp ? ovpn::NewTCPPacketIO(std::move(conn)) : ovpn::NewDatagramPacketIO(std::move(conn));
  auto client = ovpn::Client::New(config_.get(), link);
  if (!client) {
    link->Close();
    return client.error();
  }
  ++sessions_;
  auto push = (*client)->Handshake(ctx);
  if (!push) {
    (*client)->Close();
    return runtime::Wrapf(push.error(), "OpenVPN handshake");
  }
  return Session{*client, std::move(push).value()};
}

Result<OpenVPN::Session> OpenVPN::connect(const Context& ctx) {
  if (config_->Proto == "tcp") {
    auto conn = dialer()->DialContext(ctx, "tcp", addr_);
    if (!conn) return runtime::Wrapf(conn.error(), "connect OpenVPN server");
    return handshake(ctx, *conn, true);
  }
  // A UDP dial succeeds whether or not anything listens, so each of the
  // server's addresses, in the engine dialer's order, gets a session of its
  // own until one completes its handshake. Where nothing listens, the port
  // unreachable that answers the first packet ends that handshake at once
  // (the socket is connected), and the next address is tried, as after a
  // refused TCP connect.
  struct Attempts {
    std::mutex mu;
    std::vector<std::pair<net::ConnPtr, Session>> done;
  };
  auto attempts = std::make_shared<Attempts>();
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  auto step = std::make_shared<component::dialer::NetDialerFunc>(
      [self, attempts](const Context& c, std::string_view network,
                       std::string_view address) -> Result<net::ConnPtr> {
        auto conn = self->dialer()->DialContext(c, network, address);
        if (!conn) return runtime::Wrapf(conn.error(), "connect OpenVPN server");
        auto s = self->handshake(c, *conn, false);
        if (!s) return s.error();
        std::lock_guard lk(attempts->mu);
        attempts->done.emplace_back(*conn, std::move(s).value());
        return *conn;
      });
  auto d = component::dialer::NewDialer(
      {component::dialer::WithOptions(DialOptions()), component::dialer::WithNetDialer(step)});
  auto conn = d.DialContext(ctx, "udp", addr_);
  // Racing dials may have completed more than one handshake: the sessions
  // the dialer did not return are closed.
  std::optional<Session> won;
  {
    std::lock_guard lk(attempts->mu);
    for (auto& [c, s] : attempts->done) {
      if (conn && c == *conn) {
        won = std::move(s);
      } else {
        s.client->Close();
      }
    }
    attempts->done.clear();
  }
  if (!conn) return conn.error();
  if (!won) {
    (*conn)->Close();
    return Error::New("openvpn: the dialer returned a connection of another kind");
  }
  return std::move(*won);
}

Result<std::shared_ptr<pwg::StackDevice>> OpenVPN::run(const Context& ctx) {
  if (Error e = lockRun(ctx)) return e;
  struct Unlock {
    OpenVPN* a;
    ~Unlock() { a->unlockRun(); }
  } unlock{this};
  if (running_) return tunDevice_;
  if (Error e = runCtx_.Err()) return e;

  auto [hctx, hcancel] = runtime::WithTimeout(ctx, kHandshakeTimeout);
  auto stop = runtime::AfterFunc(runCtx_, hcancel);
  struct Release {
    runtime::CancelFunc c;
    std::function<bool()> s;
    ~Release() {
      s();
      c();
    }
  } release{hcancel, stop};

  if (config_->Proto != "tcp" && config_->Proto != "udp")
    return runtime::Errorf("unsupported openvpn proto {:?}", config_->Proto);
  auto session = connect(hctx);
  if (!session) {
    if (Error e = contextErr(ctx)) return e;
    return session.error();
  }
  std::shared_ptr<ovpn::Client> client = std::move(session->client);
  const ovpn::PushReply& push = session->push;
  log::Debugln(
      "[OpenVPN]({}) handshake complete: prefixes={} routes={} peer-id={} dns={} redirect={} block-ipv6={}",
      name_, joinPrefixes(push.Prefixes), joinPrefixes(push.Routes), push.PeerID, joinIPs(push.DNS),
      push.Redirect, push.BlockIPv6);
  std::vector<platform::netstack::Prefix> prefixes;
  bool ipv6 = false;
  for (const auto& p : push.Prefixes) {
    prefixes.push_back({p.addr, p.bits});
    if (!p.addr.Is4() && !p.addr.Is4In6()) ipv6 = true;
  }
  auto dev = pwg::StackDevice::New(prefixes, mtu_);
  if (!dev) {
    client->Close();
    return runtime::Wrapf(dev.error(), "create OpenVPN stack device");
  }
  (*dev)->Start();
  client_ = client;
  tunDevice_ = *dev;
  running_ = true;
  if (option_.RemoteDnsResolve && !option_.Dns.empty() && !resolver_) {
    auto r = newTunnelResolver(option_.Dns,
                               std::weak_ptr<ProxyAdapter>(std::static_pointer_cast<ProxyAdapter>(shared_from_this())),
                               constant::AdapterType::OpenVPN, ipv6);
    if (r) resolver_ = std::move(r).value();
  }
  if (Error e = startPacketLoops(client_, tunDevice_)) {
    client_.reset();
    tunDevice_.reset();
    running_ = false;
    return e;
  }
  return tunDevice_;
}

Error OpenVPN::startPacketLoops(const std::shared_ptr<ovpn::Client>& client,
                                const std::shared_ptr<pwg::StackDevice>& dev) {
  // Plain variables, not a structured binding: the lambdas below capture
  // them, which clang 14 (the fuzz build) does not allow of bindings.
  auto made = runtime::WithCancel(runCtx_);
  runtime::Context ctx = std::move(made.first);
  runtime::CancelFunc cancel = std::move(made.second);
  std::weak_ptr<OpenVPN> weak = std::static_pointer_cast<OpenVPN>(shared_from_this());
  auto once = std::make_shared<std::once_flag>();
  // Whichever task ends first ends the session; the adapter's fields are
  // cleared only while they still hold this session, so a late cleanup
  // never removes a newer one.
  auto cleanup = [=] {
    std::call_once(*once, [&] {
      cancel();
      client->Close();
      dev->Close();
      if (auto a = weak.lock()) {
        if (a->lockRun(runtime::Background())) return;
        if (a->client_ == client) {
          a->client_.reset();
          a->tunDevice_.reset();
          a->running_ = false;
        }
        a->unlockRun();
      }
    });
  };
  ovpn::PumpOptions pump{name_, config_->PingInterval, config_->PingRestart};
  for (auto& t : ovpn::SessionPumps(ctx, client, dev, pump, cleanup)) {
    if (Error e = runtime::Go(t)) {
      // Not cleanup(): its lock is held here. The loops already running
      // find the session closed and their cleanup done.
      std::call_once(*once, [&] {
        cancel();
        client->Close();
        dev->Close();
      });
      return e;
    }
  }
  return {};
}

Result<constant::ConnPtr> OpenVPN::DialContext(const Context& ctx, Metadata& m) {
  auto dev = run(ctx);
  if (!dev) return dev.error();
  component::resolver::ResolverPtr resolver;
  {
    if (Error e = lockRun(ctx)) return e;
    resolver = resolver_;
    unlockRun();
  }
  auto c = dialOnDevice(ctx, *dev, DialOptions(), resolver, m);
  if (!c) return c.error();
  if (!*c) return Error::New("conn is nil");
  return NewConn(std::move(c).value(), *this);
}

Error OpenVPN::ResolveUDP(const Context& ctx, Metadata& m) {
  auto dev = run(ctx);
  if (!dev) return dev.error();
  if (Error e = lockRun(ctx)) return e;
  auto resolver = resolver_;
  unlockRun();
  return resolveForDevice(ctx, m, prefer_, resolver);
}

Result<constant::PacketConnPtr> OpenVPN::ListenPacketContext(const Context& ctx, Metadata& m) {
  auto dev = run(ctx);
  if (!dev) return dev.error();
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto pc = (*dev)->ListenPacket(ctx, net::AddrPort{m.DstIP.Unmap(), m.DstPort});
  if (!pc) return pc.error();
  if (!*pc) return Error::New("packetConn is nil");
  return NewPacketConn(std::move(pc).value(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Error OpenVPN::Close() {
  runCancel_();
  std::shared_ptr<ovpn::Client> client;
  std::shared_ptr<pwg::StackDevice> dev;
  int v;
  runLock_.Send(0);
  client = std::move(client_);
  dev = std::move(tunDevice_);
  running_ = false;
  runLock_.TryRecv(v);
  if (client) client->Close();
  if (dev) return dev->Close();
  return {};
}

Result<ProxyAdapterPtr> ParseOpenVPN(const platform::json::Map& mapping, const BasicOption& given) {
  OpenVPNOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewOpenVPN(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
