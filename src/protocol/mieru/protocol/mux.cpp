/*
 * Runs many sessions over a changing set of connections, called underlays, for a client or a
 * server. On a client, DialContext picks an existing underlay or has newUnderlay dial one, then
 * adds a session to it. On a server, Start launches an accept loop per endpoint, and each underlay
 * gets an event loop and a forwarder that feeds chAccept_, from which Accept takes sessions. mu_
 * guards underlays_ and the settings. Close fires done_ under mu_, cancels ctx_ and waits for
 * tasks_, so a task must be counted there before it starts.
 */
#include "protocol/mieru/protocol/mux.h"

#include <fmt/format.h>

#include "platform/net/udp.h"

#include "protocol/mieru/common/panic.h"
#include "protocol/mieru/log/log.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/protocol/underlay_packet.h"
#include "protocol/mieru/protocol/underlay_stream.h"
#include "protocol/mieru/protocol/values.h"
#include "protocol/mieru/rng/rng.h"
#include "protocol/mieru/stderror/stderror.h"
#include "runtime/errorf.h"
#include "runtime/task.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Error;
using runtime::Errorf;

namespace {
constexpr auto kMaintenanceInterval = std::chrono::seconds(5);

const Error& muxErrClosedPipe() {
  return errClosedPipe();
}

// The server's default: a TCP listener on a literal address.
class muxTcpListenerFactory final : public apis::common::StreamListenerFactory {
 public:
  runtime::Result<std::shared_ptr<net::TcpListener>> Listen(const runtime::Context&, std::string_view,
                                                            std::string_view address) override {
    auto ap = net::AddrPort::Parse(address);
    if (!ap) return Errorf("address {} is not an IP address and port", address);
    auto ln = net::ListenTcp(*ap);
    if (!ln) return ln.error();
    return *ln;
  }
};
// The server's default: a UDP socket on a literal address.
class muxUdpListenerFactory final : public apis::common::PacketListenerFactory {
 public:
  runtime::Result<net::PacketConnPtr> ListenPacket(const runtime::Context&, std::string_view,
                                                   std::string_view address) override {
    auto ap = net::AddrPort::Parse(address);
    if (!ap) return Errorf("address {} is not an IP address and port", address);
    auto pc = net::ListenUdp(*ap);
    if (!pc) return pc.error();
    return net::PacketConnPtr(*pc);
  }
};
}  // namespace

// Keeps the first error and drops later ones. err is stored before done fires, so whoever sees
// done fired gets the error from get().
void Mux::acceptErr::set(const Error& e) {
  std::lock_guard lk(mu);
  if (done->Fired()) return;
  err = e;
  done->Fire();
}

Error Mux::acceptErr::get() {
  std::lock_guard lk(mu);
  return err;
}

// 2^29 bytes doubled factor times: 0 gives 512 MiB, 3 gives 4 GiB. From 35 on the result no longer
// fits 64 bits; 35 to 63 yield UINT64_MAX, and 64 or more yield 0. factor must not be negative,
// since such a shift is undefined; SetClientMultiplexFactor clamps it to 0.
uint64_t underlayTrafficLimit(int factor) {
  if (factor >= 64 - 29) return factor >= 64 ? 0 : UINT64_MAX;
  return uint64_t{536870912} << factor;
}

Mux::Mux(bool isClient) : isClient_(isClient) {
  std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
  streamListenerFactory_ = std::make_shared<muxTcpListenerFactory>();
  packetListenerFactory_ = std::make_shared<muxUdpListenerFactory>();
}

// The maintenance task needs a weak pointer, which exists only once a shared_ptr owns the Mux, so
// it is started here and not in the constructor. It locks that pointer for one round at a time and
// so does not keep an unused Mux alive between rounds. If the task cannot start, cleaning happens
// only when a client dials or a server gains an underlay.
std::shared_ptr<Mux> Mux::NewMux(bool isClient) {
  log::Infof("Initializing {} multiplexer", isClient ? "client" : "server");
  auto m = std::shared_ptr<Mux>(new Mux(isClient));
  m->resolver_ = std::make_shared<apis::common::NilDNSResolver>();
  m->tasks_->Add(1);
  std::weak_ptr<Mux> weak = m;
  runtime::SignalPtr done = m->done_;
  auto tasks = m->tasks_;
  if (runtime::Go([weak, done, tasks] {
        // The wait is both the five-second tick and the stop: once done_ fires it returns true,
        // which ends the loop without waiting out the interval.
        while (!done->Wait(runtime::DeadlineAfter(kMaintenanceInterval))) {
          auto self = weak.lock();
          if (!self) break;
          {
            std::lock_guard lk(self->mu_);
            self->cleanUnderlay();
          }
          if (!self->isClient_) self->serverUsers_->FlushMetrics();
        }
        tasks->Done();
      })) {
    m->tasks_->Done();
  }
  return m;
}

