// Code that runs when a scope ends, whichever way it is left (return, a
// fault unwinding through it):
//
//   auto closeConn = runtime::Defer([&] { conn->Close(); });
//
// Dismiss() drops the action, for the path that hands the resource on.
#pragma once

#include <type_traits>
#include <utility>

namespace zantor::runtime {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  ScopeGuard(ScopeGuard&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(o.fn_)), armed_(std::exchange(o.armed_, false)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;

  // A destructor must not throw: an action that faults ends here.
  ~ScopeGuard() {
    if (!armed_) return;
    try {
      fn_();
    } catch (...) {
    }
  }

  void Dismiss() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
[[nodiscard]] ScopeGuard<std::decay_t<F>> Defer(F&& fn) {
  return ScopeGuard<std::decay_t<F>>(std::forward<F>(fn));
}

}  // namespace zantor::runtime
