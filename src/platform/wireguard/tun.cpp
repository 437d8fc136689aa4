/*
 * Lays out a packet reader's buffers as equal strides of one block of memory and holds the shared
 * error for a closed device.
 */
#include "platform/wireguard/tun.h"

#include <algorithm>

namespace zantor::platform::wireguard {

const Error& ErrClosedFile() {
  static const Error e = Error::New("file already closed", runtime::Kinds(runtime::ErrorKind::Closed));
  return e;
}

ReadSlots::ReadSlots(TunDevice& dev, size_t most, size_t headroom, size_t tailroom) {
  auto mtu = dev.MTU();
  size_t n = mtu && *mtu > 0 ? std::clamp<size_t>(dev.BatchSize(), 1, std::max<size_t>(most, 1)) : 1;
  size_t room = n > 1 ? size_t(*mtu) : 65535;
  stride = headroom + room + tailroom;
  mem.resize(n * stride);
  // The spans point into mem, so it gets its full size first and must not grow afterwards.
  for (size_t i = 0; i < n; ++i) bufs.emplace_back(mem.data() + i * stride, headroom + room);
  sizes.resize(n);
}

}  // namespace zantor::platform::wireguard
