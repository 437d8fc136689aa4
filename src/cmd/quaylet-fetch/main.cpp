// quaylet-fetch: one JSON request on stdin, one JSON answer line on stdout.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "cmd/quaylet-fetch/request.h"
#include "cmd/quaylet-fetch/run.h"
#include "cmd/quaylet-fetch/watchdog.h"
#include "dns/system.h"
#include "log/log.h"
#include "platform/crypto/library.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace {

// The signals that would end the process without an answer: each one
// cancels the request instead, as SIGTERM does. Among them those a caller's
// limits send (processor time, file size) and the timers and notices a
// parent may leave aimed at us. SIGPIPE is ignored (a closed connection
// shows up as a write error). SIGKILL and SIGSTOP cannot be caught; the
// faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS) keep
// their default action, since the process cannot go on after a real one.
constexpr int kCancelSignals[] = {SIGHUP,  SIGINT,  SIGTERM,   SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

// The handler only writes a byte into this pipe: the input reader and the
// watcher task look at the read end, and the watcher cancels the request.
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}

// Runs from the pre-initialisation array, before any other initialiser of
// the process (those of the shared libraries included) and so before any
// component starts a task at load: a signal that arrives at any moment of
// the run, even at its first instruction, reaches the handler and no task
// keeps the default action. The signals stay blocked until the handlers are
// in place; one already pending (sent before this ran, or inherited blocked)
// is delivered when they are unblocked. A signal that the caller started us
// with ignored (a shell's background job ignores SIGINT and SIGQUIT, nohup
// ignores SIGHUP) stays ignored.
//
// Should the pipe fail, the signals stay blocked: they then cancel nothing,
// but no longer end the process without its answer either.
void installSignalHandlers(int, char**, char**) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCancelSignals) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  // A process started with standard input, output or error closed would get
  // the pipe in their place; moved above them, a closed input still reads
  // as an error instead of as the pipe.
  for (int& fd : signalPipe) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  if (signalPipe[0] < 0 || signalPipe[1] < 0) {
    signalPipe[0] = signalPipe[1] = -1;
    return;
  }
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kCancelSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const preinitSignalHandlers)(int, char**,
                                                                                  char**) = installSignalHandlers;

bool signalled() {
  pollfd p{signalPipe[0], POLLIN, 0};
  return signalPipe[0] >= 0 && ::poll(&p, 1, 0) == 1;
}

// Reads standard input to its end, but at most limit + 1 bytes. False on a
// read error, and when a signal arrives before the input has ended: the
// read stops there (a caller that never closes our input can still end the
// run with a signal).
bool ReadInput(std::string& out, size_t limit) {
  // Reserved address space is only backed as it is written, so a small
  // input costs nothing; a large one is never copied while it grows.
  out.reserve(limit + 1);
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    int r = ::poll(fds, signalPipe[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & POLLNVAL) return false;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    size_t room = limit + 1 - out.size();
    out.append(buf, std::min(static_cast<size_t>(n), room));
    if (out.size() > limit) return true;
  }
}

