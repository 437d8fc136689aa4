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
  // Set when the watchdog goes away: its task ends without an answer.
  std::atomic<bool> stopping{false};
  // Set once the response's body is being read.
  std::atomic<bool> bodyBegun{false};
  // The deadline a signal brought forward, in the clock's ticks; the far
  // future until one comes.
  std::atomic<Clock::rep> hastened{Clock::time_point::max().time_since_epoch().count()};
  // Written when the run claims the answer, a signal comes or the watchdog
  // goes, so that the waiting task looks again at once.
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
  // has. Only the clock, the wake-up descriptor and atomics: nothing another
  // task could be holding.
  void run(Clock::time_point start, Clock::time_point deadline) {
    for (;;) {
      if (stopping.load() || owner.load() != kOpen) return;
      const Clock::time_point due = std::min(deadline, Clock::time_point(Clock::duration(hastened.load())));
      const Clock::time_point now = Clock::now();
      if (now >= due) break;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
      timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      pollfd p{wakeFd, POLLIN, 0};
      const int r = ::ppoll(&p, 1, &ts, nullptr);
      if (r > 0) {
        // Woken: the loop's first lines tell why.
        uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
      } else if (r < 0 && errno != EINTR) {
        // The system could not wait on the descriptor (short of memory for
        // it, say): the clock alone, a millisecond at a time, so that the
        // deadline still holds and a claim or a signal is seen soon after.
        timespec slice{0, static_cast<long>(std::min<int64_t>(left, 1000000))};
        ::clock_nanosleep(CLOCK_MONOTONIC, 0, &slice, nullptr);
      }
    }
    int open = kOpen;
    if (!owner.compare_exchange_strong(open, kWatchdog)) return;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    expire(FailureLine("NETWORK", bodyBegun.load() ? msg::ResponseRead : msg::Request, ms).view());
  }
};

Watchdog::Watchdog(std::function<void(std::string_view)> expire) : state_(std::make_shared<State>()) {
  state_->expire = std::move(expire);
}

Watchdog::~Watchdog() {
  if (state_->wakeFd < 0) return;
  state_->stopping = true;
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

void Watchdog::Hasten() {
  const Clock::rep due = (Clock::now() + kWatchdogGrace).time_since_epoch().count();
  Clock::rep was = state_->hastened.load();
  while (due < was && !state_->hastened.compare_exchange_weak(was, due)) {
  }
  state_->wake();
}

void Watchdog::BodyBegun() { state_->bodyBegun = true; }

bool Watchdog::ClaimForRun() {
  int open = kOpen;
  if (state_->owner.compare_exchange_strong(open, kRun)) {
    state_->wake();
    return true;
  }
  return open == kRun;
}

}  // namespace quaylet
