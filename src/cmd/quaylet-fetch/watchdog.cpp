#include "cmd/quaylet-fetch/watchdog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "cmd/quaylet-fetch/request.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace quaylet {

namespace {

// Who writes the answer line.
enum Owner : int { kOpen, kRun, kWatchdog };

}  // namespace

struct Watchdog::State {
  std::function<void(std::string_view)> expire;
  std::atomic<int> owner{kOpen};
  // Written when the run claims the answer or the watchdog goes, so that a
  // waiting task ends at once instead of at its deadline.
  int wakeFd = -1;
  zantor::runtime::SignalPtr ended = zantor::runtime::NewSignal();

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() const {
    if (wakeFd < 0) return;
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // The task: waits for the deadline, then takes the answer unless the run
  // has. Only the clock, the wake-up descriptor and the one atomic: nothing
  // another task could be holding.
  void run(Clock::time_point start, Clock::time_point deadline) {
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
      timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      pollfd p{wakeFd, POLLIN, 0};
      // Woken: the run has its answer, or the watchdog is going away. A
      // signal's handler (EINTR) and the time running out look again.
      if (::ppoll(&p, 1, &ts, nullptr) > 0) return;
    }
    int open = kOpen;
    if (!owner.compare_exchange_strong(open, kWatchdog)) return;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    expire(FailureLine("NETWORK", msg::Request, ms).view());
  }
};

Watchdog::Watchdog(std::function<void(std::string_view)> expire) : state_(std::make_shared<State>()) {
  state_->expire = std::move(expire);
}

Watchdog::~Watchdog() {
  if (state_->wakeFd < 0) return;
  state_->wake();
  state_->ended->Wait();
}

zantor::runtime::Error Watchdog::Arm(Clock::time_point start, Clock::time_point deadline) {
  if (state_->wakeFd >= 0) return zantor::runtime::Error::New("watchdog: armed already");
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    return zantor::runtime::Error::WithCause("cannot start a task: no descriptor for the watchdog",
                                             zantor::runtime::ErrNoTask);
  }
  state_->wakeFd = fd;
  auto st = state_;
  if (zantor::runtime::Error e = zantor::runtime::Go([st, start, deadline] {
        st->run(start, deadline);
        st->ended->Fire();
      })) {
    state_->wakeFd = -1;
    ::close(fd);
    return e;
  }
  return {};
}

bool Watchdog::ClaimForRun() {
  int open = kOpen;
  if (state_->owner.compare_exchange_strong(open, kRun)) {
    state_->wake();
    return true;
  }
  return open == kRun;
}

}  // namespace quaylet