Mux::~Mux() {
  Close();
}

// This setter and the four after it check neither the role nor used_, so they also work on a Mux
// in use. newUnderlay copies the values during a dial, so a change is picked up by later dials.
Mux& Mux::SetDialer(std::shared_ptr<apis::common::Dialer> d) {
  std::lock_guard lk(mu_);
  dialer_ = std::move(d);
  log::Infof("Mux dialer has been updated");
  return *this;
}

Mux& Mux::SetPacketDialer(std::shared_ptr<apis::common::PacketDialer> d) {
  std::lock_guard lk(mu_);
  packetDialer_ = std::move(d);
  log::Infof("Mux packet dialer has been updated");
  return *this;
}

Mux& Mux::SetResolver(std::shared_ptr<apis::common::DNSResolver> r) {
  std::lock_guard lk(mu_);
  resolver_ = std::move(r);
  log::Infof("Mux DNS resolver has been updated");
  return *this;
}

Mux& Mux::SetClientDNSConfig(apis::common::ClientDNSConfig c) {
  std::lock_guard lk(mu_);
  dnsConfig_ = c;
  log::Infof("Mux client DNS configuration has been updated");
  return *this;
}

Mux& Mux::SetTrafficPattern(std::shared_ptr<trafficpattern::Config> c) {
  std::lock_guard lk(mu_);
  trafficPattern_ = std::move(c);
  log::Infof("Mux traffic pattern has been updated");
  return *this;
}

Mux& Mux::SetClientUserNamePassword(std::string user, Bytes password) {
  std::lock_guard lk(mu_);
  if (!isClient_) common::Panic("Can't set client password in server mux");
  if (used_) common::Panic("Can't set client password after mux is used");
  username_ = std::move(user);
  password_ = std::move(password);
  return *this;
}

// 0 or less turns reuse off: pickExisting then returns null and every dial opens its own underlay.
// Larger values make reuse more likely. The factor also sets the traffic limit after which
// cleanUnderlay retires an underlay.
Mux& Mux::SetClientMultiplexFactor(int n) {
  std::lock_guard lk(mu_);
  if (!isClient_) common::Panic("Can't set multiplex factor in server mux");
  if (used_) common::Panic("Can't set multiplex factor after mux is used");
  multiplexFactor_ = std::max(0, n);
  log::Infof("Mux multiplexing factor is set to {}", multiplexFactor_);
  return *this;
}

Mux& Mux::SetEndpoints(std::vector<UnderlayProperties> endpoints) {
  if (Error e = UpdateEndpoints(std::move(endpoints))) log::Errorf("Update mux endpoints failed: {}", e.Text());
  return *this;
}

// A client, or a server not yet started, just swaps the list. A running server only adds:
// endpoints that match a present one in MTU, transport and both addresses are skipped, and those
// absent from the new list keep listening. Endpoints that start are kept even when others fail,
// and the failures come back joined by newlines.
Error Mux::UpdateEndpoints(std::vector<UnderlayProperties> endpoints) {
  std::lock_guard lk(mu_);
  if (done_->Fired()) return muxErrClosedPipe();
  if (isClient_ || !started_) {
    endpoints_ = std::move(endpoints);
    return {};
  }
  std::vector<UnderlayProperties> fresh;
  for (auto& e : endpoints) {
    bool known = false;
    for (auto& have : endpoints_)
      known = known || (have.mtu == e.mtu && have.transport == e.transport && have.localAddr == e.localAddr &&
                        have.remoteAddr == e.remoteAddr);
    if (!known) fresh.push_back(e);
  }
  std::vector<Error> failures;
  for (auto& e : fresh) {
    // Each new endpoint gets its own acceptErr. With acceptErr_ here, one failed addition would
    // end Accept for the whole running server.
    auto errs = std::make_shared<acceptErr>();
    auto ok = startAcceptLoops({e}, errs);
    if (ok.empty()) {
      failures.push_back(errs->get() ? errs->get() : Error::New("listen failed"));
    } else {
      endpoints_.push_back(e);
    }
  }
  log::Infof("Mux now has {} endpoints", endpoints_.size());
  if (failures.empty()) return {};
  std::string text;
  for (auto& f : failures) text += (text.empty() ? "" : "\n") + f.Text();
  return Error::New(text);
}

