/*
 * Keeps a count of pending dials, the time of the last dial activity and a disable time that is
 * set once, all under one mutex. IncPending and DecPending bracket a dial; once the disable time
 * passes, IncPending refuses and Idle starts to matter.
 */
#include "protocol/mieru/protocol/scheduler.h"

#include "protocol/mieru/protocol/values.h"

namespace zantor::protocol::mieru::protocol {

namespace {
constexpr runtime::TimePoint kUnset{};
bool elapsed(runtime::TimePoint t, runtime::TimePoint now) {
  return now - t > runtime::Duration::zero();
}
}  // namespace

bool ScheduleController::IncPending() {
  std::lock_guard lk(mu_);
  const auto now = runtime::Now();
  // A refused dial leaves lastScheduleTime_ alone, so it cannot hold off Idle().
  if (disableTime_ != kUnset && elapsed(disableTime_, now)) return false;
  pending_++;
  lastScheduleTime_ = now;
  return true;
}

void ScheduleController::DecPending() {
  std::lock_guard lk(mu_);
  pending_--;
  lastScheduleTime_ = runtime::Now();
}

runtime::TimePoint ScheduleController::DisableTime() {
  std::lock_guard lk(mu_);
  return disableTime_;
}

bool ScheduleController::IsDisabled() {
  std::lock_guard lk(mu_);
  return disableTime_ != kUnset && elapsed(disableTime_, runtime::Now());
}

bool ScheduleController::Idle() {
  std::lock_guard lk(mu_);
  if (disableTime_ == kUnset) return false;
  const auto now = runtime::Now();
  const auto idle = idleUnderlayTimeout();
  if (lastScheduleTime_ != kUnset && now - lastScheduleTime_ <= idle) return false;
  // Both the last dial activity and the disable time must be more than one idle period old.
  return now - disableTime_ > idle;
}

bool ScheduleController::TryDisableIdle() {
  std::lock_guard lk(mu_);
  // A pending dial blocks disabling however long ago it began.
  if (disableTime_ != kUnset || pending_ > 0) return false;
  const auto now = runtime::Now();
  if (lastScheduleTime_ != kUnset && now - lastScheduleTime_ < idleUnderlayTimeout()) return false;
  disableTime_ = now;
  return true;
}

void ScheduleController::SetRemainingTime(runtime::Duration d) {
  std::lock_guard lk(mu_);
  if (d < runtime::Duration::zero() || disableTime_ != kUnset) return;
  disableTime_ = runtime::Now() + d;
}

int ScheduleController::Pending() {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace zantor::protocol::mieru::protocol
