// Connections prepared ahead of need, so that a tunnel's opening request
// and its first pull and upload find a finished TCP (and TLS) connection.
#include "platform/tls/tls.h"
#include "runtime/task.h"
#include "transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace zantor::transport::sudoku::obfs::httpmask {

namespace net = platform::net;
namespace tls = platform::tls;

// Starts count dials in the background. The call itself does not wait for them; done runs once,
// either here when there is nothing to start or after the last dial has ended.
void preparedConnPool::prepare(const runtime::Context& ctx, int count, dialFunc dial, std::function<void()> done) {
  if (count <= 0 || !dial) {
    if (done) done();
    return;
  }
  std::unique_lock lk(mu_);
  if (closed_) {
    lk.unlock();
    if (done) done();
    return;
  }
  // Counted before a task exists, so that a take arriving right now waits for these dials instead
  // of finding nothing pending and giving up.
  pending_ += count;
  changed_.notify_all();
  lk.unlock();
  // The last task to end runs done.
  auto left = std::make_shared<std::atomic<int>>(count);
  auto finish = [left, done] {
    // fetch_sub returns the value before the subtraction: for three tasks that is 3, 2 and 1, and
    // the one that sees 1 runs done.
    if (left->fetch_sub(1) == 1 && done) done();
  };
  auto self = shared_from_this();
  for (int i = 0; i < count; i++) {
    auto one = [self, ctx, dial, finish] {
      // Dialing happens without the lock, so takes and other dials go on meanwhile.
      auto c = dial(ctx);
      std::unique_lock lk(self->mu_);
      self->pending_--;
      // Takers are woken after a failure too, since this may have been the last pending dial. A
      // connection that arrives after close() belongs to nobody and is closed here, outside the
      // lock.
      if (!c || self->closed_) {
        self->changed_.notify_all();
        lk.unlock();
        if (c && *c) (*c)->Close();
        finish();
        return;
      }
      prepared p{*c, runtime::Now() + kLifetime, nullptr};
      const net::Conn* which = c->get();
      std::weak_ptr<preparedConnPool> w = self;
      // The timer holds the pool weakly, so it does not keep it alive, and the raw pointer serves
      // only for comparison. The lock is still held, so even a timer that fires at once finds the
      // entry already queued.
      p.timer = runtime::AfterFunc(kLifetime, [w, which] {
        if (auto pool = w.lock()) pool->expire(which);
      });
      self->ready_.push_back(std::move(p));
      self->changed_.notify_all();
      lk.unlock();
      finish();
    };
    if (runtime::Go(one)) {
      std::lock_guard lk2(mu_);
      pending_--;
      changed_.notify_all();
      finish();
    }
  }
}

// Removes one connection whose time is up. When a take or close() got to it first, the search
// finds nothing and nothing is closed.
void preparedConnPool::expire(const net::Conn* which) {
  net::ConnPtr gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = ready_.begin(); it != ready_.end(); ++it) {
      if (it->conn.get() == which) {
        gone = std::move(it->conn);
        ready_.erase(it);
        changed_.notify_all();
        break;
      }
    }
  }
  // On the timer's thread: closing must not block it (a TLS close may
  // write), so the close runs as a task of its own.
  if (gone && runtime::Go([gone] { gone->Close(); })) gone->Close();
}

// Has three outcomes: a connection, a null pointer without an error when none is ready or on its
// way (the caller then dials itself), or the context's error.
Result<net::ConnPtr> preparedConnPool::take(const runtime::Context& ctx) {
  // The context's end wakes the wait below.
  auto stop = runtime::AfterFunc(ctx, [w = weak_from_this()] {
    if (auto p = w.lock()) {
      // Taking the lock before the notify keeps the wake-up from falling between a taker's check
      // of the context and its wait, where it would be lost.
      std::lock_guard lk(p->mu_);
      p->changed_.notify_all();
    }
  });
  std::unique_lock lk(mu_);
  for (;;) {
    while (!ready_.empty()) {
      prepared p = std::move(ready_.front());
      ready_.pop_front();
      changed_.notify_all();
      if (p.timer) p.timer->Stop();
      // The timer may be late or still waiting for the lock, so the age is checked again here. The
      // lock is given up while closing, and the loop then looks at the queue afresh.
      if (runtime::Now() >= p.expiresAt) {
        lk.unlock();
        p.conn->Close();
        lk.lock();
        continue;
      }
      lk.unlock();
      stop();
      return p.conn;
    }
    if (pending_ == 0 || closed_) {
      lk.unlock();
      stop();
      return net::ConnPtr();
    }
    // Checked after the queue, so a ready connection is handed out even when the context has just
    // ended.
    if (Error e = ctx.Err()) {
      lk.unlock();
      stop();
      return e;
    }
    ++takers_;
    changed_.wait(lk);
    --takers_;
  }
}

