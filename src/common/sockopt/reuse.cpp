#include "common/sockopt/reuse.h"

#include <sys/socket.h>

#include <cerrno>

namespace zantor::common::sockopt {

runtime::Error RawConnReuseaddr(int fd) {
  // The values are Linux's own (SOL_SOCKET 1, SO_REUSEADDR 2, SO_REUSEPORT
  // 15) rather than the BSD numbers (0xffff, 4, 0x200) other systems use.
  int one = 1;
  runtime::Error first, second;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
    first = runtime::ErrnoError("setsockopt", errno);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0)
    second = runtime::ErrnoError("setsockopt", errno);
  return first ? first : second;
}

}  // namespace zantor::common::sockopt
