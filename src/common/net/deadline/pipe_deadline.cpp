#include "common/net/deadline/pipe_deadline.h"

namespace zantor::common::net::deadline {

PipeDeadline::PipeDeadline() : cancel_(runtime::NewSignal()) {}

void PipeDeadline::Set(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  if (timer_ && !timer_->Stop()) {
    // The timer has fired or is firing: let its action finish, so it cannot
    // set the fresh signal made below.
    cancel_->Wait();
  }
  timer_.reset();

  bool closed = cancel_->Fired();
  if (IsNoDeadline(t)) {
    if (closed) cancel_ = runtime::NewSignal();
    return;
  }
  runtime::TimePoint now = runtime::Now();
  if (t > now) {
    if (closed) cancel_ = runtime::NewSignal();
    // The action sets the signal that is current now; Set replaces a signal
    // only after stopping this timer or waiting for its action, so that is
    // the signal current when the timer fires.
    timer_ = runtime::AtFunc(t, [sig = cancel_] { sig->Fire(); });
    return;
  }
  if (!closed) cancel_->Fire();
}

runtime::SignalPtr PipeDeadline::Wait() const {
  std::lock_guard lk(mu_);
  return cancel_;
}

}  // namespace zantor::common::net::deadline
