/*
 * Checks a client profile, expands it into server endpoints, builds a multiplexer from both, and
 * wraps that in a client that can be started and stopped. Store validates and keeps a
 * configuration, Start builds the multiplexer from it, DialContext opens a session and either
 * performs the handshake or leaves it to the first write, and Stop closes the multiplexer. Store
 * must therefore come before Start, and Start before DialContext. One mutex guards the
 * configuration and multiplexer pointers, while the running flag is atomic so that it can be read
 * without the lock.
 */
#include "protocol/mieru/apis/client/client.h"

#include <fmt/format.h>

#include <charconv>
#include <regex>
#include <set>

#include "protocol/mieru/log/log.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/trafficpattern/trafficpattern.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::apis::client {

using runtime::Error;
using runtime::Errorf;
using appctl::TransportProtocol;

namespace {
// The error is allocated and never freed, so the references below stay valid even while other
// static objects are being destroyed at exit.
const Error& keep(Error e) {
  return *new Error(std::move(e));
}
}  // namespace

const Error& ErrNoClientConfig = keep(Error::New("no client config"));
const Error& ErrInvalidConfigConfig = keep(Error::New("invalid client config"));
const Error& ErrClientIsNotRunning = keep(Error::New("client is not running"));
const Error& ErrStoreClientConfigAfterStart = keep(Error::New("can't store client config after start"));

// Collects ports into one ordered set per transport, so duplicates and overlapping ranges
// collapse, and the result lists TCP ports ascending, then UDP ports. UDP 53 with TCP 1001 and TCP
// 1000-1002 gives TCP 1000, 1001, 1002, then UDP 53. The first bad binding fails the whole call;
// an empty list gives an empty result, not an error.
runtime::Result<std::vector<appctl::PortBinding>> FlatPortBindings(const std::vector<appctl::PortBinding>& bindings) {
  std::set<int> tcp, udp;
  static const std::regex kRange("^(\\d+)-(\\d+)$");
  for (const auto& b : bindings) {
    // A raw value of 0 counts as unset; other unknown values get their own error from add below.
    if (!b.protocol || static_cast<int>(*b.protocol) == 0) return Error::New("protocol is not set");
    auto add = [&](int port) -> Error {
      if (*b.protocol == TransportProtocol::UDP) {
        udp.insert(port);
      } else if (*b.protocol == TransportProtocol::TCP) {
        tcp.insert(port);
      } else {
        return Errorf("unknown protocol {}", appctl::EnumString(*b.protocol));
      }
      // An empty Error converts to false, which is how the callers test for success.
      return {};
    };
    // A nonzero port wins and a range beside it is ignored. A missing or zero port falls through
    // to the range.
    if (b.port && *b.port != 0) {
      if (*b.port < 1 || *b.port > 65535) return Errorf("port number {} is invalid", *b.port);
      if (Error e = add(*b.port)) return e;
      continue;
    }
    const std::string range = b.portRange.value_or("");
    std::smatch m;
    // The pattern takes digits, one hyphen and digits, so signs and spaces such as "+1-2" or "1 -
    // 2" are refused here.
    if (!std::regex_match(range, m, kRange)) return Errorf("unable to parse port range \"{}\"", range);
    int ends[2];
    for (int i = 0; i < 2; i++) {
      const std::string piece = m[i + 1].str();
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), ends[i]);
      // The pattern has already ensured digits, so this catches numbers too large for an int, such
      // as 99999999999.
      if (ec != std::errc() || p != piece.data() + piece.size()) return Errorf("unable to parse int from \"{}\"", piece);
    }
    if (ends[0] < 1 || ends[0] > 65535) return Errorf("port number {} is invalid", ends[0]);
    if (ends[1] < 1 || ends[1] > 65535) return Errorf("port number {} is invalid", ends[1]);
    if (ends[1] < ends[0])
      return Errorf("begin of port range {} is bigger than end of port range {}", ends[0], ends[1]);
    // Both ends are included, so "4-4" yields one port.
    for (int port = ends[0]; port <= ends[1]; port++)
      if (Error e = add(port)) return e;
  }
  std::vector<appctl::PortBinding> out;
  for (int p : tcp) out.push_back({p, TransportProtocol::TCP, std::nullopt});
  for (int p : udp) out.push_back({p, TransportProtocol::UDP, std::nullopt});
  return out;
}

