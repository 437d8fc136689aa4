// Loaded into the fetch tool by LD_PRELOAD in a test: a connect(2) to the
// port that QUAYLET_TEST_STUCK_PORT names never returns, as a dial stuck in
// the system would; no context, deadline or close reaches it. Every other
// connect goes through. When QUAYLET_TEST_STUCK_MARK names a file, it is
// made as the connect gets stuck, so a test knows the moment.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  const char* port = getenv("QUAYLET_TEST_STUCK_PORT");
  if (port && addr && addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in) &&
      ntohs(((const struct sockaddr_in*)addr)->sin_port) == atoi(port)) {
    const char* mark = getenv("QUAYLET_TEST_STUCK_MARK");
    if (mark) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (;;) pause();
  }
  int (*real)(int, const struct sockaddr*, socklen_t) =
      (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  return real(fd, addr, len);
}
