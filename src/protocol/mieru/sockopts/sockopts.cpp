/*
 * Sets best-effort options on a raw socket before use: both controls apply address and port reuse
 * and return an empty error whatever setsockopt answers, so the caller never hears of a refused
 * option and goes on with the socket.
 */
#include "protocol/mieru/sockopts/sockopts.h"

#include <sys/socket.h>

#include <cstdlib>

namespace zantor::protocol::mieru::sockopts {

RawFunc ReuseAddrPortRaw() {
  return [](int fd) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0)
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  };
}

RawFunc ProtectPathRaw(std::string) {
  return [](int) {};
}

runtime::Error DefaultDialerControl(std::string_view, std::string_view, int fd) {
  ReuseAddrPortRaw()(fd);
  if (const char* path = std::getenv("MIERU_PROTECT_PATH")) ProtectPathRaw(path)(fd);
  return {};
}

runtime::Error DefaultListenerControl(std::string_view, std::string_view, int fd) {
  ReuseAddrPortRaw()(fd);
  return {};
}

}  // namespace zantor::protocol::mieru::sockopts
