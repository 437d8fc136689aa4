// SetupContextForConn: closes a connection when a context ends, so a
// handshake blocked on it returns.
#pragma once

#include <functional>

#include "platform/net/conn.h"
#include "runtime/context.h"

namespace zantor::common::net {

// The done function returned disarms the watcher. When the watcher had
// already started, it waits until the connection is closed and then, when
// holder is given and the context reports an error, stores the context's
// error into *holder (replacing what was there), so the caller reports the
// cancellation or deadline instead of the I/O error the close provoked.
// Call it on every way out; calling it again is harmless.
using ContextDoneFunc = std::function<void(runtime::Error* holder)>;

ContextDoneFunc SetupContextForConn(const runtime::Context& ctx, platform::net::ConnPtr conn);

}  // namespace zantor::common::net
