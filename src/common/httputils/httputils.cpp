/*
 * Carries connection hooks inside a context and uses them to record a request's addresses.
 * NewAddrContext installs a hook that fills a NetAddr, and TraceGotConn later looks the trace up
 * and fires it.
 */
#include "common/httputils/httputils.h"

namespace zantor::common::httputils {

namespace {
// The context key: the address of this object.
const char clientTraceKey = 0;
}  // namespace

Context WithClientTrace(const Context& ctx, std::shared_ptr<const ClientTrace> trace) {
  if (auto old = ContextClientTrace(ctx); old && old->GotConn) {
    // The new trace is copied before its hook is replaced, so the caller's object stays unchanged
    // and can be used with other contexts.
    auto both = std::make_shared<ClientTrace>(*trace);
    both->GotConn = [mine = trace->GotConn, old](const GotConnInfo& info) {
      if (mine) mine(info);
      old->GotConn(info);
    };
    trace = std::move(both);
  }
  // The lookup asks for a non-const ClientTrace, so the value is stored under that type.
  return runtime::WithValue(ctx, &clientTraceKey, std::const_pointer_cast<ClientTrace>(std::move(trace)));
}

void TraceGotConn(const Context& ctx, const Addr& local, const Addr& remote) {
  auto trace = ContextClientTrace(ctx);
  if (trace && trace->GotConn) trace->GotConn(GotConnInfo{local, remote});
}

std::shared_ptr<const ClientTrace> ContextClientTrace(const Context& ctx) {
  return ctx.ValueAs<ClientTrace>(&clientTraceKey);
}

std::optional<Addr> NetAddr::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remoteAddr_;
}

std::optional<Addr> NetAddr::LocalAddr() const {
  std::lock_guard lk(mu_);
  return localAddr_;
}

Context NewAddrContext(const std::shared_ptr<NetAddr>& addr, const Context& ctx) {
  auto trace = std::make_shared<ClientTrace>();
  // Capturing the shared pointer keeps the record alive as long as the hook; both addresses change
  // under one lock.
  trace->GotConn = [addr](const GotConnInfo& info) {
    std::lock_guard lk(addr->mu_);
    addr->localAddr_ = info.localAddr;
    addr->remoteAddr_ = info.remoteAddr;
  };
  return WithClientTrace(ctx, std::move(trace));
}

}  // namespace zantor::common::httputils
