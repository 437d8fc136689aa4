/*
 * Finds the user whose key opens a client's encrypted metadata. SetUsers builds a generation of
 * users, decryptors and an empty source cache and publishes it in one step. Discover tries the
 * users of that generation in an order set by the cache and by the user hint, and returns the
 * cipher along with an Authentication that holds the generation. The cache learns nothing from
 * Discover itself: recordAuthenticated has to be called, and later lookups from the same source
 * address can then start with that user. Counters gather in stats_ until FlushMetrics passes them
 * on.
 */
#include "protocol/mieru/protocol/registry.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/encoding/hex.h"
#include "protocol/mieru/rng/rng.h"
#include "runtime/clock.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Error;
using runtime::Errorf;

namespace {

const runtime::TimePoint kRegistryProcessStart = runtime::Now();

// Seconds since the process began. Ticks are compared by unsigned subtraction, which stays right
// when the 32-bit value wraps: from 4294967290 to 4 is an age of 10.
uint32_t registryCurrentTick() {
  const auto d = runtime::Now() - kRegistryProcessStart;
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

uint64_t registrySplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Drawn once per process and then fixed, because the bucket of a stored entry is found again only
// under the same key.
uint64_t registryHashKey() {
  static const uint64_t key = [] {
    uint64_t k = 0;
    while (k == 0) k = (rng::Uniform(uint64_t{1} << 32) << 32) | rng::Uniform(uint64_t{1} << 32);
    return k;
  }();
  return key;
}

const std::array<std::shared_ptr<metrics::Metric>, sourceUserCacheStats::kCount>& registryCacheMetrics() {
  static const auto* m = [] {
    auto* out = new std::array<std::shared_ptr<metrics::Metric>, sourceUserCacheStats::kCount>();
    const char* names[] = {"Lookups",    "SourceHits", "SourceMisses", "AuthenticationHits",
                           "FullFallbacks", "Insertions", "Expiries",     "Evictions"};
    for (size_t i = 0; i < sourceUserCacheStats::kCount; i++)
      (*out)[i] = metrics::RegisterCounter("server user decrypt cache", names[i]);
    return out;
  }();
  return *m;
}

const serverUser* registryUserByID(const registryState& st, uint32_t id) {
  if (id == 0 || id > st.users.size()) return nullptr;
  const serverUser& u = st.users[id - 1];
  return u.id == id ? &u : nullptr;
}

}  // namespace

// A stored hex hash wins over the password. Otherwise the credential is the SHA-256 of password,
// zero byte and name: for "pw-bob" and "bob" 10 bytes go in and 32 come out. The zero byte keeps
// "ab" with "c" apart from "a" with "bc".
runtime::Result<Bytes> HashedUserPassword(const appctl::User& user) {
  if (!user.hashedPassword.value_or("").empty()) {
    auto h = platform::encoding::HexDecode(*user.hashedPassword);
    if (!h) return Error::Wrap(h.error(), "decode hashed password failed");
    return Bytes(h->begin(), h->end());
  }
  std::string in = user.password.value_or("");
  in.push_back('\0');
  in += user.name.value_or("");
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.data());
  return out;
}

// No users at all gives nullopt, while users without names give an empty map. The result is keyed
// by the name inside the user, not by the input key, so of two entries with the same name the
// later one stays.
std::optional<std::map<std::string, Policy>> BuildPolicies(const std::map<std::string, appctl::User>& users) {
  if (users.empty()) return std::nullopt;
  std::map<std::string, Policy> out;
  for (const auto& [name, u] : users) {
    const std::string n = u.name.value_or("");
    if (n.empty()) continue;
    Policy p{n, {}};
    for (const auto& q : u.quotas) p.quotas.push_back(appctl::Quota{q.days.value_or(0), q.megabytes.value_or(0)});
    out[n] = std::move(p);
  }
  return out;
}

Source SourceFromAddr(const net::Addr& addr) {
  Source s;
  if (!addr.IsIP() || (addr.network.rfind("tcp", 0) != 0 && addr.network.rfind("udp", 0) != 0)) return s;
  const net::IP ip = addr.addrPort.ip;
  if (ip.Is4()) {
    s.key[10] = 0xFF;
    s.key[11] = 0xFF;
    std::memcpy(s.key.data() + 12, ip.Bytes().data(), 4);
  } else {
    std::memcpy(s.key.data(), ip.Bytes().data(), 16);
  }
  s.valid = true;
  return s;
}

size_t sourceUserCacheBucketIndex(const std::array<uint8_t, 16>& key) {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, key.data(), 8);
  std::memcpy(&b, key.data() + 8, 8);
  const uint64_t h = registrySplitMix(registrySplitMix(registryHashKey() ^ a) ^ b);
  // The mask stands in for a modulo, so kSourceUserCacheBuckets has to be a power of two.
  return static_cast<size_t>(h & (kSourceUserCacheBuckets - 1));
}

