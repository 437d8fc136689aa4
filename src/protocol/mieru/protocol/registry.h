// The server's user registry. A server cannot tell from the wire which user
// opened a connection: it tries the users' keys on the first sealed
// metadata. The registry keeps that cheap: users recently authenticated
// from the same client address first, then users whose name matches the
// hint in the nonce, then everybody. It also carries each user's traffic
// policy (quotas) that server sessions enforce.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/addr.h"
#include "protocol/mieru/appctl/appctl.h"
#include "protocol/mieru/cipher/cipher.h"
#include "protocol/mieru/metrics/metrics.h"
#include "runtime/result.h"

namespace zantor::protocol::mieru::protocol {

namespace net = platform::net;
using Bytes = cipher::Bytes;

// A user's hashed password: the hex-decoded hashedPassword when given,
// else SHA-256 of password, one zero byte and the user name.
runtime::Result<Bytes> HashedUserPassword(const appctl::User& user);

struct Policy {
  std::string name;
  std::vector<appctl::Quota> quotas;
  const std::string& Name() const { return name; }
};

// Policies by user name; none for no users, and nameless users left out.
std::optional<std::map<std::string, Policy>> BuildPolicies(const std::map<std::string, appctl::User>& users);

// A client's IP in 16-byte form (IPv4 as ::ffff:a.b.c.d); the port is not
// part of it.
struct Source {
  std::array<uint8_t, 16> key{};
  bool valid = false;
};
Source SourceFromAddr(const net::Addr& addr);

enum class matchOrigin : uint8_t { none = 0, cacheHint = 1, hint = 2, cacheOther = 3, other = 4 };

inline constexpr uint32_t kSourceUserCacheExpiry = 599;  // ticks; older than this is expired
inline constexpr size_t kSourceUserCacheBuckets = 4096;
inline constexpr size_t kSourceUserCacheWays = 4;
inline constexpr size_t kSourceUserCacheUsers = 16;
inline constexpr size_t kSourceUserCacheLocks = 256;

struct sourceUserCacheStats {
  static constexpr size_t kCount = 8;
  // lookups, sourceHits, sourceMisses, authenticationHits, fullFallbacks,
  // insertions, expiries, evictions
  enum Index { lookups, sourceHits, sourceMisses, authenticationHits, fullFallbacks, insertions, expiries, evictions };
  std::array<std::atomic<uint64_t>, kCount> counters{};
  std::array<std::atomic<uint64_t>, kCount> published{};
  void count(Index i, uint64_t n = 1) { counters[i].fetch_add(n, std::memory_order_relaxed); }
  uint64_t get(Index i) const { return counters[i].load(); }
  // Adds each counter's growth since the last flush to its metric.
  void flushTo(const std::array<std::shared_ptr<metrics::Metric>, kCount>& metrics);
};

struct sourceUserCacheEntry {
  std::array<uint8_t, 16> key{};
  std::atomic<uint32_t> lastActive{0};
  std::array<std::atomic<uint64_t>, kSourceUserCacheUsers> users{};
};

using sourceUserCacheTickFunc = std::function<uint32_t()>;

class sourceUserCache {
 public:
  sourceUserCache(sourceUserCacheStats* stats, sourceUserCacheTickFunc tick);
  // Up to 16 user ids seen from key within the expiry, most recent first.
  std::vector<uint32_t> lookup(const std::array<uint8_t, 16>& key);
  void record(uint32_t userID, const std::array<uint8_t, 16>& key);
  uint32_t now() const;

 private:
  using bucket = std::array<std::atomic<std::shared_ptr<sourceUserCacheEntry>>, kSourceUserCacheWays>;
  std::unique_ptr<std::array<bucket, kSourceUserCacheBuckets>> table_;
  sourceUserCacheStats* stats_;
  sourceUserCacheTickFunc tick_;
  std::array<std::mutex, kSourceUserCacheLocks> bucketLocks_;
};

// The bucket of a source: the low 12 bits of a keyed hash whose key is
// drawn once per process.
size_t sourceUserCacheBucketIndex(const std::array<uint8_t, 16>& key);
inline uint64_t sourceUserCachePackUser(uint32_t id, uint32_t tick) { return (uint64_t{id} << 32) | tick; }
inline std::pair<uint32_t, uint32_t> sourceUserCacheUnpackUser(uint64_t v) {
  return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}
inline bool sourceUserCacheExpired(uint32_t now, uint32_t then) { return now - then > kSourceUserCacheExpiry; }

struct serverUser {
  uint32_t id = 0;
  std::string name;
  Bytes credential;
  std::shared_ptr<cipher::StatelessDecryptor> decryptor;
  Policy policy;
};

struct registryState {
  std::vector<serverUser> users;
  std::shared_ptr<sourceUserCache> cache;
};

// What a successful discovery found. Valid when userID is set and it
// still holds the generation searched (recording clears it).
struct Authentication {
  uint32_t userID = 0;
  Policy policy;
  matchOrigin origin = matchOrigin::none;
  std::shared_ptr<const registryState> generation;
  Source source;
  bool Valid() const { return userID != 0 && generation != nullptr; }
  // Remembers the user for its source; once.
  void recordAuthenticated();
};

class Registry {
 public:
  Registry();
  // Replaces the user list whole (a new generation with a fresh cache).
  // tick replaces the cache's clock (whole seconds) when given.
  runtime::Error SetUsers(const std::vector<appctl::User>& users, sourceUserCacheTickFunc tick = nullptr);
  void SetHintMandatory(bool on) { hintMandatory_.store(on); }
  size_t UserCount() const;

  struct Found {
    cipher::BlockCipherPtr cipher;
    Bytes metadata;
  };
  // Finds the user whose key opens the first bytes of a connection (nonce
  // and sealed metadata). With retry, a search that met a change of the
  // user list runs again on the new one. auth is filled on success only.
  runtime::Result<Found> Discover(cipher::ByteView data, bool retry, const Source& src, Authentication& auth);
  void FlushMetrics();
  sourceUserCacheStats& Stats() { return stats_; }

 private:
  runtime::Result<Found> tryState(const std::shared_ptr<const registryState>& st, cipher::ByteView data,
                                  const Source& src, Authentication& auth);
  std::atomic<std::shared_ptr<const registryState>> users_;
  std::atomic<bool> hintMandatory_{false};
  sourceUserCacheStats stats_;
};

}  // namespace zantor::protocol::mieru::protocol