Mux& Mux::SetServerUsers(const std::vector<appctl::User>& users) {
  if (Error e = serverUsers_->SetUsers(users)) log::Errorf("Set server users failed: {}", e.Text());
  return *this;
}

Mux& Mux::SetStreamListenerFactory(std::shared_ptr<apis::common::StreamListenerFactory> f) {
  std::lock_guard lk(mu_);
  streamListenerFactory_ = std::move(f);
  return *this;
}

Mux& Mux::SetPacketListenerFactory(std::shared_ptr<apis::common::PacketListenerFactory> f) {
  std::lock_guard lk(mu_);
  packetListenerFactory_ = std::move(f);
  return *this;
}

// addrsMu_ is separate from mu_ because accept loops append to the list while Start or
// UpdateEndpoints holds mu_ and waits for them. The entries come from the bound sockets, not from
// the configured endpoints.
std::vector<net::Addr> Mux::ListenAddrs() {
  std::lock_guard lk(addrsMu_);
  return listenAddrs_;
}

// One endpoint that fails to listen fails the whole start: acceptErr_ holds its error and the Mux
// is closed. Close runs after the inner block because it locks mu_ itself.
Error Mux::Start() {
  if (isClient_) return stderror::InvalidOperation;
  if (serverUsers_->UserCount() == 0) return Error::New("no user found");
  Error err;
  {
    std::lock_guard lk(mu_);
    if (endpoints_.empty()) return Error::New("no server listening endpoint found");
    for (const auto& e : endpoints_)
      if (e.localAddr.String().empty()) return Error::New("endpoint local address is not set");
    if (done_->Fired()) return muxErrClosedPipe();
    used_ = true;
    started_ = true;
    startAcceptLoops(endpoints_, acceptErr_);
    err = acceptErr_->get();
  }
  if (err) {
    if (Error c = Close()) log::Warnf("mux Close() failed: {}", c.Text());
    return Error::Wrap(err, "mux server listener failed");
  }
  return {};
}

// Called with mu_ held. All loops are launched before the first wait, so endpoints open side by
// side. The result keeps the order of eps and leaves out those that failed, whose first error is
// in errs.
std::vector<UnderlayProperties> Mux::startAcceptLoops(const std::vector<UnderlayProperties>& eps,
                                                      const std::shared_ptr<acceptErr>& errs) {
  std::vector<std::pair<runtime::SignalPtr, std::shared_ptr<bool>>> waits;
  for (const auto& ep : eps) {
    auto started = runtime::NewSignal();
    auto listening = std::make_shared<bool>(false);
    waits.emplace_back(started, listening);
    tasks_->Add(1);
    auto self = shared_from_this();
    if (runtime::Go([self, ep, errs, started, listening] {
          self->runAcceptLoop(ep, errs, started, listening);
          self->tasks_->Done();
        })) {
      // started must fire on this path too, with listening still false, or the wait below would
      // never end.
      errs->set(Error::New("cannot start the accept loop"));
      started->Fire();
      tasks_->Done();
    }
  }
  std::vector<UnderlayProperties> ok;
  for (size_t i = 0; i < eps.size(); i++) {
    waits[i].first->Wait();
    if (*waits[i].second) ok.push_back(eps[i]);
  }
  return ok;
}

