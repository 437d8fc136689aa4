/*
 * Turns a host and port into a connection, and opens packet sockets under the same binding rules.
 * A dial folds its options into one record, resolves the host, then picks a strategy: addresses in
 * turn, all at once, or one racer per family. Each strategy ends in the single-address dial, which
 * applies the socket settings. Racers hand results over an unbuffered channel, and a cancel signal
 * raised when the collector returns makes late winners close their connections. Packet sockets may
 * also be registered with a refusal watch found in the context.
 */
#include "component/dialer/dialer.h"

#include <atomic>
#include <mutex>

#include "common/sockopt/reuse.h"
#include "component/dialer/internal.h"
#include "log/log.h"
#include "platform/net/udp.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::component::dialer {

namespace net = platform::net;

const Error ErrInvalidNetworkStack = Error::New("invalided network stack");
const Error ErrNoIPAddress = Error::New("no ip address");
const Error ErrSocketProtectionRejected = Error::New("VPN socket protection was rejected");
const Error ErrSocketProtectionInactive = Error::New("VPN socket protection is not active");
const Error ErrSocketProtectionFailed = Error::New("VPN socket protection callback failed");

namespace {

constexpr runtime::Duration kFallbackDelay = std::chrono::milliseconds(300);

std::once_flag routingMarkOnce;

// Routing marks are not applied on this system: the dial goes on unmarked,
// with a warning once per process.
void warnRoutingMark() {
  std::call_once(routingMarkOnce,
                 [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

// Options run in list order on one record, so where two set the same field the later one wins.
option buildOption(const std::vector<Option>& options) {
  option o;
  for (const Option& f : options) f(o);
  return o;
}

// The dial's own interface comes first, then the process default, then the finder, which is the
// only source that looks at the destination. An empty result leaves the socket unbound.
std::string findInterface(const option& opt, const IP& destination) {
  if (!opt.interfaceName.empty()) return opt.interfaceName;
  if (std::string def = DefaultInterface(); !def.empty()) return def;
  if (auto finder = DefaultInterfaceFinder()) return finder->FindInterfaceName(destination);
  return {};
}

// The single-address dial.
Result<ConnPtr> dialContext(const Context& ctx, const std::string& network, const IP& ip,
                            const std::string& port, const option& opt) {
  // The pair returned here replaces ip and port from now on: it is what gets dialled, and the
  // interface is chosen for this address.
  auto [address, dialPort] = resolver::LookupIP4P(ip, port);
  std::string dialText = net::JoinHostPort(address.String(), dialPort);

  StdNetDialer d;
  if (opt.netDialer) {
    auto* stdDialer = dynamic_cast<StdNetDialer*>(opt.netDialer.get());
    // A dialer of another type takes over the whole dial, so none of the settings below
    // (keep-alive, multipath, hook, interface, mark, Fast Open) reach it.
    if (!stdDialer) return opt.netDialer->DialContext(ctx, network, dialText);
    // Work on a copy: the controls and local address added below belong to this dial and must not
    // pile up on the shared dialer.
    d = *stdDialer;
  }
  keepalive::SetNetDialer(d.KeepAlive);
  d.MultipathTCP = opt.mpTcp;

  if (auto hook = DefaultSocketHook()) {
    // The lambda holds its own shared pointer to the hook, so replacing the default hook during a
    // dial does not destroy the one in use.
    d.Controls.push_back(
        [hook](const Context&, std::string_view n, std::string_view a, int fd) { return (*hook)(n, a, fd); });
    return d.DialContext(ctx, network, dialText);
  }

  if (std::string name = findInterface(opt, address); !name.empty()) {
    // fallbackBind sets a local address taken from the interface; otherwise the socket is bound to
    // the device itself. A failure of either ends the dial instead of going on unbound.
    Error e = opt.fallbackBind ? detail::fallbackBindIfaceToDialer(name, d, network, address)
                               : detail::bindIfaceToDialer(name, d);
    if (e) return e;
  }
  // 0 means unset, so a dial cannot use it to switch off a default mark.
  int32_t mark = opt.routingMark != 0 ? opt.routingMark : DefaultRoutingMark();
  if (mark != 0) warnRoutingMark();

  // A Fast Open connection connects with its first write, so success here does not yet show that
  // the peer answered.
  if (opt.tfo && !DisableTFO() && network.starts_with("tcp")) return detail::dialTFO(d, network, dialText);
  return d.DialContext(ctx, network, dialText);
}

using dialFunc = Result<ConnPtr> (*)(const Context&, const std::string&, const std::vector<IP>&,
                                     const std::string&, const option&);

// One racer's answer: on success conn is set and err is empty, on failure the reverse. The family
// race leaves ip empty, since a racer there covers a whole list.
struct dialResult {
  IP ip;
  ConnPtr conn;
  Error err;
  bool isPrimary = false;
};

// Send waits until the collector takes the result or returned is cancelled. The connection is
// copied out first because r is moved into Send; without that copy an undelivered connection could
// not be closed here.
void deliver(runtime::Chan<dialResult>& results, const Context& returned, dialResult r) {
  ConnPtr conn = r.conn;
  if (results.Send(std::move(r), returned) != runtime::ChanStatus::Ok && conn) conn->Close();
}

// Tries the addresses in the order given and stops at the first success. If all fail, the joined
// error keeps that same order.
Result<ConnPtr> serialDialContext(const Context& ctx, const std::string& network, const std::vector<IP>& ips,
                                  const std::string& port, const option& opt) {
  if (ips.empty()) return ErrNoIPAddress;
  std::vector<Error> errs;
  for (const IP& ip : ips) {
    auto c = dialContext(ctx, network, ip, port, opt);
    if (c) return c;
    errs.push_back(c.error());
  }
  return runtime::Join(std::move(errs));
}

Result<ConnPtr> parallelDialContext(const Context& ctx, const std::string& network,
                                    const std::vector<IP>& ips, const std::string& port, const option& opt) {
  if (ips.empty()) return ErrNoIPAddress;
  if (ips.size() == 1) return dialContext(ctx, network, ips[0], port, opt);
  // Shared between the collector and the racers, because a racer may still be dialling after this
  // function has returned.
  auto results = std::make_shared<runtime::Chan<dialResult>>(0);
  // Raised when the collector leaves, so racers still dialling close what
  // they get instead of waiting for someone to take it.
  auto [returned, raise] = runtime::WithCancel(runtime::Background());
  auto raiseOnReturn = runtime::Defer(raise);
  std::vector<Error> errs;
  size_t racing = 0;
  for (const IP& ip : ips) {
    // Everything is captured by value: port, opt and network are references to the caller's
    // objects, which a slow racer can outlive. The signal governs delivery only; the dial itself
    // runs under ctx.
    Error started = runtime::Go([ctx, network, ip, port, opt, results, done = returned] {
      auto c = dialContext(ctx, network, ip, port, opt);
      deliver(*results, done, dialResult{ip, c ? *c : nullptr, c ? Error{} : c.error(), false});
    });
    if (started) {
      errs.push_back(started);
    } else {
      ++racing;
    }
  }
  // Waits for exactly as many answers as there are racers, since a task that failed to start never
  // sends. The first success returns, and leaving the scope raises the signal for the others.
  for (size_t i = 0; i < racing; ++i) {
    dialResult r;
    if (results->Recv(r) != runtime::ChanStatus::Ok) break;
    if (!r.err) return r.conn;
    errs.push_back(r.err);
  }
  return runtime::Join(std::move(errs));
}

// The family race: IPv4 and IPv6 addresses dialled side by side with the
// per-family strategy; a success of a family that is not preferred waits for
// the next 300 ms tick (or for the preferred family to fail).
Result<ConnPtr> dualStackDialContext(const Context& ctx, dialFunc dialFn, const std::string& network,
                                     const std::vector<IP>& ips, const std::string& port, const option& opt) {
  std::vector<IP> v4, v6;
  // Mapped IPv4 addresses count as IPv4. The resolver's order is kept within each family, which
  // matters when dialFn is the serial strategy.
  for (const IP& ip : ips) (ip.Is4() || ip.Is4In6() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) return ErrNoIPAddress;
  // With a single family there is nothing to hold back for, so the strategy runs directly, without
  // racers or ticks.
  if (v4.empty()) return dialFn(ctx, network, v6, port, opt);
  if (v6.empty()) return dialFn(ctx, network, v4, port, opt);

  auto results = std::make_shared<runtime::Chan<dialResult>>(0);
  auto [returned, raise] = runtime::WithCancel(runtime::Background());
  auto raiseOnReturn = runtime::Defer(raise);
  std::vector<Error> errs;
  // The ticks count from the start of the race.
  runtime::TimePoint tick = runtime::Now() + kFallbackDelay;
  int racing = 0;  // racers started and not yet heard from
  auto race = [&, returned = returned](std::vector<IP> list, bool primary) {
    Error started = runtime::Go(
        [ctx, dialFn, network, list = std::move(list), port, opt, primary, results, done = returned] {
          auto c = dialFn(ctx, network, list, port, opt);
          deliver(*results, done, dialResult{{}, c ? *c : nullptr, c ? Error{} : c.error(), primary});
        });
    if (started) {
      errs.push_back(Error::Wrap(started, "connect failed"));
    } else {
      ++racing;
    }
  };
  // With no preference (0) both racers are primary and the first success wins at once. With prefer
  // 4, the IPv4 racer is primary (4 != 6) and the IPv6 racer is not; with prefer 6 it is the other
  // way round.
  race(v4, opt.prefer != 6);
  race(v6, opt.prefer != 4);

  std::optional<dialResult> fallback;
  auto take = [&](ConnPtr c) {
    if (fallback && fallback->conn != c) fallback->conn->Close();  // a held-back winner that lost
    return c;
  };
  for (;;) {
    // Tested before each wait: once the preferred family has failed, a held-back connection is
    // returned at once rather than at the next tick. It also covers the case where neither racer
    // could be started.
    if (racing == 0) {  // every racer has answered
      if (fallback) return fallback->conn;
      return runtime::Join(std::move(errs));
    }
    dialResult r;
    // The tick is an absolute time, so an answer that arrives early does not push the deadline
    // back.
    switch (results->Recv(r, tick)) {
      case runtime::ChanStatus::Ok:
        --racing;
        if (!r.err) {
          if (r.isPrimary) return take(r.conn);
          if (!fallback) {
            fallback = r;
          } else {
            r.conn->Close();
          }
        } else {
          Error e = Error::Wrap(r.err, "connect failed");
          // Errors of a primary racer go to the front, so the joined error opens with the
          // preferred family whichever failed first.
          if (r.isPrimary) {
            errs.insert(errs.begin(), e);
          } else {
            errs.push_back(e);
          }
        }
        break;
      // Example with prefer 4: nothing is held at 300 ms, so the tick moves to 600. IPv6 connects
      // at 350 and is held. If IPv4 connects at 450 it wins and the IPv6 connection is closed; if
      // IPv4 fails at 450, IPv6 is returned then; if IPv4 stays silent, IPv6 is returned at 600.
      case runtime::ChanStatus::Timeout:
        if (fallback) return fallback->conn;
        tick += kFallbackDelay;
        break;
      default:  // the results never close while racers run
        if (fallback) return fallback->conn;
        return runtime::Join(std::move(errs));
    }
  }
}

Result<std::pair<std::vector<IP>, std::string>> parseAddr(const Context& ctx, const std::string& network,
                                                          std::string_view address,
                                                          const resolver::ResolverPtr& r) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return runtime::Errorf("address {}: missing port in address", address);
  auto [host, port] = *hp;
  resolver::ResolverPtr res = r ? r : resolver::ProxyServerHostResolver();
  // A starting value only: each branch below overwrites it.
  Result<std::vector<IP>> ips = Error::New("unreachable");
  if (network == "tcp4" || network == "udp4") {
    ips = resolver::LookupIPv4WithResolver(ctx, host, res);
  } else if (network == "tcp6" || network == "udp6") {
    ips = resolver::LookupIPv6WithResolver(ctx, host, res);
  } else {
    ips = resolver::LookupIPWithResolver(ctx, host, res);
  }
  if (!ips) return Error::Wrap(ips.error(), "dns resolve failed");
  std::vector<IP> list = std::move(ips).value();
  // Mapped addresses become plain IPv4 so that later family tests and the dial text see one form.
  for (IP& ip : list) {
    if (ip.Is4In6()) ip = ip.Unmap();
  }
  return std::make_pair(std::move(list), port);
}

}  // namespace

Result<ConnPtr> DialContext(const Context& ctx, std::string_view networkText, std::string_view address,
                            const std::vector<Option>& options) {
  option opt = buildOption(options);
  std::string network(networkText);
  // A forced family replaces the one in the name: "tcp6" with 4 becomes "tcp4". A name without
  // "tcp" in it is treated as UDP.
  if (opt.network == 4 || opt.network == 6) {
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") + char('0' + opt.network);
  }
  auto parsed = parseAddr(ctx, network, address, opt.resolver);
  if (!parsed) return parsed.error();
  // These names refer into parsed, which must stay alive until the dial returns.
  const auto& [ips, port] = *parsed;

  if (network == "tcp" || network == "udp") {
    if (!GetTcpConcurrent()) return dualStackDialContext(ctx, serialDialContext, network, ips, port, opt);
    if (opt.prefer == 4 || opt.prefer == 6)
      return dualStackDialContext(ctx, parallelDialContext, network, ips, port, opt);
    // Concurrent and without a preference, the addresses of both families run in one flat race,
    // with no tick and no held-back winner.
    return parallelDialContext(ctx, network, ips, port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (GetTcpConcurrent()) return parallelDialContext(ctx, network, ips, port, opt);
    return serialDialContext(ctx, network, ips, port, opt);
  }
  // The network name is judged only after the lookup, so for an unknown name a resolver error is
  // reported first.
  return ErrInvalidNetworkStack;
}

namespace {

// The key of a refusal watch in a context.
const char kRefusalWatchKey = 0;

Result<PacketConnPtr> listenPacket(const Context& ctx, std::string_view network, std::string_view address,
                                   const AddrPort& remote, const std::vector<Option>& options) {
  option opt = buildOption(options);
  ListenConfig lc;
  std::string listenAddr(address);
  // Added before the hook branch, so address reuse applies with a hook as well. Controls that fail
  // stop the socket from being opened as the caller asked.
  if (opt.addrReuse) {
    lc.Controls.push_back([](const Context&, std::string_view, std::string_view, int fd) {
      return common::sockopt::RawConnReuseaddr(fd);
    });
  }
  if (auto hook = DefaultSocketHook()) {
    lc.Controls.push_back(
        [hook](const Context&, std::string_view n, std::string_view a, int fd) { return (*hook)(n, a, fd); });
    return lc.ListenPacket(ctx, network, listenAddr);
  }
  IP rip = remote.ip.Unmap();
  std::string name = findInterface(opt, rip);
  if (rip.IsValid() && rip.IsLoopback()) name.clear();  // loopback peers never get a bound socket
  if (!name.empty()) {
    if (opt.fallbackBind) {
      // The listen address is rewritten to the interface's own address, keeping the port that was
      // asked for.
      auto replaced = detail::fallbackBindIfaceToListenConfig(name, network, listenAddr);
      if (!replaced) return replaced.error();
      listenAddr = *replaced;
    } else if (Error e = detail::bindIfaceToListenConfig(name, lc)) {
      return e;
    }
  }
  int32_t mark = opt.routingMark != 0 ? opt.routingMark : DefaultRoutingMark();
  if (mark != 0) warnRoutingMark();
  return lc.ListenPacket(ctx, network, listenAddr);
}

}  // namespace

void RefusalWatch::Watch(const PacketConnPtr& pc, const AddrPort& remote) {
  auto* udp = dynamic_cast<net::UdpConn*>(pc.get());
  if (!udp || !remote.IsValid()) return;
  // The lock spans the ended_ test and the push. Otherwise End could run in between, and the
  // socket would go on reporting refusals after the watch was over.
  std::lock_guard lk(mu_);
  if (ended_) return;
  // A socket that cannot watch is dialled as before: a refusal then costs
  // the handshake's time.
  if (udp->ReportRefusals(remote)) return;
  // Kept as a weak pointer, so the watch does not hold a socket open once its users have dropped
  // it.
  watched_.push_back(pc);
}

// The list is swapped out under the lock and the sockets are told afterwards, outside it. A second
// call, such as the destructor's after an explicit End, finds an empty list and does nothing.
void RefusalWatch::End() {
  std::vector<std::weak_ptr<net::PacketConn>> watched;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    watched.swap(watched_);
  }
  for (const auto& w : watched) {
    // The cast needs no test because Watch stores only sockets that passed its dynamic_cast to
    // UdpConn.
    if (auto pc = w.lock()) static_cast<net::UdpConn*>(pc.get())->StopRefusals();
  }
}

Context WithRefusalWatch(const Context& ctx, std::shared_ptr<RefusalWatch> watch) {
  // The key is the variable's address, which no other object shares; its value is not used.
  return runtime::WithValue(ctx, &kRefusalWatchKey, std::move(watch));
}

Result<PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network, std::string_view address,
                                   const AddrPort& remote, const std::vector<Option>& options) {
  auto pc = listenPacket(ctx, network, address, remote, options);
  if (pc) {
    // The watch is attached only once the socket is open, whichever branch opened it. A context
    // without a watch changes nothing.
    if (auto watch = ctx.ValueAs<RefusalWatch>(&kRefusalWatchKey)) watch->Watch(*pc, remote);
  }
  return pc;
}

Result<ConnPtr> Dialer::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  // The qualified name reaches the free function; unqualified, the member of the same name would
  // hide it.
  return dialer::DialContext(ctx, network, address, {WithOption(Opt)});
}

Result<PacketConnPtr> Dialer::ListenPacket(const Context& ctx, std::string_view network,
                                           std::string_view address, const AddrPort& remote) {
  return dialer::ListenPacket(ctx, network, address, remote, {WithOption(Opt)});
}

// The options run once, here; later calls start from the stored record.
Dialer NewDialer(const std::vector<Option>& options) {
  return Dialer{buildOption(options)};
}

}  // namespace zantor::component::dialer