namespace {
// A profile without a dialer passes. With one, the protocol must be set explicitly, since an unset
// protocol is read as unknown and refused.
Error validateClientProfileDialer(const appctl::ClientProfile& p) {
  if (!p.dialer) return {};
  const auto& d = *p.dialer;
  const auto proto = d.protocol.value_or(appctl::ProxyProtocol::UNKNOWN_PROXY_PROTOCOL);
  if (proto != appctl::ProxyProtocol::SOCKS5_PROXY_PROTOCOL)
    return Errorf("client profile dialer protocol {} is not supported", appctl::EnumString(proto));
  if (d.host.value_or("").empty()) return Error::New("client profile dialer host is not set");
  const int32_t port = d.port.value_or(0);
  if (port < 1 || port > 65535) return Errorf("client profile dialer port number {} is invalid", port);
  // Credentials are optional, but once present they need both a user and a password.
  if (d.socks5Authentication) {
    if (d.socks5Authentication->user.value_or("").empty())
      return Error::New("client profile dialer socks5 authentication user is not set");
    if (d.socks5Authentication->password.value_or("").empty())
      return Error::New("client profile dialer socks5 authentication password is not set");
  }
  return {};
}
}  // namespace

// Stops at the first problem, so the order of the checks decides which error is reported. Success
// implies that p.user is set, which NewClientMuxFromProfile depends on.
Error ValidateClientConfigSingleProfile(const appctl::ClientProfile& p) {
  if (p.profileName.value_or("").empty()) return Error::New("profile name is not set");
  const appctl::User user = p.user.value_or(appctl::User{});
  if (user.name.value_or("").empty()) return Error::New("user name is not set");
  // Either the plain or the hashed password is enough.
  if (user.password.value_or("").empty() && user.hashedPassword.value_or("").empty())
    return Error::New("user password is not set");
  // The limit counts bytes, not characters: 64 passes and 65 fails. The name is known to be set by
  // now, so it can be dereferenced.
  if (user.name->size() > 64) return Errorf("user name exceeds {} bytes", 64);
  if (user.password.value_or("").size() > 64) return Error::New("user password exceeds 64 bytes");
  if (!user.quotas.empty()) return Error::New("user quota is not supported by proxy client");
  if (p.servers.empty()) return Error::New("servers are not set");
  for (const auto& s : p.servers) {
    if (s.ipAddress.value_or("").empty() && s.domainName.value_or("").empty())
      return Error::New("neither server IP address nor domain name is set");
    // An address that is present must parse even if a domain name is also given and would be used
    // instead.
    if (!s.ipAddress.value_or("").empty() && !net::IP::Parse(*s.ipAddress))
      return Errorf("failed to parse IP address \"{}\"", *s.ipAddress);
    if (s.portBindings.empty()) return Error::New("server port binding is not set");
    // Only the error matters here; clientEndpointsFromProfile expands the bindings again when it
    // needs the ports.
    if (auto f = FlatPortBindings(s.portBindings); !f) return f.error();
  }
  // Zero means unset, and clientEndpointsFromProfile then uses 1400.
  if (p.mtu && *p.mtu != 0 && (*p.mtu < 1280 || *p.mtu > 1500))
    return Errorf("MTU value {} is out of range, valid range is [1280, 1500]", *p.mtu);
  if (Error e = trafficpattern::Validate(p.trafficPattern ? &*p.trafficPattern : nullptr))
    return Error::Wrap(e, "invalid traffic pattern");
  return validateClientProfileDialer(p);
}