void Mux::runAcceptLoop(UnderlayProperties ep, std::shared_ptr<acceptErr> errs, runtime::SignalPtr started,
                        std::shared_ptr<bool> listening) {
  auto fail = [&](const Error& e) {
    log::Errorf("{}", e.Text());
    errs->set(e);
    started->Fire();
  };
  const std::string addr = ep.localAddr.String();
  const std::string& network = ep.localAddr.network;
  if (addr.empty()) return fail(Error::New("underlay local address is empty"));
  const bool udp = network == "udp" || network == "udp4" || network == "udp6";
  if (!udp && network != "tcp" && network != "tcp4" && network != "tcp6")
    return fail(Errorf("unsupported underlay network type \"{}\"", network));
  std::shared_ptr<apis::common::DNSResolver> resolver;
  std::shared_ptr<apis::common::StreamListenerFactory> factory;
  std::shared_ptr<apis::common::PacketListenerFactory> packetFactory;
  std::shared_ptr<trafficpattern::Config> patternConfig;
  {
    // Start and UpdateEndpoints hold mu_ while they wait for this loop.
    resolver = resolver_;
    factory = streamListenerFactory_;
    packetFactory = packetListenerFactory_;
    patternConfig = trafficPattern_;
  }
  if (udp) {
    // One socket serves every client: one server underlay, then the loop
    // ends.
    auto resolved = apis::common::ResolveUDPAddr(ctx_, *resolver, "udp", addr);
    if (!resolved) return fail(Error::Wrap(resolved.error(), fmt::format("resolve UDP address \"{}\" failed", addr)));
    auto pc = packetFactory->ListenPacket(ctx_, "udp", resolved->String());
    if (!pc) return fail(Error::Wrap(pc.error(), fmt::format("listen {} {} failed", "udp", resolved->String())));
    log::Infof("Mux is listening to endpoint {} {}", network, addr);
    {
      std::lock_guard lk(addrsMu_);
      listenAddrs_.push_back((*pc)->LocalAddr());
    }
    auto u = PacketUnderlay::NewServerPacketUnderlay(*pc, ep.mtu, patternConfig ? patternConfig->Effective() : nullptr,
                                                     serverUsers_);
    log::Infof("Created new server underlay {}", u->String());
    *listening = true;
    // Must come before addServerUnderlay, which locks mu_: the starter holds mu_ until started
    // fires, so the reverse order would deadlock. listening is set earlier because the starter
    // reads it right after waking.
    started->Fire();
    addServerUnderlay(u);
    return;
  }
  auto resolved = apis::common::ResolveTCPAddr(ctx_, *resolver, "tcp", addr);
  if (!resolved) return fail(Error::Wrap(resolved.error(), fmt::format("resolve TCP address \"{}\" failed", addr)));
  auto ln = factory->Listen(ctx_, "tcp", resolved->String());
  if (!ln) return fail(Error::Wrap(ln.error(), fmt::format("listen {} {} failed", "tcp", resolved->String())));
  auto listener = *ln;
  log::Infof("Mux is listening to endpoint {} {}", network, addr);
  {
    std::lock_guard lk(addrsMu_);
    listenAddrs_.push_back(net::Addr::Tcp(listener->Addr()));
  }
  *listening = true;
  started->Fire();
  // The listener closes when the multiplexer's scope ends; the closer is
  // one more task of the multiplexer.
  tasks_->Add(1);
  auto tasks = tasks_;
  auto ctx = ctx_;
  if (runtime::Go([ctx, listener, tasks] {
        ctx.Done()->Wait();
        log::Infof("Closing TCPListener {}", listener->Addr().String());
        listener->Close();
        tasks->Done();
      })) {
    listener->Close();
    tasks_->Done();
  }
  std::shared_ptr<const appctl::TrafficPattern> pattern;
  while (true) {
    auto c = listener->Accept(ctx_);
    if (!c) {
      log::Debugf("{}", Error::Wrap(c.error(), "Accept() underlay failed").Text());
      return;
    }
    {
      // started has fired, so the starter no longer needs this loop and mu_ may be taken. The
      // pattern is read anew for each connection, so SetTrafficPattern affects later TCP clients,
      // whereas a UDP underlay gets its pattern once, at creation.
      std::lock_guard lk(mu_);
      pattern = trafficPattern_ ? trafficPattern_->Effective() : nullptr;
    }
    auto u = StreamUnderlay::NewServerStreamUnderlay(*c, ep.mtu, pattern, serverUsers_);
    log::Debugf("Created new server underlay {}", u->String());
    addServerUnderlay(u);
    if (done_->Fired()) return;
  }
}

