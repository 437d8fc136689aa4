#include "protocol/kcp/pool.h"

#include <chrono>
#include <mutex>

#include "runtime/clock.h"

namespace zantor::protocol::kcp {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<Bytes> free;
};

// Never destroyed: session tasks are not joined and may still return
// buffers while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// Enough for a few full windows; beyond it buffers are simply released.
constexpr size_t maxPooled = 4096;

const runtime::TimePoint refTime = runtime::Clock::now();

}  // namespace

Bytes GetBuffer() {
  auto& p = pool();
  {
    std::lock_guard lk(p.mu);
    if (!p.free.empty()) {
      Bytes b = std::move(p.free.back());
      p.free.pop_back();
      b.resize(mtuLimit);
      return b;
    }
  }
  Bytes b;
  b.reserve(mtuLimit);
  b.resize(mtuLimit);
  return b;
}

void PutBuffer(Bytes&& b) {
  if (b.capacity() != mtuLimit) return;
  auto& p = pool();
  std::lock_guard lk(p.mu);
  if (p.free.size() < maxPooled) p.free.push_back(std::move(b));
  b = Bytes{};
}

uint32_t CurrentMs() {
  auto d = runtime::Now() - refTime;
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace zantor::protocol::kcp
