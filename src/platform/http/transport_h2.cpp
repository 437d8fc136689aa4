// Pooled HTTP/2 connections: each request is a stream of the connection's
// session, and the transport learns from the session when slots come free
// and when the connection has gone.
#include "platform/http/internal.h"
#include "platform/http/transport_internal.h"
#include "runtime/task.h"

namespace zantor::platform::http::internal {

// Couples one HTTP/2 session to the transport's pool. Start creates the session and hooks up its
// two callbacks; after that a request takes a slot with TryReserve and spends it in RoundTrip,
// which opens the stream and waits for the header. Freed streams come back through streamsFreed,
// which may start the idle countdown and wakes waiting requests, while the session's end comes
// through closed, which reports to the transport. mu_ guards the idle timer and its epoch.
h2Conn::h2Conn(std::weak_ptr<Transport> t, std::string k, const TransportOptions& opts)
    : key(std::move(k)), t_(std::move(t)), opts_(opts) {}

h2Conn::~h2Conn() {
  // session_ is still null when Start failed to create the session, and Close dereferences it.
  if (session_) Close(runtime::ErrClosed);
}

Result<std::shared_ptr<h2Conn>> h2Conn::Start(std::weak_ptr<Transport> t, std::string key, net::ConnPtr conn,
                                              const TransportOptions& opts, H2SessionGroup& group) {
  std::shared_ptr<h2Conn> c(new h2Conn(std::move(t), std::move(key), opts));
  // The callbacks hold the connection weakly: it owns the session, so a strong reference kept
  // there would form a cycle.
  std::weak_ptr<h2Conn> w = c;
  H2SessionOptions so;
  so.maxHeaderBytes = opts.maxHeaderBytes;
  so.readIdleTimeout = opts.readIdleTimeout;
  so.pingTimeout = opts.pingTimeout;
  so.onStreamsFreed = [w] {
    if (auto c = w.lock()) c->streamsFreed();
  };
  so.onClosed = [w](const Error&) {
    if (auto c = w.lock()) c->closed();
  };
  auto s = H2Session::New(std::move(conn), std::move(so));
  if (!s) return s.error();
  group.Add(*s);
  std::lock_guard lk(c->mu_);
  c->session_ = *s;
  return c;
}

void h2Conn::closed() {
  runtime::TimerPtr idle;
  {
    std::lock_guard lk(mu_);
    idle = std::move(idleTimer_);
  }
  if (idle) idle->Stop();
  if (auto t = t_.lock()) t->h2Gone(key, this);
}

void h2Conn::Close(const Error& why) {
  session_->Close(why);
  session_->Wait();
}

void h2Conn::CloseIfIdle() {
  if (session_->Idle()) Close(Error::New("http2: idle connection closed"));
}

bool h2Conn::Dead() {
  return static_cast<bool>(session_->Err());
}

bool h2Conn::TryReserve() {
  std::lock_guard lk(mu_);
  if (!session_->TryReserve()) return false;
  ++idleEpoch_;  // no longer idle
  return true;
}

void h2Conn::streamsFreed() {
  // Copied under the lock but used after it is released, because armIdle locks mu_ again and the
  // mutex is not recursive.
  std::shared_ptr<H2Session> s;
  {
    // The session may report before Start has kept it.
    std::lock_guard lk(mu_);
    s = session_;
  }
  if (s && s->Idle() && !s->Err()) armIdle();
  if (auto t = t_.lock()) t->wake();
}

void h2Conn::armIdle() {
  if (opts_.idleConnTimeout.count() <= 0) return;
  std::weak_ptr<h2Conn> w = weak_from_this();
  std::lock_guard lk(mu_);
  // Each arming and each reservation moves the epoch on, which voids older expiries. Armed at 1,
  // then reserved (2): a timer that still fires carries 1, sees 2 and leaves the connection open.
  uint64_t epoch = ++idleEpoch_;
  if (idleTimer_) idleTimer_->Stop();
  idleTimer_ = runtime::AfterFunc(opts_.idleConnTimeout, [w, epoch] {
    auto c = w.lock();
    if (!c) return;
    auto expire = [c, epoch] {
      {
        std::lock_guard lk(c->mu_);
        if (c->idleEpoch_ != epoch || !c->session_->Idle()) return;
      }
      // Outside the lock, as closed() takes mu_ too. This closes the session directly, without the
      // Wait that h2Conn::Close adds.
      c->session_->Close(Error::New("http2: idle connection closed"));
    };
    // Without a task the short expiry runs on the timer thread itself.
    if (runtime::Go(expire)) expire();
  });
}

attemptResult h2Conn::RoundTrip(const runtime::Context& ctx, const Request& req) {
  H2Request hr;
  hr.fields = H2RequestFields(req);
  hr.body = req.body;
  auto st = session_->Open(ctx, std::move(hr));
  if (!st) {
    // A connection that died before the stream went out never saw it.
    return attemptResult{st.error(), static_cast<bool>(session_->Err())};
  }
  runtime::TimerPtr headerTimer;
  // Shared with the timer callback, which may outlive this call. It is set before the reset, so a
  // failed read can be told apart as a timeout.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  if (opts_.responseHeaderTimeout > runtime::Duration::zero()) {
    headerTimer = runtime::AfterFunc(opts_.responseHeaderTimeout, [s = *st, timedOut] {
      timedOut->store(true);
      s->Reset(ErrResponseHeaderTimeout);
    });
  }
  auto head = (*st)->ReadResponse();
  if (headerTimer) headerTimer->Stop();
  // A header that was read wins even if the timer has fired; on failure, the context's own error
  // goes before the timeout.
  if (!head && timedOut->load()) {
    (*st)->Close();
    if (Error ce = ctx.Err()) return attemptResult{ce, false};
    return attemptResult{ErrResponseHeaderTimeout, false};
  }
  if (!head) {
    bool retryable = (*st)->Refused();
    (*st)->Close();
    if (Error ce = ctx.Err()) return attemptResult{ce, false};
    return attemptResult{head.error(), retryable};
  }
  Response resp = H2ResponseOf(std::move(*head));
  // The body keeps its connection while it is read.
  resp.body = NewBody2(std::move(*st), ctx, [c = shared_from_this()] {});
  return attemptResult{std::move(resp), false};
}

}  // namespace zantor::platform::http::internal