// Adds what came in since the last flush: with 10 published and 15 counted, 5 is added. The
// compare-exchange lets one of several concurrent flushes claim that difference, so it is not
// added twice.
void sourceUserCacheStats::flushTo(const std::array<std::shared_ptr<metrics::Metric>, kCount>& metrics) {
  for (size_t i = 0; i < kCount; i++) {
    while (true) {
      uint64_t pub = published[i].load();
      const uint64_t cur = counters[i].load();
      if (pub == cur) break;
      if (published[i].compare_exchange_weak(pub, cur)) {
        if (metrics[i]) metrics[i]->Add(static_cast<int64_t>(cur - pub));
        break;
      }
    }
  }
}

sourceUserCache::sourceUserCache(sourceUserCacheStats* stats, sourceUserCacheTickFunc tick)
    : table_(std::make_unique<std::array<bucket, kSourceUserCacheBuckets>>()),
      stats_(stats),
      tick_(std::move(tick)) {}

uint32_t sourceUserCache::now() const {
  return tick_ ? tick_() : registryCurrentTick();
}

// Returns the ids seen from this source, most recent first, without taking a bucket lock. Holding
// the entry by shared_ptr keeps it alive if record replaces it meanwhile.
std::vector<uint32_t> sourceUserCache::lookup(const std::array<uint8_t, 16>& key) {
  if (stats_) stats_->count(sourceUserCacheStats::lookups);
  auto miss = [&] {
    if (stats_) stats_->count(sourceUserCacheStats::sourceMisses);
    return std::vector<uint32_t>{};
  };
  if (!table_) return miss();
  const uint32_t t = now();
  std::shared_ptr<sourceUserCacheEntry> entry;
  for (auto& way : (*table_)[sourceUserCacheBucketIndex(key)]) {
    auto e = way.load();
    if (e && e->key == key) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry || sourceUserCacheExpired(t, entry->lastActive.load())) return miss();
  // Distinct users of unexpired slots, each with its smallest age.
  std::vector<std::pair<uint32_t, uint32_t>> found;  // (age, id), slot order kept for ties
  for (auto& slot : entry->users) {
    auto [id, at] = sourceUserCacheUnpackUser(slot.load());
    if (id == 0 || sourceUserCacheExpired(t, at)) continue;
    const uint32_t age = t - at;
    auto it = std::find_if(found.begin(), found.end(), [id = id](const auto& f) { return f.second == id; });
    if (it == found.end())
      found.emplace_back(age, id);
    else
      it->first = std::min(it->first, age);
  }
  if (found.empty()) return miss();
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (stats_) stats_->count(sourceUserCacheStats::sourceHits);
  std::vector<uint32_t> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

namespace {

struct recordUserResult {
  bool taken = false, expired = false, evicted = false;
};

// Puts the user into a slot: its own, else the first empty one, else the first expired one, else
// the oldest. The choice is made on a snapshot, and if the picked slot has changed by the time it
// is written, the whole choice starts over.
recordUserResult sourceUserCacheRecordUser(sourceUserCacheEntry& e, uint32_t id, uint32_t t) {
  while (true) {
    size_t pick = kSourceUserCacheUsers;
    size_t firstEmpty = kSourceUserCacheUsers, firstExpired = kSourceUserCacheUsers, oldest = 0;
    uint32_t oldestAge = 0;
    bool haveOldest = false;
    std::array<uint64_t, kSourceUserCacheUsers> vals;
    for (size_t i = 0; i < kSourceUserCacheUsers; i++) {
      vals[i] = e.users[i].load();
      auto [uid, at] = sourceUserCacheUnpackUser(vals[i]);
      if (uid == 0) {
        if (firstEmpty == kSourceUserCacheUsers) firstEmpty = i;
        continue;
      }
      if (uid == id && pick == kSourceUserCacheUsers) pick = i;
      if (sourceUserCacheExpired(t, at) && firstExpired == kSourceUserCacheUsers) firstExpired = i;
      if (!haveOldest || t - at > oldestAge) {
        oldest = i;
        oldestAge = t - at;
        haveOldest = true;
      }
    }
    if (pick == kSourceUserCacheUsers) pick = firstEmpty;
    if (pick == kSourceUserCacheUsers) pick = firstExpired;
    if (pick == kSourceUserCacheUsers) pick = oldest;
    const auto [uid, at] = sourceUserCacheUnpackUser(vals[pick]);
    if (uid == id && at == t) return {};
    recordUserResult r;
    // A fresh slot of user 3 taken by user 5 is evicted and taken. An expired slot of user 5
    // renewed by user 5 is expired and taken. A fresh slot renewed by its own user sets none of
    // the three.
    r.expired = uid != 0 && sourceUserCacheExpired(t, at);
    r.evicted = uid != 0 && uid != id && !r.expired;
    r.taken = uid == 0 || r.expired || uid != id;
    uint64_t expect = vals[pick];
    if (e.users[pick].compare_exchange_strong(expect, sourceUserCachePackUser(id, t))) return r;
  }
}

}  // namespace

void sourceUserCache::record(uint32_t userID, const std::array<uint8_t, 16>& key) {
  if (!table_) return;
  const size_t bi = sourceUserCacheBucketIndex(key);
  // Keeps two writers of a bucket from inserting the same key twice or picking the same way.
  // Several buckets may share one lock.
  std::lock_guard lk(bucketLocks_[bi % kSourceUserCacheLocks]);
  const uint32_t t = now();
  auto& b = (*table_)[bi];
  for (auto& way : b) {
    auto e = way.load();
    if (!e || e->key != key) continue;
    const uint32_t old = e->lastActive.load();
    auto r = sourceUserCacheRecordUser(*e, userID, t);
    e->lastActive.store(t);
    if (!stats_) return;
    if (t - old >= kSourceUserCacheExpiry + 1) {
      stats_->count(sourceUserCacheStats::insertions);
      stats_->count(sourceUserCacheStats::expiries);
      return;
    }
    if (r.taken) stats_->count(sourceUserCacheStats::insertions);
    if (r.expired) stats_->count(sourceUserCacheStats::expiries);
    if (r.evicted) stats_->count(sourceUserCacheStats::evictions);
    return;
  }
  // A new entry: the first empty way, else the first expired one, else the
  // least recently active one.
  size_t pick = kSourceUserCacheWays;
  bool expired = false, evicted = false;
  for (size_t i = 0; i < kSourceUserCacheWays && pick == kSourceUserCacheWays; i++)
    if (!b[i].load()) pick = i;
  // Past this search no way is empty, so the entries are used without a null check; the bucket
  // lock keeps other calls of record out meanwhile.
  if (pick == kSourceUserCacheWays) {
    for (size_t i = 0; i < kSourceUserCacheWays; i++) {
      if (sourceUserCacheExpired(t, b[i].load()->lastActive.load())) {
        pick = i;
        expired = true;
        break;
      }
    }
  }
  if (pick == kSourceUserCacheWays) {
    uint32_t oldestAge = 0;
    for (size_t i = 0; i < kSourceUserCacheWays; i++) {
      const uint32_t age = t - b[i].load()->lastActive.load();
      if (pick == kSourceUserCacheWays || age > oldestAge) {
        pick = i;
        oldestAge = age;
      }
    }
    evicted = true;
  }
  // Filled before it is stored, since lookup reads without the lock and must not meet a half-built
  // entry.
  auto fresh = std::make_shared<sourceUserCacheEntry>();
  fresh->key = key;
  fresh->lastActive.store(t);
  fresh->users[0].store(sourceUserCachePackUser(userID, t));
  b[pick].store(std::move(fresh));
  if (!stats_) return;
  if (expired) stats_->count(sourceUserCacheStats::expiries);
  if (evicted) stats_->count(sourceUserCacheStats::evictions);
  stats_->count(sourceUserCacheStats::insertions);
}

void Authentication::recordAuthenticated() {
  if (!Valid()) return;
  // Records in the cache of the generation that matched, because the id means nothing in another
  // user list. Moving generation out also releases this object's hold on that list.
  auto gen = std::move(generation);
  generation.reset();
  if (source.valid && gen->cache) gen->cache->record(userID, source.key);
}

Registry::Registry() {
  registryCacheMetrics();
}

// Takes effect as a whole or not at all: a credential that fails to decode returns before the
// store, and the previous users stay.
Error Registry::SetUsers(const std::vector<appctl::User>& users, sourceUserCacheTickFunc tick) {
  auto st = std::make_shared<registryState>();
  uint32_t id = 0;
  for (const auto& u : users) {
    auto cred = HashedUserPassword(u);
    if (!cred) return cred.error();
    serverUser su;
    su.id = ++id;
    su.name = u.name.value_or("");
    su.credential = *cred;
    su.decryptor = std::make_shared<cipher::StatelessDecryptor>(std::string(cred->begin(), cred->end()));
    su.policy.name = su.name;
    for (const auto& q : u.quotas) su.policy.quotas.push_back(appctl::Quota{q.days.value_or(0), q.megabytes.value_or(0)});
    st->users.push_back(std::move(su));
  }
  // Ids start at 1 again with each list, so the old cache cannot be carried over: id 1 may now be
  // another user. stats_ does carry over.
  st->cache = std::make_shared<sourceUserCache>(&stats_, std::move(tick));
  users_.store(std::move(st));
  return {};
}

size_t Registry::UserCount() const {
  auto st = users_.load();
  return st ? st->users.size() : 0;
}

// Makes up to four passes and stops at the first key that opens the data: cached users whose hint
// matches, all users whose hint matches, then, unless the hint is mandatory, cached users without
// a match and all others. auth is filled only on success. data has to hold a whole nonce, which
// Discover checks.
runtime::Result<Registry::Found> Registry::tryState(const std::shared_ptr<const registryState>& st,
                                                    cipher::ByteView data, const Source& src,
                                                    Authentication& auth) {
  const auto nonce = data.first(cipher::kDefaultNonceSize);
  std::vector<uint32_t> candidates;
  if (src.valid && st->cache) candidates = st->cache->lookup(src.key);
  std::vector<uint32_t> tried;
  auto isTried = [&](uint32_t id) { return std::find(tried.begin(), tried.end(), id) != tried.end(); };
  auto markTried = [&](uint32_t id) {
    if (tried.size() < kSourceUserCacheUsers) tried.push_back(id);
  };
  const auto& cm = cipher::ServerMetrics();
  auto tryUser = [&](const serverUser& u, bool hintMatched, matchOrigin origin) -> std::optional<Found> {
    if (hintMatched) cm.HintMatchDecrypt->Add(1);
    Bytes out;
    out.reserve(32);
    auto r = u.decryptor->TryDecrypt(data, &out);
    if (!r) {
      if (hintMatched) cm.FailedHintMatchDecrypt->Add(1);
      return std::nullopt;
    }
    auth.userID = u.id;
    auth.policy = u.policy;
    auth.origin = origin;
    return Found{r->first, std::move(r->second)};
  };
  auto hint = [&](const serverUser& u) {
    return !u.name.empty() && u.name.size() <= 64 && cipher::CheckUserFromHint(u.name, nonce);
  };
  for (uint32_t id : candidates) {
    const serverUser* u = registryUserByID(*st, id);
    if (!u || !hint(*u) || isTried(id)) continue;
    markTried(id);
    if (auto f = tryUser(*u, true, matchOrigin::cacheHint)) return std::move(*f);
  }
  if (st->cache) stats_.count(sourceUserCacheStats::fullFallbacks);
  for (const auto& u : st->users) {
    if (isTried(u.id) || !hint(u)) continue;
    if (auto f = tryUser(u, true, matchOrigin::hint)) return std::move(*f);
  }
  // These passes take only users whose hint does not match and the two above only those whose hint
  // does, so together with the tried list no user is tried twice.
  if (!hintMandatory_.load()) {
    for (uint32_t id : candidates) {
      const serverUser* u = registryUserByID(*st, id);
      if (!u || isTried(id) || hint(*u)) continue;
      markTried(id);
      if (auto f = tryUser(*u, false, matchOrigin::cacheOther)) return std::move(*f);
    }
    for (const auto& u : st->users) {
      if (isTried(u.id) || hint(u)) continue;
      if (auto f = tryUser(u, false, matchOrigin::other)) return std::move(*f);
    }
  }
  return Error::New("cipher.TryDecrypt() failed for all users");
}

runtime::Result<Registry::Found> Registry::Discover(cipher::ByteView data, bool retry, const Source& src,
                                                    Authentication& auth) {
  if (data.size() < cipher::kDefaultNonceSize) return Error::New("encrypted metadata is shorter than nonce");
  while (true) {
    auto st = users_.load();
    if (!st || st->users.empty()) return Error::New("no server user found");
    Authentication found;
    auto r = tryState(st, data, src, found);
    // Checked before the error, so that a failure against a list that has just been replaced is
    // tried again too, for instance for a user just added. Without retry, the result of the old
    // list stands.
    if (retry && users_.load() != st) continue;
    if (!r) return r.error();
    if (st->cache && (found.origin == matchOrigin::cacheHint || found.origin == matchOrigin::cacheOther))
      stats_.count(sourceUserCacheStats::authenticationHits);
    const serverUser* u = registryUserByID(*st, found.userID);
    r->cipher->SetBlockContext(cipher::BlockContext{u ? u->name : ""});
    found.generation = st;
    found.source = src;
    auth = std::move(found);
    return r;
  }
}

// The metrics are shared by the whole process while stats_ belongs to one registry, so several
// registries add up in the same counters.
void Registry::FlushMetrics() {
  stats_.flushTo(registryCacheMetrics());
}

}  // namespace zantor::protocol::mieru::protocol
