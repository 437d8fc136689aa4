/*
 * Carries proxied streams over CONNECT requests and spreads them over a pool of clients. A pool
 * picks the client with the fewest open tunnels, or adds one; the client counts a new tunnel and
 * starts it on its own task, which opens the stream through the lane and records the outcome. Two
 * one-shot signals order this: the first lets writes through once the stream exists, the second
 * lets reads through once the outcome is known. Blocking stream calls run outside the tunnel's
 * mutex, so a close can interrupt them. A client also re-arms one health timer after each 200 and
 * each check.
 */
#include "transport/trusttunnel/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/httputils/httputils.h"
#include "platform/encoding/base64.h"
#include "runtime/errorf.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "transport/trusttunnel/lane.h"
#include "transport/trusttunnel/udp.h"

namespace zantor::transport::trusttunnel {

namespace net = platform::net;
using internal::connectRequest;
using internal::exchange;

// With the engine name the tests expect, this yields "darwin zantor/1.10.0". The extern
// declaration in the header gives this const external linkage.
const std::string kUserAgent = fmt::format("darwin {}/1.10.0", constant::EngineName);

// One CONNECT tunnel. The outcome of the CONNECT (the 200 and its body, or
// an error) is recorded once; reads wait for it. Writes wait only until the
// request stream exists, so bytes written before the answer go out at once.
class tunnel final : public net::Conn, public net::HalfCloser, public net::NativeReadDeadlines,
                     public std::enable_shared_from_this<tunnel> {
 public:
  // The tunnel shares ownership of its client, so the client and its lane outlive every tunnel
  // made from them.
  explicit tunnel(ClientPtr client) : client_(std::move(client)) {}
  ~tunnel() override {
    // A tunnel dropped without Close still gives its slot back.
    if (!closed_) closeFn();
  }

  // Runs the CONNECT on its own task.
  void Start(const Context& parent, connectRequest req) {
    // The parent is the client's context, so the tunnel can be cancelled alone or together with
    // its client.
    auto [ctx, cancel] = runtime::WithCancel(parent);
    cancelFn_ = cancel;
    // The task owns a reference until run returns. The tunnel must therefore already be held by a
    // shared_ptr when Start is called.
    auto self = shared_from_this();
    Error e = runtime::Go([self, ctx = ctx, req = std::move(req)] { self->run(ctx, req); });
    // If no task could be started, nobody else would fire the signals, and readers and writers
    // would wait forever.
    if (e) setup(false, e);
  }

  net::IoResult Read(std::span<uint8_t> p) override {
    created_->Wait();
    net::ConnPtr body;
    {
      std::lock_guard lk(mu_);
      if (!haveBody_) return {0, createErr_};
      // The body is taken under the lock but read outside it; otherwise a blocked Read would keep
      // Close from getting the mutex.
      body = ex_->Body();
    }
    auto r = body->Read(p);
    if (r.err) {
      std::lock_guard lk(mu_);
      // A read broken off by a close reports why the tunnel closed, for example a passed deadline,
      // rather than the stream's own reset error.
      if (closed_) return {0, closeErr_};
    }
    return r;
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    opened_->Wait();
    net::ConnPtr body;
    {
      std::lock_guard lk(mu_);
      // Past these two checks ex_ is set: opened_ fires without a stream only after a failure was
      // recorded or the tunnel was closed.
      if (recorded_ && createErr_) return {0, createErr_};
      if (closed_) return {0, closeErr_};
      body = ex_->Body();
    }
    auto r = body->Write(p);
    if (r.err) {
      std::lock_guard lk(mu_);
      if (recorded_ && createErr_) return {r.n, createErr_};
      if (closed_) return {r.n, closeErr_};
    }
    return r;
  }

  Error Close() override {
    closeWith(runtime::ErrClosed);
    return {};
  }

  // There is no separate shutdown of the read side; this ends writes as well.
  Error CloseRead() override { return Close(); }
  Error CloseWrite() override {
    opened_->Wait();
    net::ConnPtr body;
    {
      std::lock_guard lk(mu_);
      // No stream means the tunnel failed or was closed before Open delivered one, so one of the
      // two errors explains it.
      if (!ex_) return createErr_ ? createErr_ : closeErr_;
      body = ex_->Body();
    }
    if (auto* hc = dynamic_cast<net::HalfCloser*>(body.get())) return hc->CloseWrite();
    return Error::New("trusttunnel: the stream cannot half-close");
  }

  // Those of the connection that carries the CONNECT, once the lane has
  // reported it; empty until then.
  net::Addr LocalAddr() const override { return addr_->LocalAddr().value_or(net::Addr{}); }
  net::Addr RemoteAddr() const override { return addr_->RemoteAddr().value_or(net::Addr{}); }

  // One deadline for both directions: when it passes the whole tunnel
  // closes, and calls blocked at that moment fail with the timeout. Callers
  // that move the deadline on before every read only move a time: the timer
  // is re-armed when it fires early or the deadline comes closer.
  Error SetDeadline(runtime::TimePoint t) override {
    // A unique_lock, because the branch for a past deadline must release the mutex before
    // closeWith takes it again.
    std::unique_lock lk(mu_);
    if (closed_) return {};
    if (t == runtime::kNoDeadline) {
      if (deadline_) deadline_->Stop();
      // A callback already on its way finds no timer here and returns without closing the tunnel.
      deadline_.reset();
      deadlineAt_ = runtime::kNoDeadline;
      return {};
    }
    auto now = runtime::Now();
    if (t <= now) {
      lk.unlock();
      closeWith(runtime::ErrDeadlineExceeded);
      return {};
    }
    // Say the timer is armed for second 10. Moving the deadline to 20 changes just deadlineAt_,
    // and the callback at 10 re-arms for the remaining 10; moving it to 5 resets the timer now,
    // since it would fire too late.
    bool sooner = t < deadlineAt_;
    deadlineAt_ = t;
    if (!deadline_) {
      // A strong reference would form a cycle through the timer's callback and keep a dropped
      // tunnel, with its slot, alive until the timer fired.
      std::weak_ptr<tunnel> w = weak_from_this();
      deadline_ = runtime::AfterFunc(t - now, [w] {
        if (auto self = w.lock()) self->deadlineFired();
      });
    } else if (sooner) {
      deadline_->Reset(t - now);
    }
    return {};
  }
  Error SetReadDeadline(runtime::TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return SetDeadline(t); }
  net::ConnPtr ReadDeadlinesFrom() const override { return nullptr; }

 private:
  void run(const Context& ctx, const connectRequest& req) {
    // The timer bounds the wait for the response head only.
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    // The callback holds its own copies of the flag and the cancel function, so it doesn't depend
    // on run's stack frame.
    auto timer = runtime::AfterFunc(kHeadTimeout, [timedOut, cancel = cancelFn_] {
      *timedOut = true;
      cancel();
    });
    // A timeout reaches Open or ReadStatus as a plain cancellation; the flag turns that back into
    // a deadline error the caller can recognise.
    auto failure = [&](Error e) {
      if (*timedOut)
        e = Error::Wrap(runtime::ErrContextDeadlineExceeded, "trusttunnel: no answer to CONNECT within 5s");
      return e;
    };
    auto ex = client_->roundTripper_->Open(common::httputils::NewAddrContext(addr_, ctx), req);
    if (!ex) {
      timer->Stop();
      setup(false, failure(ex.error()));
      return;
    }
    {
      std::unique_lock lk(mu_);
      // A close during Open found no stream to abort, so it is aborted here. Checking closed_ and
      // setting ex_ under one lock means either this code or closeWith ends the stream.
      if (closed_) {
        lk.unlock();
        timer->Stop();
        (*ex)->Abort(closeErr_);
        return;
      }
      ex_ = *ex;
    }
    // Fired before the status is read, which is what lets early writes go out while the answer is
    // pending.
    opened_->Fire();
    auto status = ex_->ReadStatus();
    timer->Stop();
    if (!status) {
      setup(false, failure(status.error()));
    } else if (*status != 200) {
      setup(false, runtime::Errorf("unexpected status code: {}", *status));
    } else {
      // A 200 proves the server is alive, so the next health check moves a full interval away.
      client_->resetHealthCheckTimer();
      setup(true, {});
    }
  }

  // Records the CONNECT's outcome once. A failure ends the stream; a late
  // answer to a tunnel already closed is dropped.
  void setup(bool body, Error err) {
    std::shared_ptr<exchange> abort;
    {
      std::lock_guard lk(mu_);
      // The first outcome stands. If a close got here first, its reason stays in createErr_ and a
      // later failure changes nothing.
      if (!recorded_) {
        recorded_ = true;
        haveBody_ = body;
        createErr_ = err;
        if (err) abort = ex_;
      } else if (createErr_ && body) {
        abort = ex_;
      }
    }
    opened_->Fire();
    created_->Fire();
    // Aborting happens after the lock is released and the waiters are woken. For a late 200, err
    // is empty, so the recorded reason is used.
    if (abort) abort->Abort(err ? err : createErr_);
  }

  void deadlineFired() {
    std::unique_lock lk(mu_);
    if (closed_ || !deadline_ || deadlineAt_ == runtime::kNoDeadline) return;
    auto now = runtime::Now();
    // The deadline was moved on since the timer was armed; sleep for the rest.
    if (now < deadlineAt_) {
      deadline_->Reset(deadlineAt_ - now);
      return;
    }
    lk.unlock();
    closeWith(runtime::ErrDeadlineExceeded);
  }

  void closeWith(const Error& why) {
    std::shared_ptr<exchange> ex;
    runtime::TimerPtr deadline;
    {
      std::lock_guard lk(mu_);
      // Later calls return here, so the first reason is the one that callers see.
      if (closed_) return;
      closed_ = true;
      closeErr_ = why;
      // Closing before the answer makes the reason the CONNECT's outcome too, so a Read still
      // waiting for it returns that reason.
      if (!recorded_) {
        recorded_ = true;
        createErr_ = why;
      }
      ex = ex_;
      deadline = std::move(deadline_);
    }
    if (deadline) deadline->Stop();
    opened_->Fire();
    created_->Fire();
    if (ex) ex->Abort(why);
    // Ends an Open or a status read still running on the tunnel's task.
    if (cancelFn_) cancelFn_();
    closeFn();
  }

  void closeFn() {
    // Close and the destructor may both come here; exchange returns the old value, so the count
    // drops once per tunnel.
    if (!decremented_.exchange(true)) client_->count_--;
  }

  ClientPtr client_;
  // Guards the stream, the outcome flags, both errors and the deadline fields.
  mutable std::mutex mu_;
  runtime::SignalPtr opened_ = runtime::NewSignal();   // the stream exists, or the tunnel failed
  runtime::SignalPtr created_ = runtime::NewSignal();  // the outcome is recorded
  std::shared_ptr<exchange> ex_;
  bool recorded_ = false, haveBody_ = false, closed_ = false;
  Error createErr_, closeErr_;
  const std::shared_ptr<common::httputils::NetAddr> addr_ = std::make_shared<common::httputils::NetAddr>();
  runtime::TimerPtr deadline_;
  runtime::TimePoint deadlineAt_ = runtime::kNoDeadline;
  runtime::CancelFunc cancelFn_;
  std::atomic<bool> decremented_{false};
};

// ---------------------------------------------------------------- Client

Result<ClientPtr> Client::New(const Context& ctx, ClientOptions o) {
  // The constructor is private, which rules out make_shared.
  ClientPtr c(new Client());
  c->ctx_ = ctx;
  c->server_ = o.Server;
  // The colon is encoded even when both parts are empty, so the header is always sent: ":" becomes
  // "Og==".
  c->auth_ = "Basic " + platform::encoding::StdBase64.Encode(o.Username + ":" + o.Password);
  // A reference into the options, so the default filled in below reaches the lane built from them.
  auto& alpn = o.TLSConfig.NextProtos;
  const std::string want = o.QUIC ? "h3" : "h2";
  if (alpn.empty()) {
    alpn = {want};
  } else if (std::find(alpn.begin(), alpn.end(), want) == alpn.end()) {
    return Error::New("require alpn " + want);
  }
  auto lane = o.QUIC ? internal::NewH3Lane(o) : internal::NewH2Lane(o);
  if (!lane) return lane.error();
  c->roundTripper_ = *lane;
  c->healthCheck_ = o.HealthCheck;
  return c;
}

Client::~Client() {
  common::httputils::CloseTransport(roundTripper_.get());
}

Result<std::shared_ptr<tunnel>> Client::roundTrip(const std::string& host, const std::string& userAgent) {
  start();
  auto t = std::make_shared<tunnel>(shared_from_this());
  // Counted before the CONNECT runs, so the pool's choice includes tunnels still waiting for an
  // answer.
  count_++;
  connectRequest req{host, {{"user-agent", userAgent}, {"proxy-authorization", auth_}}, true};
  // The caller's Dial context is not used: the tunnel lives as long as the client's context
  // allows, not as long as the dial.
  t->Start(ctx_, std::move(req));
  return t;
}

Result<net::ConnPtr> Client::Dial(const Context&, const std::string& address) {
  auto t = roundTrip(address, kUserAgent);
  if (!t) return t.error();
  return net::ConnPtr(*t);
}

Result<net::PacketConnPtr> Client::ListenPacket(const Context&) {
  auto t = roundTrip("_udp2", "darwin _udp2");
  if (!t) return t.error();
  return NewClientPacketConn(*t);
}

// The timer is first armed by the first tunnel, so an unused client sends no timed checks.
void Client::start() {
  if (!healthCheck_) return;
  std::call_once(startOnce_, [this] {
    std::weak_ptr<Client> w = weak_from_this();
    std::lock_guard lk(healthMu_);
    if (closed_) return;
    healthCheckTimer_ = runtime::AfterFunc(kHealthInterval, [w] {
      if (auto self = w.lock()) self->healthFired();
    });
  });
}

void Client::healthFired() {
  // Returning without re-arming stops the cycle once the client's context has ended.
  if (ctx_.Err()) return;
  {
    std::lock_guard lk(healthMu_);
    if (closed_) return;
  }
  auto self = shared_from_this();
  // The check blocks: it runs on a task of its own, not the timer thread.
  Error e = runtime::Go([self] {
    auto [ctx, cancel] = runtime::WithTimeout(self->ctx_, kHealthInterval);
    self->HealthCheck(ctx);
    cancel();
  });
  // HealthCheck normally re-arms the timer; if its task never started, that has to happen here.
  if (e) resetHealthCheckTimer();
}

void Client::resetHealthCheckTimer() {
  std::lock_guard lk(healthMu_);
  // There is no timer when health checks are off or no tunnel was opened yet. After Close the
  // timer must stay stopped.
  if (healthCheckTimer_ && !closed_) healthCheckTimer_->Reset(kHealthInterval);
}

Error Client::HealthCheck(const Context& ctx) {
  // The final false means no request body: the lane ends the request side with the headers.
  connectRequest req{"_check", {{"user-agent", "darwin"}, {"proxy-authorization", auth_}}, false};
  Error err;
  auto ex = roundTripper_->Open(ctx, req);
  if (!ex) {
    err = ex.error();
  } else {
    auto st = (*ex)->ReadStatus();
    if (!st) {
      err = st.error();
    } else if (*st != 200) {
      err = runtime::Errorf("unexpected status code: {}", *st);
    }
    (*ex)->Abort(runtime::ErrClosed);
  }
  resetHealthCheckTimer();
  return err;
}

Error Client::Close() {
  common::httputils::CloseTransport(roundTripper_.get());
  std::lock_guard lk(healthMu_);
  // Set under the same lock as the Stop below, so a concurrent reset cannot re-arm the timer
  // afterwards.
  closed_ = true;
  if (healthCheckTimer_) healthCheckTimer_->Stop();
  return {};
}

// ---------------------------------------------------------------- PoolClient

Result<std::shared_ptr<PoolClient>> PoolClient::New(const Context& ctx, ClientOptions options) {
  auto p = std::make_shared<PoolClient>();
  p->ctx_ = ctx;
  p->options_ = std::move(options);
  const auto& o = p->options_;
  // The defaults apply when none of the three is given. Setting one leaves the others at zero,
  // which getClient reads as no limit.
  if (o.MaxConnections == 0 && o.MinStreams == 0 && o.MaxStreams == 0) {
    p->maxConnections_ = 8;
    p->minStreams_ = 5;
  } else {
    p->maxConnections_ = o.MaxConnections;
    p->minStreams_ = o.MinStreams;
    p->maxStreams_ = o.MaxStreams;
  }
  std::lock_guard lk(p->mutex_);
  auto c = p->newTransportLocked();
  if (!c) return c.error();
  return p;
}

// The caller must hold mutex_, as the new client is appended to the shared list.
Result<ClientPtr> PoolClient::newTransportLocked() {
  auto c = Client::New(ctx_, options_);
  if (!c) return c.error();
  clients_.push_back(*c);
  return *c;
}

Result<ClientPtr> PoolClient::getClient() {
  std::lock_guard lk(mutex_);
  ClientPtr best;
  int64_t bestCount = 0;
  for (const auto& c : clients_) {
    int64_t n = c->Count();
    // A strict comparison, so a tie goes to the older client: counts {5, 5} pick the first.
    if (!best || n < bestCount) {
      best = c;
      bestCount = n;
    }
  }
  if (!best) return newTransportLocked();
  if (bestCount == 0) return best;
  if (maxConnections_ > 0) {
    // With the defaults, one client at 5 tunnels leads to a second. With eight clients at 5 each,
    // the 41st tunnel goes to the first and makes it 6.
    if (int(clients_.size()) < maxConnections_ && bestCount >= minStreams_) return newTransportLocked();
    return best;
  }
  // Without a connection limit minStreams_ plays no part. With maxStreams_ 2, a lowest count of 2
  // adds a client; with 0, any busy lowest count does.
  if (maxStreams_ <= 0 || bestCount >= maxStreams_) return newTransportLocked();
  return best;
}

Result<net::ConnPtr> PoolClient::Dial(const Context& ctx, const std::string& address) {
  auto c = getClient();
  if (!c) return c.error();
  return (*c)->Dial(ctx, address);
}

Result<net::PacketConnPtr> PoolClient::ListenPacket(const Context& ctx) {
  auto c = getClient();
  if (!c) return c.error();
  return (*c)->ListenPacket(ctx);
}

Error PoolClient::Close() {
  std::lock_guard lk(mutex_);
  std::vector<Error> errs;
  for (auto& c : clients_) {
    // One failing client doesn't keep the rest from being closed; the errors are joined.
    if (Error e = c->Close()) errs.push_back(e);
  }
  clients_.clear();
  return runtime::Join(errs);
}

std::vector<ClientPtr> PoolClient::Clients() {
  std::lock_guard lk(mutex_);
  return clients_;
}

}  // namespace zantor::transport::trusttunnel
