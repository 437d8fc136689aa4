#include "platform/wireguard/tun.h"

namespace zantor::platform::wireguard {

const Error& ErrClosedFile() {
  static const Error e = Error::New("file already closed", runtime::Kinds(runtime::ErrorKind::Closed));
  return e;
}

}  // namespace zantor::platform::wireguard