void Mux::addServerUnderlay(const UnderlayPtr& u) {
  const auto& m = underlayMetrics();
  m.PassiveOpens->Add(1);
  const int64_t cur = m.CurrEstablished->Add(1);
  if (m.MaxConn->Load() < cur) m.MaxConn->Store(cur);
  std::lock_guard lk(mu_);
  // Close fires done_ and takes underlays_ under the same lock, so a new underlay is either in the
  // list that Close empties or is seen as late here and closed. The two tasks below are counted
  // under the lock as well, so the Wait in Close includes them.
  if (done_->Fired()) {
    u->Close();
    return;
  }
  underlays_.push_back(u);
  cleanUnderlay();
  auto self = shared_from_this();
  tasks_->Add(2);
  if (runtime::Go([self, u] {
        Error err = u->RunEventLoop(self->ctx_);
        if (err && !runtime::Is(err, runtime::ErrEOF) && !stderror::IsClosed(err))
          log::Debugf("{} RunEventLoop(): {}", u->String(), err.Text());
        u->Close();
        self->tasks_->Done();
      })) {
    u->Close();
    tasks_->Done();
  }
  // Forwards the sessions the underlay accepts to the multiplexer's queue.
  if (runtime::Go([self, u] {
        while (true) {
          auto s = u->Accept();
          if (!s) {
            if (!runtime::Is(s.error(), runtime::ErrEOF) && !stderror::IsClosed(s.error()))
              log::Debugf("{} Accept(): {}", u->String(), s.error().Text());
            break;
          }
          if (self->chAccept_.Send(*s, self->ctx_) != runtime::ChanStatus::Ok) {
            (*s)->Close();
            break;
          }
        }
        self->tasks_->Done();
      })) {
    // Its sessions would never be handed out.
    u->Close();
    tasks_->Done();
  }
}

// Queued sessions are tried first, so they can still be handed out after a close or a failed
// start. With the queue empty, a closed Mux yields ErrEOF and an error in acceptErr_ yields the
// closed-pipe error.
runtime::Result<SessionPtr> Mux::Accept() {
  if (isClient_) return stderror::InvalidOperation;
  // A listener failure or the close wakes the wait within its slice.
  while (true) {
    SessionPtr s;
    if (chAccept_.TryRecv(s) == runtime::ChanStatus::Ok) return s;
    if (done_->Fired()) return runtime::ErrEOF;
    if (acceptErr_->done->Fired()) return muxErrClosedPipe();
    if (chAccept_.Recv(s, runtime::DeadlineAfter(std::chrono::milliseconds(50))) == runtime::ChanStatus::Ok) return s;
  }
}

size_t Mux::UnderlayCount() {
  std::lock_guard lk(mu_);
  return underlays_.size();
}

// Call with mu_ held. With factor f and n usable underlays, r is drawn from 0 to f * n, and only
// the top value asks for a new underlay. For f = 3 and n = 2, r = 4 picks candidates[1], while r =
// 6 returns null, a chance of 1 in 7.
UnderlayPtr Mux::pickExisting() {
  std::vector<UnderlayPtr> candidates;
  for (auto& u : underlays_)
    if (!u->Done()->Fired() && !u->Scheduler().IsDisabled()) candidates.push_back(u);
  const uint64_t f = static_cast<uint64_t>(multiplexFactor_);
  if (f == 0 || candidates.empty()) return nullptr;
  const uint64_t fj = f * candidates.size();
  const uint64_t r = rng::Uniform(fj + 1);
  if (r < fj) return candidates[r / f];
  return nullptr;
}

// Call with mu_ held. An underlay without sessions whose scheduler is idle is closed and dropped.
// One that is merely disabled stays in the list while it has sessions, but pickExisting passes it
// over.
void Mux::cleanUnderlay() {
  std::vector<UnderlayPtr> kept;
  int cleaned = 0, disabled = 0;
  for (auto& u : underlays_) {
    if (u->Done()->Fired()) continue;
    const bool empty = u->SessionCount() == 0;
    if (empty && u->Scheduler().Idle()) {
      u->Close();
      cleaned++;
    } else {
      kept.push_back(u);
    }
    if (isClient_) {
      if (empty && u->Scheduler().TryDisableIdle()) disabled++;
      // A default TimePoint means that no disable time is set yet, so the traffic rule leaves
      // already retired underlays alone. With factor 1 it applies once either direction passes 1
      // GiB. The underlay is not closed here, only barred from new sessions.
      if (u->Scheduler().DisableTime() == runtime::TimePoint{}) {
        const uint64_t limit = underlayTrafficLimit(multiplexFactor_);
        if (static_cast<uint64_t>(u->InBytes()) > limit || static_cast<uint64_t>(u->OutBytes()) > limit) {
          u->Scheduler().SetRemainingTime(runtime::Duration::zero());
          disabled++;
        }
      }
    }
  }
  underlays_ = std::move(kept);
  if (cleaned > 0) log::Debugf("Mux cleaned {} underlays", cleaned);
  if (disabled > 0) log::Debugf("Mux disabled scheduling from {} underlays", disabled);
}