// A missing level and any level without a case of its own give 1, so a factor of 0 has to be asked
// for with the off level.
int multiplexFactor(const appctl::ClientProfile& p) {
  if (!p.multiplexing || !p.multiplexing->level) return 1;
  switch (*p.multiplexing->level) {
    case appctl::MultiplexingLevel::MULTIPLEXING_OFF: return 0;
    case appctl::MultiplexingLevel::MULTIPLEXING_MIDDLE: return 2;
    case appctl::MultiplexingLevel::MULTIPLEXING_HIGH: return 3;
    default: return 1;
  }
}

// Produces one endpoint per server for each distinct transport and port. A server with TCP
// 1000-1002 and UDP 53 yields four, which share the profile's MTU. The domain name is preferred
// over the IP address and stays a name in the endpoint instead of being resolved here.
runtime::Result<std::vector<protocol::UnderlayProperties>> clientEndpointsFromProfile(const appctl::ClientProfile& p) {
  const int mtu = p.mtu && *p.mtu != 0 ? *p.mtu : 1400;
  std::vector<protocol::UnderlayProperties> out;
  for (const auto& s : p.servers) {
    std::string host;
    std::optional<net::IP> ip;
    if (!s.domainName.value_or("").empty()) {
      host = *s.domainName;
    } else {
      ip = net::IP::Parse(s.ipAddress.value_or(""));
      if (!ip) return Error::New("parse IP address failed");
      host = ip->String();
    }
    auto flat = FlatPortBindings(s.portBindings);
    if (!flat) return Error::Wrap(flat.error(), "invalid port bindings");
    for (const auto& b : *flat) {
      protocol::UnderlayProperties e;
      e.mtu = mtu;
      if (*b.protocol == TransportProtocol::TCP)
        e.transport = protocol::TransportProtocol::TCPTransport;
      else if (*b.protocol == TransportProtocol::UDP)
        e.transport = protocol::TransportProtocol::UDPTransport;
      else
        return Error::New("invalid transport protocol");
      const std::string network = *b.protocol == TransportProtocol::TCP ? "tcp" : "udp";
      // FlatPortBindings lets through only 1 to 65535, so the value fits in 16 bits.
      const auto port = static_cast<uint16_t>(*b.port);
      // ip is set only for servers without a domain name, so it tells a numeric address from a
      // named one.
      if (ip)
        e.remoteAddr = net::Addr{network, net::AddrPort{*ip, port}, {}};
      else
        e.remoteAddr = net::Addr::Named(network, net::JoinHostPort(host, std::to_string(port)));
      out.push_back(std::move(e));
    }
  }
  if (out.empty()) return Error::New("no server listening endpoint found");
  return out;
}

std::shared_ptr<socks5::ClientDialer> newSocks5Dialer(const appctl::ClientDialer& d,
                                                     std::shared_ptr<common::DNSResolver> resolver) {
  auto out = std::make_shared<socks5::ClientDialer>();
  // The join puts brackets around an IPv6 literal: "::1" and 1080 become "[::1]:1080".
  out->ProxyAddress = net::JoinHostPort(d.host.value_or(""), std::to_string(d.port.value_or(0)));
  if (d.socks5Authentication)
    out->Cred = socks5::Credential{d.socks5Authentication->user.value_or(""), d.socks5Authentication->password.value_or("")};
  out->Socks5UDPAssociate = d.socks5UDPAssociate.value_or(false);
  out->Resolver = std::move(resolver);
  return out;
}