// Writes all of s. The answer's descriptor may be non-blocking (the caller
// set its pipe so, or inherited it so from a runtime of its own): when it
// takes no more for now, wait until it does. The flag belongs to the
// caller's open pipe too (we share it), so it stays as it is.
void WriteAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd p{fd, POLLOUT, 0};
      // A reader that went away shows as an error of the next write.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main() {
  // OpenSSL's configuration file is not read: nothing in it is used, and
  // parsing it is a good part of a short run.
  zantor::platform::crypto::InitWithoutConfigFile();
  // Keep the real standard output for the answer; everything else that any
  // component might print goes to the null device.
  int answerFd = ::dup(1);
  if (int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC); devnull >= 0) {
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close(devnull);
  }
  if (answerFd < 0) answerFd = 1;
  zantor::log::SetOutputFd(-1);
  // Host names resolve through the system DNS client from here on.
  zantor::dns::SetupSystemResolver();

  auto [ctx, cancel] = zantor::runtime::WithCancel(zantor::runtime::Background());

  // Past the fetch's deadline the watchdog answers in the run's place and
  // ends the process, whatever the run's tasks are doing.
  quaylet::Watchdog watchdog([answerFd](std::string_view line) {
    WriteAll(answerFd, line);
    ::_exit(0);
  });
  // Set when the watchdog took the answer: the run writes nothing then.
  bool overtaken = false;

  // One answer line on every way out: memory running out anywhere (for the
  // input, the request, the quoted body) still answers.
  quaylet::AnswerOnce(
      [&ctx = ctx, &cancel = cancel, &watchdog, answerFd]() -> quaylet::Response {
        quaylet::Response answer;
        std::string input;
        bool read = false;
        try {
          read = ReadInput(input, quaylet::kMaxInputBytes);
        } catch (const std::bad_alloc&) {
          // No room for the input: it cannot be read.
        }
        if (!read || signalled()) return quaylet::Fail("INPUT", quaylet::msg::InputTooLarge);
        auto req = quaylet::ReadRequest(input);
        // The input (up to 20 MiB) is not needed past this point.
        std::string().swap(input);
        if (auto* refused = std::get_if<quaylet::Response>(&req)) {
          answer = std::move(*refused);
        } else {
          // The checks need no task; a fetch that passes them does. From its
          // start a signal cancels the request: the watcher waits for the
          // handler's byte, and one that came during the checks (or before the
          // watcher runs) ends the request before anything is dialled.
          auto watched = [&cancel = cancel, &watchdog](const zantor::runtime::Context& c,
                                                       const quaylet::CheckedRequest& r) {
            // One deadline, taken at the end of the checks, for the fetch
            // and its watchdog alike: the tasks started below take nothing
            // off the watchdog's grace.
            const auto deadline = zantor::runtime::DeadlineAfter(std::chrono::milliseconds(r.TimeoutMS));
            // Without its watchdog the deadline would hold only where every
            // step honours its context: the request does not start.
            if (watchdog.Arm(r.Started, deadline + quaylet::kWatchdogGrace)) {
              return quaylet::Fail("NETWORK", quaylet::msg::Request);
            }
            // Without its watcher a signal could not end the request: it
            // does not start. The watchdog hears of the signal first, so a
            // cancel that blocks somewhere cannot hold back its answer.
            if (signalPipe[0] >= 0 && zantor::runtime::Go([cancel = cancel, &watchdog] {
                  pollfd p{signalPipe[0], POLLIN, 0};
                  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
                  }
                  watchdog.Hasten();
                  cancel();
                })) {
              return quaylet::Fail("NETWORK", quaylet::msg::Request);
            }
            if (signalled()) return quaylet::Fail("NETWORK", quaylet::msg::Request);
            // Once the body is being read, a timeout reads alike whichever
            // of the run and the watchdog answers it.
            return quaylet::RunFetch(c, r, deadline, [&watchdog] { watchdog.BodyBegun(); });
          };
          answer = quaylet::Fetch(ctx, std::move(std::get<quaylet::Request>(req)), watched);
        }
        // The answer of a large body is tens of MiB: written out in pieces as
        // it is quoted, so the body is never held twice.
        // An answer of many MiB into a pipe of 64 KiB would wake the reader,
        // and wait for it, a few hundred times; a larger pipe (where the
        // system allows it) takes the answer in a few writes.
#ifdef F_SETPIPE_SZ
        if (answer.Body.size() > (1u << 20)) (void)::fcntl(answerFd, F_SETPIPE_SZ, 1 << 20);
#endif
        return answer;
      },
      [&watchdog, &overtaken, answerFd](std::string_view piece) {
        if (!watchdog.ClaimForRun()) {
          overtaken = true;
          return;
        }
        WriteAll(answerFd, piece);
      });
  // The watchdog is writing the answer, and ends the process once it has.
  if (overtaken) {
    for (;;) ::pause();
  }
  // Background tasks are not waited for.
  ::_exit(0);
}
