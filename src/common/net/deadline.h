// NewDeadlineConn: read-deadline emulation where a connection lacks working
// deadlines.
#pragma once

#include "common/net/conn.h"

namespace zantor::common::net {

// c as an ExtendedConn with working read deadlines: an end of the in-memory
// pipe or a deadline Conn (c itself, or what c's read path unwraps to) keeps
// its own; anything else gets a deadline Conn around it.
ExtendedConnPtr NewDeadlineConn(platform::net::ConnPtr c);

}  // namespace zantor::common::net
