// quaylet-fetch: one JSON request on stdin, one JSON answer line on stdout.
#include <fcntl.h>
#include <pthread.h>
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

void WriteAll(int fd, const std::string& s) {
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

  // SIGINT and SIGTERM cancel the request: blocked in every thread (tasks
  // inherit the mask) and taken by one watcher thread.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = zantor::runtime::WithCancel(zantor::runtime::Background());
  std::thread([sigs, cancel = cancel]() mutable {
    int sig = 0;
    if (sigwait(&sigs, &sig) == 0) cancel();
  }).detach();

  quaylet::Response answer;
  std::string input;
  if (!ReadInput(input, quaylet::kMaxInputBytes)) {
    answer = quaylet::Fail("INPUT", quaylet::msg::InputTooLarge);
  } else {
    answer = quaylet::ReadAndFetch(ctx, input, quaylet::RunFetch);
  }
  WriteAll(answerFd, quaylet::WriteAnswer(answer) + "\n");
  // Background tasks are not waited for.
  ::_exit(0);
}