// Copies the settings under mu_ and dials without it, so a slow dial does not block other users of
// the Mux. endpoints_ must not be empty, since the index is drawn from its size.
runtime::Result<UnderlayPtr> Mux::newUnderlay(const runtime::Context& ctx) {
  UnderlayProperties ep;
  std::shared_ptr<const appctl::TrafficPattern> pattern;
  std::shared_ptr<apis::common::Dialer> dialer;
  std::shared_ptr<apis::common::DNSResolver> resolver;
  apis::common::ClientDNSConfig dns;
  Bytes password;
  std::string user;
  {
    std::lock_guard lk(mu_);
    ep = endpoints_[rng::Uniform(endpoints_.size())];
    if (trafficPattern_) pattern = trafficPattern_->Effective();
    dialer = dialer_;
    resolver = resolver_;
    dns = dnsConfig_;
    password = password_;
    user = username_;
  }
  UnderlayPtr u;
  if (ep.transport == TransportProtocol::TCPTransport) {
    auto block = cipher::BlockCipherFromPassword(password, false);
    if (!block) return Errorf("cipher.BlockCipherFromPassword() failed: {}", block.error().Text());
    (*block)->SetBlockContext(cipher::BlockContext{user});
    if (pattern && pattern->nonce) (*block)->SetNoncePattern(&*pattern->nonce);
    if (!dialer) return Error::New("NewTCPUnderlay() failed: no dialer");
    auto su = StreamUnderlay::NewStreamUnderlay(ctx, *dialer, *resolver, &dns, ep.remoteAddr.network,
                                                ep.remoteAddr.String(), ep.mtu, *block, pattern);
    if (!su) return Errorf("NewTCPUnderlay() failed: {}", su.error().Text());
    u = *su;
  } else if (ep.transport == TransportProtocol::UDPTransport) {
    auto block = cipher::BlockCipherFromPassword(password, true);
    if (!block) return Errorf("cipher.BlockCipherFromPassword() failed: {}", block.error().Text());
    (*block)->SetBlockContext(cipher::BlockContext{user});
    if (pattern && pattern->nonce) (*block)->SetNoncePattern(&*pattern->nonce);
    std::shared_ptr<apis::common::PacketDialer> packetDialer;
    {
      std::lock_guard lk(mu_);
      packetDialer = packetDialer_;
    }
    if (!packetDialer) return Error::New("NewUDPUnderlay() failed: no packet dialer");
    auto pu = PacketUnderlay::NewPacketUnderlay(ctx, *packetDialer, *resolver, ep.remoteAddr.network,
                                                ep.remoteAddr.String(), ep.mtu, *block, pattern);
    if (!pu) return Errorf("NewUDPUnderlay() failed: {}", pu.error().Text());
    u = *pu;
  } else {
    return Errorf("unsupport transport protocol {}", static_cast<int>(ep.transport));
  }
  {
    // Close may have run during the dial. Once it has taken underlays_, it would never close an
    // underlay added here, so done_ is checked again under the lock, and the task is counted
    // before the lock is released.
    std::lock_guard lk(mu_);
    if (done_->Fired()) {
      u->Close();
      return errClosedPipe();
    }
    underlays_.push_back(u);
    tasks_->Add(1);
  }
  const auto& m = underlayMetrics();
  m.ActiveOpens->Add(1);
  const int64_t cur = m.CurrEstablished->Add(1);
  if (m.MaxConn->Load() < cur) m.MaxConn->Store(cur);
  auto self = shared_from_this();
  // The loop runs on the background context and not on ctx, because the underlay can serve later
  // dials after this one returns. Mux::Close relies on u->Close() to end it.
  if (Error e = runtime::Go([self, u] {
        Error err = u->RunEventLoop(runtime::Background());
        if (err && !runtime::Is(err, runtime::ErrEOF) && !stderror::IsClosed(err))
          log::Debugf("{} RunEventLoop(): {}", u->String(), err.Text());
        u->Close();
        self->tasks_->Done();
      })) {
    // Nothing would read the underlay: no session may be put on it.
    u->Close();
    tasks_->Done();
    return Error::Wrap(e, fmt::format("{} cannot start its event loop", u->String()));
  }
  return u;
}