// Requires p.user to be set, since it is dereferenced without a check. Once the multiplexer
// exists, each failure path closes it before returning the error, and a new early return must do
// the same.
runtime::Result<std::shared_ptr<protocol::Mux>> NewClientMuxFromProfile(const appctl::ClientProfile& p,
                                                                        const ClientConfig& c) {
  auto mux = protocol::Mux::NewMux(true);
  std::shared_ptr<common::Dialer> dialer = c.Dialer;
  std::shared_ptr<common::PacketDialer> packetDialer = c.PacketDialer;
  // The profile's own dialer is a fallback: supplying either a stream or a packet dialer in the
  // configuration turns it off for both.
  if (p.dialer && !dialer && !packetDialer) {
    auto s5 = newSocks5Dialer(*p.dialer, c.Resolver);
    dialer = s5;
    // One SOCKS5 object serves both roles, but it carries packets only when UDP associate is
    // enabled.
    if (p.dialer->socks5UDPAssociate.value_or(false)) packetDialer = s5;
  }
  if (dialer) mux->SetDialer(dialer);
  if (packetDialer) mux->SetPacketDialer(packetDialer);
  mux->SetResolver(c.Resolver ? c.Resolver : std::make_shared<common::NilDNSResolver>());
  if (c.DNSConfig) mux->SetClientDNSConfig(*c.DNSConfig);
  std::shared_ptr<const appctl::TrafficPattern> pattern;
  // The pattern is copied, so later changes to the profile do not reach it. Without a pattern the
  // pointer stays null.
  if (p.trafficPattern) pattern = std::make_shared<appctl::TrafficPattern>(*p.trafficPattern);
  auto tp = trafficpattern::NewConfig(pattern);
  if (!tp) {
    mux->Close();
    return tp.error();
  }
  mux->SetTrafficPattern(*tp);
  const appctl::User& user = *p.user;
  auto hashed = protocol::HashedUserPassword(user);
  if (!hashed) {
    mux->Close();
    return hashed.error();
  }
  // The multiplexer gets the user name and the hashed password, not the plain one.
  mux->SetClientUserNamePassword(user.name.value_or(""), std::move(*hashed));
  mux->SetClientMultiplexFactor(multiplexFactor(p));
  auto eps = clientEndpointsFromProfile(p);
  if (!eps) {
    mux->Close();
    return eps.error();
  }
  mux->SetEndpoints(std::move(*eps));
  return mux;
}

namespace {

class mieruClient final : public Client {
 public:
  mieruClient() {
    static std::once_flag once;
    std::call_once(once, [] { log::Default().SetFormatter(std::make_shared<log::NilFormatter>()); });
  }
  // Dropping the last reference closes the multiplexer even if the owner did not call Stop.
  ~mieruClient() override { Stop(); }

  // Returns the stored object itself, not a copy, so the caller and the client share it.
  runtime::Result<std::shared_ptr<ClientConfig>> Load() override {
    std::lock_guard lk(mu_);
    if (!config_) return ErrNoClientConfig;
    return config_;
  }

  // Refusals of the configuration itself carry ErrInvalidConfigConfig as their cause, so callers
  // can match them with runtime::Is while the text gives the detail. A null configuration or
  // profile is reported before the running state is looked at.
  Error Store(std::shared_ptr<ClientConfig> c) override {
    std::lock_guard lk(mu_);
    if (!c) return Error::WithCause("invalid client config: client config is nil", ErrInvalidConfigConfig);
    if (!c->Profile) return Error::WithCause("invalid client config: client config profile is nil", ErrInvalidConfigConfig);
    if (running_.load()) return ErrStoreClientConfigAfterStart;
    // The profile validator accepts a SOCKS5 dialer, so this client has to refuse it separately.
    // Custom dialing goes through the configuration's Dialer and PacketDialer.
    if (c->Profile->dialer)
      return Error::WithCause("invalid client config: client profile dialer is not supported by client API",
                              ErrInvalidConfigConfig);
    if (Error e = ValidateClientConfigSingleProfile(*c->Profile))
      return Error::WithCause("invalid client config: " + e.Text(), ErrInvalidConfigConfig);
    config_ = std::move(c);
    return {};
  }

  Error Start() override {
    std::lock_guard lk(mu_);
    if (!config_) return ErrNoClientConfig;
    auto mux = NewClientMuxFromProfile(*config_->Profile, *config_);
    if (!mux) return mux.error();
    // The pointer is set before the flag, so a dial that sees the client running finds a
    // multiplexer. A failed build changes neither.
    mux_ = *mux;
    running_.store(true);
    return {};
  }

