#include "transport/anytls/session/client.h"

#include "log/log.h"
#include "runtime/task.h"

namespace zantor::transport::anytls::session {

namespace {

runtime::Duration atLeastSixSeconds(runtime::Duration d) {
  return d <= std::chrono::seconds(5) ? runtime::Duration(std::chrono::seconds(30)) : d;
}

}  // namespace

std::shared_ptr<Client> Client::New(const runtime::Context& ctx, DialOutFunc dialOut, PaddingCellPtr padding,
                                    runtime::Duration checkInterval, runtime::Duration idleTimeout, int minIdle) {
  std::shared_ptr<Client> c(new Client(ctx, std::move(dialOut), std::move(padding), idleTimeout, minIdle));
  std::weak_ptr<Client> weak = c;
  if (Error e = StartRoutine(c->die_, atLeastSixSeconds(checkInterval), [weak] {
        if (auto self = weak.lock()) self->idleCleanup();
      })) {
    // Without its task the cleanup runs whenever a stream is asked for:
    // idle sessions still expire, only later.
    log::Warnln("[anytls] no cleanup task: {}", e.Text());
    c->cleanupOnCreate_ = true;
  }
  return c;
}

Client::Client(const runtime::Context& ctx, DialOutFunc dialOut, PaddingCellPtr padding, runtime::Duration timeout,
               int minIdle)
    : dialOut_(std::move(dialOut)),
      padding_(std::move(padding)),
      idleSessionTimeout_(atLeastSixSeconds(timeout)),
      minIdleSession_(minIdle) {
  std::tie(die_, dieCancel_) = runtime::WithCancel(ctx);
}

Result<StreamPtr> Client::CreateStream(const runtime::Context& ctx) {
  if (die_.Err()) return common::net::deadline::ErrClosedPipe;
  if (cleanupOnCreate_) idleCleanup();
  SessionPtr sess = getIdleSession();
  if (!sess) {
    auto s = createSession(ctx);
    if (!s) return Error::Wrap(s.error(), "failed to create session");
    sess = *s;
  }
  auto stream = sess->OpenStream();
  if (!stream) {
    sess->Close();
    return Error::Wrap(stream.error(), "failed to create stream");
  }
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Session> weakSess = sess;
  (*stream)->SetDieHook([weak, weakSess] {
    auto self = weak.lock();
    auto s = weakSess.lock();
    if (!self || !s || s->IsClosed()) return;
    if (self->die_.Err()) {
      if (runtime::Go([s] { s->Close(); })) s->Close();
      return;
    }
    std::lock_guard lk(self->idleSessionLock_);
    // Looked at again under the lock the session's own die hook takes to
    // remove it: a session that died since the look above is not put back,
    // where it would hold its connection and be handed to the next caller.
    if (s->IsClosed()) return;
    s->idleSince = runtime::Now();
    self->idleSession_.Insert(~s->seq, s);
  });
  return stream;
}

SessionPtr Client::getIdleSession() {
  std::lock_guard lk(idleSessionLock_);
  if (idleSession_.IsEmpty()) return nullptr;
  auto it = idleSession_.Iterate();
  SessionPtr s = it.Value();
  idleSession_.Remove(it.Key());
  return s;
}

Result<SessionPtr> Client::createSession(const runtime::Context& ctx) {
  auto conn = dialOut_(ctx);
  if (!conn) return conn.error();
  auto sess = std::make_shared<Session>(*conn, padding_);
  sess->seq = ++sessionCounter_;
  std::weak_ptr<Client> weak = weak_from_this();
  uint64_t seq = sess->seq;
  sess->SetDieHook([weak, seq] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->idleSessionLock_);
      self->idleSession_.Remove(~seq);
    }
    std::lock_guard lk(self->sessionsLock_);
    self->sessions_.erase(seq);
  });
  {
    // Close ends the context before it takes the map: a session dialled
    // meanwhile is either taken and closed there or refused here, never
    // left open behind a closed pool.
    std::lock_guard lk(sessionsLock_);
    if (!die_.Err()) sessions_[seq] = sess;
  }
  if (die_.Err()) {
    sess->Close();
    return common::net::deadline::ErrClosedPipe;
  }
  sess->Run();
  return sess;
}

void Client::idleCleanup() {
  idleCleanupExpTime(runtime::Now() - idleSessionTimeout_);
}

void Client::idleCleanupExpTime(runtime::TimePoint expTime) {
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lk(idleSessionLock_);
    int kept = 0;
    std::vector<uint64_t> remove;
    for (auto it = idleSession_.Iterate(); it.IsNotEnd(); it.MoveToNext()) {
      SessionPtr& s = it.Value();
      if (s->idleSince >= expTime) {
        kept++;
      } else if (kept < minIdleSession_) {
        s->idleSince = runtime::Now();
        kept++;
      } else {
        remove.push_back(it.Key());
        expired.push_back(s);
      }
    }
    for (uint64_t k : remove) idleSession_.Remove(k);
  }
  for (auto& s : expired) s->Close();
}

Error Client::Close() {
  dieCancel_();
  std::map<uint64_t, SessionPtr> sessions;
  {
    std::lock_guard lk(sessionsLock_);
    sessions.swap(sessions_);
  }
  for (auto& [seq, s] : sessions) s->Close();
  return {};
}

size_t Client::IdleCount() {
  std::lock_guard lk(idleSessionLock_);
  return idleSession_.Len();
}

size_t Client::SessionCount() {
  std::lock_guard lk(sessionsLock_);
  return sessions_.size();
}

}  // namespace zantor::transport::anytls::session
