// quaylet-fetch: one JSON request on stdin, one JSON answer line on stdout.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "cmd/quaylet-fetch/request.h"
#include "cmd/quaylet-fetch/run.h"
#include "dns/system.h"
#include "log/log.h"
#include "runtime/context.h"

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}

// Reads standard input to its end, but at most limit + 1 bytes.
bool ReadInput(std::string& out, size_t limit) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t room = limit + 1 - out.size();
    out.append(buf, std::min(static_cast<size_t>(n), room));
    if (out.size() > limit) return true;
  }
}

void WriteAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main() {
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

  // SIGINT and SIGTERM cancel the request. A handler rather than a blocked
  // mask: tasks that components start while the process loads run before
  // main and would keep the default action (ending the process without an
  // answer) for a signal the kernel hands to them. The handler only wakes
  // the watcher through a pipe; the watcher cancels.
  ::signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = zantor::runtime::WithCancel(zantor::runtime::Background());
  if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([cancel = cancel]() mutable {
      char b = 0;
      while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
      }
      cancel();
    }).detach();
  }

  quaylet::Response answer;
  std::string input;
  if (!ReadInput(input, quaylet::kMaxInputBytes)) {
    answer = quaylet::Fail("INPUT", quaylet::msg::InputTooLarge);
  } else {
    answer = quaylet::ReadAndFetch(ctx, input, quaylet::RunFetch);
  }
  // The answer of a large body is tens of MiB: written out in pieces as it
  // is quoted, so the body is never held twice.
  // An answer of many MiB into a pipe of 64 KiB would wake the reader, and
  // wait for it, a few hundred times; a larger pipe (where the system
  // allows it) takes the answer in a few writes.
#ifdef F_SETPIPE_SZ
  if (answer.Body.size() > (1u << 20)) (void)::fcntl(answerFd, F_SETPIPE_SZ, 1 << 20);
#endif
  quaylet::StreamAnswer(
      answer, [answerFd](std::string_view piece) { WriteAll(answerFd, piece); }, "\n");
  // Background tasks are not waited for.
  ::_exit(0);
}