void preparedConnPool::close() {
  std::deque<prepared> all;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // The queue is emptied under the lock and closed outside it. Dials still running see closed_
    // and close their own connections.
    all.swap(ready_);
    changed_.notify_all();
  }
  for (auto& p : all) {
    if (p.timer) p.timer->Stop();
    p.conn->Close();
  }
}

size_t preparedConnPool::readyCount() const {
  std::lock_guard lk(mu_);
  return ready_.size();
}

int preparedConnPool::pendingCount() const {
  std::lock_guard lk(mu_);
  return pending_;
}

int preparedConnPool::waitingTakers() const {
  std::lock_guard lk(mu_);
  return takers_;
}

// ---- the dialer ----

Result<net::ConnPtr> preconnectDialer::dialFresh(const runtime::Context& ctx, const std::string& address) const {
  // dialAddr replaces the address just for the target host itself; other addresses are dialed as
  // given.
  const std::string& to = address == urlHost ? dialAddr : address;
  Result<net::ConnPtr> c = dial ? dial(ctx, "tcp", to) : systemDial(ctx, to);
  if (!c) return markDialError(c.error());
  return c;
}

Result<std::shared_ptr<tls::Conn>> preconnectDialer::dialTLSFresh(const runtime::Context& ctx,
                                                                  const std::string& address) const {
  // The ten seconds cover the TCP dial and the TLS handshake together, and a shorter limit in ctx
  // still holds.
  auto [hctx, cancel] = runtime::WithTimeout(ctx, std::chrono::seconds(10));
  tls::Config cfg;
  if (tlsConfig) {
    // Works on a copy, since the server name set below must not change the shared configuration.
    cfg = *tlsConfig;
  } else {
    cfg.minVersion = tls::VersionTLS12;
  }
  cfg.serverName = address == urlHost ? serverName : trimPortForHost(address);
  auto raw = dialFresh(hctx, address);
  if (!raw) {
    cancel();
    return raw.error();
  }
  auto tc = tls::Conn::Client(*raw, cfg);
  if (!tc) {
    cancel();
    (*raw)->Close();
    return tc.error();
  }
  Error e = (*tc)->Handshake(hctx);
  cancel();
  if (e) {
    (*raw)->Close();
    // When the caller's own context has ended, its error is reported rather than the handshake
    // failure it caused. If just the ten seconds ran out, ctx is still live and the handshake
    // error is returned.
    if (Error ce = ctx.Err()) return ce;
    return e;
  }
  return *tc;
}

Result<net::ConnPtr> preconnectDialer::dialContext(const runtime::Context& ctx, const std::string& address) const {
  if (address == urlHost) {
    auto c = pool->take(ctx);
    if (!c) return c.error();
    // A null connection is not a failure; it leads to the fresh dial below.
    if (*c) return c;
  }
  return dialFresh(ctx, address);
}

Result<std::shared_ptr<tls::Conn>> preconnectDialer::dialTLSContext(const runtime::Context& ctx,
                                                                    const std::string& address) const {
  if (address == urlHost) {
    auto c = pool->take(ctx);
    if (!c) return c.error();
    // The pool holds plain net::Conn pointers. One that is not a TLS connection cannot be used
    // here, so it is closed and a new one dialed.
    if (auto tc = std::dynamic_pointer_cast<tls::Conn>(*c)) return tc;
    if (*c) (*c)->Close();
  }
  return dialTLSFresh(ctx, address);
}

std::function<void()> preconnectDialer::preconnect(const runtime::Context& ctx, bool useTLS, int count) const {
  if (count <= 0) return [] {};
  runtime::TimePoint deadline = runtime::DeadlineAfter(preparedConnPool::kLifetime);
  deadline = std::min(deadline, ctx.Deadline());
  // Based on the background context, so cancelling ctx does not stop the dials; its deadline is
  // taken over, and the returned cancel ends them early.
  auto [pctx, cancel] = runtime::WithDeadline(runtime::Background(), deadline);
  // The dials may outlast the caller's use of the dialer, so the dial functions hold a reference
  // to it.
  auto self = shared_from_this();
  preparedConnPool::dialFunc d;
  if (useTLS) {
    d = [self](const runtime::Context& c) -> Result<net::ConnPtr> {
      auto tc = self->dialTLSFresh(c, self->urlHost);
      if (!tc) return tc.error();
      return net::ConnPtr(*tc);
    };
  } else {
    d = [self](const runtime::Context& c) { return self->dialFresh(c, self->urlHost); };
  }
  // cancel doubles as the done function, which frees the context once the last dial has ended,
  // even if the caller does not call it.
  pool->prepare(pctx, count, std::move(d), cancel);
  return cancel;
}

}  // namespace zantor::transport::sudoku::obfs::httpmask