  // Clears the flag first so that new dials are refused, then closes the multiplexer outside the
  // lock, so a slow close does not block the other methods. Without an earlier Start it does
  // nothing and succeeds.
  Error Stop() override {
    std::shared_ptr<protocol::Mux> mux;
    {
      std::lock_guard lk(mu_);
      running_.store(false);
      mux = mux_;
    }
    if (mux) mux->Close();
    return {};
  }

  bool IsRunning() override { return running_.load(); }

  runtime::Result<net::ConnPtr> DialContext(const runtime::Context& ctx, const model::NetAddrSpec& dst) override {
    if (!running_.load()) return ErrClientIsNotRunning;
    // Searching backwards from position 0 is a prefix test, so "tcp4" passes. It runs before a
    // session is opened, so a bad network costs none.
    if (dst.Net.rfind("tcp", 0) != 0 && dst.Net.rfind("udp", 0) != 0)
      return Errorf("unsupported network type {}", dst.Net);
    std::shared_ptr<protocol::Mux> mux;
    std::optional<appctl::HandshakeMode> mode;
    {
      std::lock_guard lk(mu_);
      mux = mux_;
      mode = config_->Profile->handshakeMode;
    }
    auto s = mux->DialContext(ctx);
    if (!s) return s.error();
    // The connection is returned before the request is sent. EarlyConn sends it with the first
    // write, so a refusal by the server shows up there and not as a dial error. An unset mode
    // takes the waiting path below.
    if (mode == appctl::HandshakeMode::HANDSHAKE_NO_WAIT) {
      model::Request req;
      req.Command = dst.Net.rfind("tcp", 0) == 0 ? model::kConnectCommand : model::kUDPAssociateCommand;
      req.DstAddr = dst.Addr;
      auto ec = std::make_shared<EarlyConn>(*s);
      ec->SetRequest(std::move(req));
      return net::ConnPtr(ec);
    }
    // The handshake keeps to the dial's deadline, and the dial's end (a
    // cancel) closes the session, which ends the wait for the response at
    // once. A session whose handshake failed is closed, so its tasks and
    // slot do not leak; the dial is over, so its close request leaves at
    // once rather than waiting its turn.
    const net::ConnPtr session = *s;
    // Captures the shared pointer by value, so the session stays alive for a callback that runs on
    // another thread.
    auto abandon = [session] {
      session->SetWriteDeadline(runtime::Now());
      session->Close();
    };
    auto stop = runtime::AfterFunc(ctx, abandon);
    // The request's write keeps to that deadline on the session's own
    // clock, as the read of the response does: the close above comes
    // through the shared timer thread and a task of its own, late on a
    // loaded machine, and a request that the open request does not carry
    // (with low-entropy payloads) waits for the session's output task.
    session->SetWriteDeadline(ctx.Deadline());
    auto resp = PostDialHandshake(*session, dst, ctx.Deadline());
    // A false result from stop means the callback was already set off. Even a successful handshake
    // then counts as aborted, because its session is being closed.
    const bool aborted = !stop();
    if (!resp || aborted) {
      abandon();
      if (!resp) return resp.error();
      // The fallback makes sure an aborted dial returns an error even if the context reports none.
      return ctx.Err() ? ctx.Err() : runtime::ErrCanceled;
    }
    // The caller's connection has no deadline of its own.
    session->SetWriteDeadline(runtime::kNoDeadline);
    return session;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> running_{false};
  std::shared_ptr<ClientConfig> config_;
  // Kept after Stop, so a dial that passed the running check just before it still has a
  // multiplexer to call and not a null pointer.
  std::shared_ptr<protocol::Mux> mux_;
};

}  // namespace

std::shared_ptr<Client> NewClient() {
  return std::make_shared<mieruClient>();
}

}  // namespace zantor::protocol::mieru::apis::client
