/*
 * Ties a connection to a context: when the context ends a callback closes the connection, and the
 * returned function either disarms that callback or waits for the close.
 */
#include "common/net/context.h"

#include <mutex>

namespace zantor::common::net {

namespace {

struct watch {
  runtime::SignalPtr closed = runtime::NewSignal();
  std::function<bool()> stop;
  std::once_flag once;
  bool started = false;  // the watcher ran (or runs), decided once
};

}  // namespace

ContextDoneFunc SetupContextForConn(const runtime::Context& ctx, platform::net::ConnPtr conn) {
  auto w = std::make_shared<watch>();
  auto closed = w->closed;
  w->stop = runtime::AfterFunc(ctx, [conn = std::move(conn), closed] {
    (void)conn->Close();
    closed->Fire();
  });
  return [ctx, w](runtime::Error* holder) {
    // stop answers false once the callback has started; keeping the first answer gives repeated
    // calls the same result.
    std::call_once(w->once, [&] { w->started = !w->stop(); });
    if (!w->started) return;
    w->closed->Wait();
    if (runtime::Error err = ctx.Err(); err && holder) *holder = err;
  };
}

}  // namespace zantor::common::net
