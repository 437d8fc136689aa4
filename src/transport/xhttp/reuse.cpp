/*
 * Turns optional reuse settings into limits and shares HTTP transports among handouts under them.
 * GetTransport first sweeps the entry list, then picks an open entry or makes a new one, and
 * returns a wrapper whose Close goes to release. An entry is retired when a limit is spent and its
 * last handout comes back. Use counts live in the entry, which the list and the handouts hold
 * jointly.
 */
#include "transport/xhttp/reuse.h"

#include "runtime/errorf.h"

namespace zantor::transport::xhttp {

void reuseEntry::close() {
  // cleanup, release and Close can each reach the same entry; the exchange lets only the first
  // close the transport.
  if (closed.exchange(true)) return;
  CloseTransport(transport);
}

Result<ReuseManagerConfig> ResolveManagerConfig(const std::optional<ReuseConfig>& c) {
  if (!c) return ReuseManagerConfig{};
  auto mc = ParseRange(c->MaxConcurrency, "0");
  if (!mc) return runtime::Wrapf(mc.error(), "invalid max-concurrency");
  auto mx = ParseRange(c->MaxConnections, "0");
  if (!mx) return runtime::Wrapf(mx.error(), "invalid max-connections");
  return ReuseManagerConfig{*mc, *mx};
}

Result<ReuseEntryConfig> ResolveEntryConfig(const std::optional<ReuseConfig>& c) {
  if (!c) return ReuseEntryConfig{};
  auto a = ParseRange(c->CMaxReuseTimes, "0");
  if (!a) return runtime::Wrapf(a.error(), "invalid c-max-reuse-times");
  auto b = ParseRange(c->HMaxRequestTimes, "0");
  if (!b) return runtime::Wrapf(b.error(), "invalid h-max-request-times");
  auto s = ParseRange(c->HMaxReusableSecs, "0");
  if (!s) return runtime::Wrapf(s.error(), "invalid h-max-reusable-secs");
  return ReuseEntryConfig{*a, *b, *s};
}

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const std::optional<ReuseConfig>& c,
                                                         TransportMaker maker) {
  if (!c) return std::shared_ptr<ReuseManager>();
  auto m = ResolveManagerConfig(c);
  if (!m) return m.error();
  auto e = ResolveEntryConfig(c);
  if (!e) return e.error();
  // The constructor is private, so make_shared can't be used here.
  std::shared_ptr<ReuseManager> out(new ReuseManager());
  // Drawn once for the manager's whole life, whereas the entry limits are drawn afresh for each
  // new transport.
  out->maxConcurrency_ = m->maxConcurrency.Rand();
  out->maxConnections_ = m->maxConnections.Rand();
  out->entryCfg_ = *e;
  out->maker_ = std::move(maker);
  return out;
}

void ReuseManager::cleanup(runtime::TimePoint now) {
  std::vector<std::shared_ptr<reuseEntry>> keep;
  for (auto& e : entries_) {
    // release closes an entry but leaves it in the list; it is dropped here.
    if (e->closed.load()) continue;
    if (e->openUsage.load() == 0 &&
        (e->leftRequests.load() <= 0 || (e->unreusableAt && now > *e->unreusableAt))) {
      e->close();
      continue;
    }
    keep.push_back(e);
  }
  entries_.swap(keep);
}

std::shared_ptr<reuseEntry> ReuseManager::pick() {
  std::shared_ptr<reuseEntry> best;
  for (auto& e : entries_) {
    if (e->closed.load() || e->leftRequests.load() < 1) continue;
    if (e->maxReuseTimes >= 1 && e->reuseCount.load() >= e->maxReuseTimes) continue;
    if (maxConcurrency_ >= 1 && e->openUsage.load() >= maxConcurrency_) continue;
    // The least used entry wins, the earliest on a tie: usages 2, 1, 1 give the second.
    if (!best || e->openUsage.load() < best->openUsage.load()) best = e;
  }
  return best;
}

RoundTripperPtr ReuseManager::GetTransport() {
  runtime::TimePoint now = runtime::Now();
  std::lock_guard lk(mu_);
  // Must precede the size check, or dead entries would count towards maxConnections_.
  cleanup(now);
  std::shared_ptr<reuseEntry> e;
  // With maxConnections_ 2, the first two calls make transports and the third shares one. If pick
  // finds none, a new one is made even at the limit.
  if (!entries_.empty() && (maxConnections_ <= 0 || static_cast<int64_t>(entries_.size()) >= maxConnections_)) {
    e = pick();
  }
  if (!e) {
    e = std::make_shared<reuseEntry>();
    e->transport = maker_();
    e->leftRequests = entryCfg_.hMaxRequestTimes.Max >= 1
                          ? static_cast<int32_t>(std::min<int64_t>(entryCfg_.hMaxRequestTimes.Rand(), INT32_MAX))
                          : 1073741823;
    if (entryCfg_.hMaxReusableSecs.Max > 0) {
      e->unreusableAt = now + std::chrono::seconds(entryCfg_.hMaxReusableSecs.Rand());
    }
    if (entryCfg_.cMaxReuseTimes.Max > 0) {
      e->maxReuseTimes = static_cast<int32_t>(std::min<int64_t>(entryCfg_.cMaxReuseTimes.Rand(), INT32_MAX));
    }
    entries_.push_back(e);
  } else {
    // The first handout isn't counted, so maxReuseTimes 3 allows four in all.
    e->reuseCount += 1;
  }
  e->openUsage += 1;
  // Counts handouts, not single RoundTrip calls.
  if (e->leftRequests.load() > 0) e->leftRequests -= 1;
  return std::make_shared<ReuseTransport>(shared_from_this(), e);
}

void ReuseManager::release(const std::shared_ptr<reuseEntry>& e) {
  int32_t left = --e->openUsage;
  if (left < 0) {
    e->openUsage = 0;
    left = 0;
  }
  if (left > 0) return;
  if (e->leftRequests.load() <= 0 || (e->maxReuseTimes > 0 && e->reuseCount.load() >= e->maxReuseTimes) ||
      (e->unreusableAt && runtime::Now() > *e->unreusableAt)) {
    e->close();
  }
}

void ReuseManager::Close() {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) e->close();
  entries_.clear();
}

size_t ReuseManager::Entries() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

Error ReuseTransport::Close() {
  // CloseIdleConnections also lands here; a second release would take away another handout's use.
  if (removed_.exchange(true)) return {};
  m_->release(entry_);
  return {};
}

}  // namespace zantor::transport::xhttp
