// Loaded into the fetch tool by LD_PRELOAD in a test: a connect(2) to the
// port that QUAYLET_TEST_STUCK_PORT names never returns, as a dial stuck in
// the system would; no context, deadline or close reaches it. Every other
// connect goes through. When QUAYLET_TEST_STUCK_MARK names a file, it is
// made as the connect gets stuck, so a test knows the moment.
//
// A connect to the port that QUAYLET_TEST_STUCK_READ_PORT names goes through,
// but once a read(2) on that socket has returned data, the next one never
// returns: a body read stuck in the system, past the response's head.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int portIs(const char* var, const struct sockaddr* addr, socklen_t len) {
  const char* port = getenv(var);
  return port && addr && addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in) &&
         ntohs(((const struct sockaddr_in*)addr)->sin_port) == atoi(port);
}

// The socket whose reads get stuck, and whether one has returned data yet.
static _Atomic int readFd = -1;
static _Atomic int readOnce = 0;

ssize_t read(int fd, void* buf, size_t count) {
  ssize_t (*real)(int, void*, size_t) = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (fd >= 0 && fd == readFd) {
    if (readOnce) {
      for (;;) pause();
    }
    ssize_t n = real(fd, buf, count);
    if (n > 0) readOnce = 1;
    return n;
  }
  return real(fd, buf, count);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  if (portIs("QUAYLET_TEST_STUCK_READ_PORT", addr, len)) readFd = fd;
  if (portIs("QUAYLET_TEST_STUCK_PORT", addr, len)) {
    const char* mark = getenv("QUAYLET_TEST_STUCK_MARK");
    if (mark) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (;;) pause();
  }
  int (*real)(int, const struct sockaddr*, socklen_t) =
      (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  return real(fd, addr, len);
}
