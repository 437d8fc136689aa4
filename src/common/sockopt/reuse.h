// Socket options that several sockets sharing one local address need.
#pragma once

#include "runtime/error.h"

namespace zantor::common::sockopt {

// Sets address and port reuse on a socket that is about to be bound. Both
// options are always attempted; the first failure is reported.
runtime::Error RawConnReuseaddr(int fd);

}  // namespace zantor::common::sockopt
