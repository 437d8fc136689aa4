#include "protocol/mieru/protocol/mux.h"

#include <fmt/format.h>

#include "protocol/mieru/common/panic.h"
#include "protocol/mieru/log/log.h"
#include "protocol/mieru/protocol/session.h"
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
}  // namespace

uint64_t underlayTrafficLimit(int factor) {
  if (factor >= 64 - 29) return factor >= 64 ? 0 : UINT64_MAX;
  return uint64_t{536870912} << factor;
}

Mux::Mux(bool isClient) : isClient_(isClient) {}

std::shared_ptr<Mux> Mux::NewMux(bool isClient) {
  log::Infof("Initializing {} multiplexer", isClient ? "client" : "server");
  auto m = std::shared_ptr<Mux>(new Mux(isClient));
  m->resolver_ = std::make_shared<apis::common::NilDNSResolver>();
  m->tasks_->Add(1);
  std::weak_ptr<Mux> weak = m;
  runtime::SignalPtr done = m->done_;
  auto tasks = m->tasks_;
  if (runtime::Go([weak, done, tasks] {
        while (!done->Wait(runtime::DeadlineAfter(kMaintenanceInterval))) {
          auto self = weak.lock();
          if (!self) break;
          std::lock_guard lk(self->mu_);
          self->cleanUnderlay();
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

Mux& Mux::SetClientMultiplexFactor(int n) {
  std::lock_guard lk(mu_);
  if (!isClient_) common::Panic("Can't set multiplex factor in server mux");
  if (used_) common::Panic("Can't set multiplex factor after mux is used");
  multiplexFactor_ = std::max(0, n);
  log::Infof("Mux multiplexing factor is set to {}", multiplexFactor_);
  return *this;
}

Mux& Mux::SetEndpoints(std::vector<UnderlayProperties> endpoints) {
  std::lock_guard lk(mu_);
  if (done_->Fired()) {
    log::Errorf("Update mux endpoints failed: {}", "io: read/write on closed pipe");
    return *this;
  }
  endpoints_ = std::move(endpoints);
  return *this;
}

size_t Mux::UnderlayCount() {
  std::lock_guard lk(mu_);
  return underlays_.size();
}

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
    return Error::New("NewUDPUnderlay() failed: the UDP transport is not built yet");
  } else {
    return Errorf("unsupport transport protocol {}", static_cast<int>(ep.transport));
  }
  {
    std::lock_guard lk(mu_);
    if (done_->Fired()) {
      u->Close();
      return Error::WithCause("io: read/write on closed pipe", runtime::ErrClosed);
    }
    underlays_.push_back(u);
    tasks_->Add(1);
  }
  const auto& m = underlayMetrics();
  m.ActiveOpens->Add(1);
  const int64_t cur = m.CurrEstablished->Add(1);
  if (m.MaxConn->Load() < cur) m.MaxConn->Store(cur);
  auto self = shared_from_this();
  if (runtime::Go([self, u] {
        Error err = u->RunEventLoop(runtime::Background());
        if (err && !runtime::Is(err, runtime::ErrEOF) && !stderror::IsClosed(err))
          log::Debugf("{} RunEventLoop(): {}", u->String(), err.Text());
        u->Close();
        self->tasks_->Done();
      })) {
    u->Close();
    tasks_->Done();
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
    if (done_->Fired()) return Error::WithCause("io: read/write on closed pipe", runtime::ErrClosed);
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
  if (!u->Scheduler().IncPending()) {
    auto nu = newUnderlay(ctx);
    if (!nu) return nu.error();
    u = *nu;
    log::Debugf("Created yet another new underlay {}", u->String());
    u->Scheduler().IncPending();
  }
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
    const bool retry = (id == 0 || runtime::Is(err, stderror::AlreadyExist)) && attempt < 8;
    if (!retry) return Errorf("AddSession() failed: {}", err.Text());
  }
}

Error Mux::Close() {
  std::vector<UnderlayPtr> all;
  {
    std::lock_guard lk(mu_);
    if (done_->Fired()) {
      // Another Close runs or ran: wait for it.
    } else {
      log::Infof("Closing {} multiplexer", isClient_ ? "client" : "server");
      done_->Fire();
      all = std::move(underlays_);
      underlays_.clear();
    }
  }
  if (all.empty() && closeDone_->Fired()) return {};
  for (auto& u : all) u->Close();
  tasks_->Wait();
  closeDone_->Fire();
  return {};
}

}  // namespace zantor::protocol::mieru::protocol
