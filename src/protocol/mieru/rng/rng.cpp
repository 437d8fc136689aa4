#include "protocol/mieru/rng/rng.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "common/xsync/map.h"
#include "platform/crypto/random.h"
#include "protocol/mieru/common/panic.h"

namespace zantor::protocol::mieru::rng {

namespace {

using stableCache = ::zantor::common::xsync::Map<std::string, int64_t>;

stableCache& fixedIntCache() {
  static auto* m = new stableCache();
  return *m;
}

stableCache& fixedIntVCache() {
  static auto* m = new stableCache();
  return *m;
}

int64_t stableValue(stableCache& cache, const std::string& s) {
  if (auto [v, ok] = cache.Load(s); ok) return v;
  uint8_t d[32];
  EVP_Digest(s.data(), s.size(), d, nullptr, EVP_sha256(), nullptr);
  int64_t v = ((uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3]) & 0x7fffffff;
  cache.Store(s, v);
  return v;
}

std::mutex hostMu;
std::function<std::string()>* hostSource = nullptr;

}  // namespace

// Session ids, registry keys and padding lengths come from here, and a
// peer that could predict them could tell Mieru traffic apart or aim at a
// session: they are drawn from the engine's keystream generator (keyed from
// the system's source), not from a generator whose state its outputs give
// away.
uint64_t Uniform(uint64_t n) {
  if (n == 0) return 0;
  // Multiply-and-shift with rejection of the few low products that would
  // favour some results (Lemire): uniform for every n, and almost never a
  // second draw.
  const uint64_t threshold = (0 - n) % n;
  while (true) {
    const unsigned __int128 m = static_cast<unsigned __int128>(platform::crypto::FastRandomUint64()) * n;
    if (static_cast<uint64_t>(m) >= threshold) return static_cast<uint64_t>(m >> 64);
  }
}

double Float64() {
  // The top 53 bits: every double of the form k / 2^53 in [0, 1).
  return static_cast<double>(platform::crypto::FastRandomUint64() >> 11) * 0x1.0p-53;
}

int64_t Intn(int64_t n) {
  if (n < 0) common::Panic("invalid argument to Intn");
  if (n == 0) return 0;
  double k = static_cast<double>(Uniform(static_cast<uint64_t>(n) + 1));
  double f = Float64();
  return static_cast<int64_t>(k * std::sqrt(f * f * f));
}

uint32_t Uint32WithBits(int n) {
  if (n < 0 || n > 32) common::Panic("number of set bits must be between 0 and 32");
  uint8_t pos[32];
  for (int i = 0; i < 32; i++) pos[i] = static_cast<uint8_t>(i);
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    int j = static_cast<int>(Uniform(static_cast<uint64_t>(32 - i)));
    std::swap(pos[i], pos[i + j]);
    v |= uint32_t(1) << pos[i];
  }
  return v;
}

int64_t FixedInt(int64_t n, std::string_view s) {
  if (n <= 0) return 0;
  return stableValue(fixedIntCache(), std::string(s)) % n;
}

int64_t FixedIntV(int64_t n, std::string_view s) {
  if (n <= 0) return 0;
  std::string key(s);
  key += ' ';
  key += kVersion;
  return stableValue(fixedIntVCache(), key) % n;
}

int64_t FixedIntVH(int64_t n) {
  return FixedIntV(n, HostName());
}

std::string HostName() {
  {
    std::lock_guard lk(hostMu);
    if (hostSource) return (*hostSource)();
  }
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void SetHostNameSource(std::function<std::string()> src) {
  std::lock_guard lk(hostMu);
  delete hostSource;
  hostSource = src ? new std::function<std::string()>(std::move(src)) : nullptr;
}

}  // namespace zantor::protocol::mieru::rng