runtime::Result<SessionPtr> Mux::DialContext(const runtime::Context& ctx) {
  if (!isClient_) return stderror::InvalidOperation;
  UnderlayPtr u;
  {
    std::lock_guard lk(mu_);
    if (password_.empty()) return Error::New("client password is not set");
    if (endpoints_.empty()) return Error::New("no server listening endpoint found");
    for (const auto& e : endpoints_)
      if (e.remoteAddr.String().empty()) return Error::New("endpoint remote address is not set");
    if (done_->Fired()) return errClosedPipe();
    used_ = true;
    cleanUnderlay();
    u = pickExisting();
  }
  if (u) {
    log::Debugf("Reusing existing underlay {}", u->String());
  } else {
    auto nu = newUnderlay(ctx);
    if (!nu) return nu.error();
    u = *nu;
    log::Debugf("Created new underlay {}", u->String());
  }
  // mu_ was free after pickExisting, so the maintenance task may have closed or disabled the
  // chosen underlay by now. If the pending mark is refused, a new underlay takes its place.
  if (!u->Scheduler().IncPending()) {
    auto nu = newUnderlay(ctx);
    if (!nu) return nu.error();
    u = *nu;
    log::Debugf("Created yet another new underlay {}", u->String());
    u->Scheduler().IncPending();
  }
  // Takes back the pending mark on every return path. It holds a reference to u, so u must not be
  // reassigned after this point.
  struct pending {
    UnderlayPtr& u;
    ~pending() { u->Scheduler().DecPending(); }
  } dec{u};

  std::shared_ptr<const appctl::TrafficPattern> pattern;
  {
    std::lock_guard lk(mu_);
    if (trafficPattern_) pattern = trafficPattern_->Effective();
  }
  // Id 0 is reserved and an id in use would be refused: draw again.
  for (int attempt = 0;; attempt++) {
    const auto id = static_cast<uint32_t>(rng::Uniform(uint64_t{1} << 32));
    auto s = Session::NewSession(id, true, u->MTU(), pattern);
    Error err = u->AddSession(s, net::Addr{});
    if (!err) return s;
    // attempt runs from 0 to 8, so there are at most nine draws. With a nonzero id, any error
    // other than AlreadyExist is returned at once.
    const bool retry = (id == 0 || runtime::Is(err, stderror::AlreadyExist)) && attempt < 8;
    if (!retry) return Errorf("AddSession() failed: {}", err.Text());
  }
}

// May be called more than once: the first call stops everything, and a later one waits for the
// tasks too or returns at once if the close is complete. Do not call it from a task counted in
// tasks_, which would then wait for itself.
Error Mux::Close() {
  std::vector<UnderlayPtr> all;
  {
    std::lock_guard lk(mu_);
    if (done_->Fired()) {
      // Another Close runs or ran: wait for it.
    } else {
      log::Infof("Closing {} multiplexer", isClient_ ? "client" : "server");
      done_->Fire();
      cancel_();
      all = std::move(underlays_);
      underlays_.clear();
    }
  }
  if (all.empty() && closeDone_->Fired()) return {};
  for (auto& u : all) u->Close();
  // mu_ is not held here, because accept loops may still need it to finish. Only after this wait
  // are the forwarders gone, so the queue drained below cannot fill again.
  tasks_->Wait();
  // Sessions accepted but never taken.
  for (SessionPtr s; chAccept_.TryRecv(s) == runtime::ChanStatus::Ok;) s->Close();
  if (!isClient_) serverUsers_->FlushMetrics();
  closeDone_->Fire();
  return {};
}

}  // namespace zantor::protocol::mieru::protocol
