// Callback: an ordered list of functions that others register into and
// later leave with the closer they were given.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "runtime/error.h"

namespace zantor::common::utils {

template <class T>
class Callback;

// Removes its entry from the list the first time it is closed, provided the
// list still exists. Always returns no error.
template <class T>
class callbackCloser {
 public:
  runtime::Error Close() {
    if (once.exchange(true)) return {};
    if (auto list = callback.lock()) {
      std::unique_lock lk(list->mutex);
      list->list.erase(element);
    }
    return {};
  }

 private:
  friend class Callback<T>;
  callbackCloser(std::weak_ptr<typename Callback<T>::state> cb,
                 typename std::list<std::function<void(const T&)>>::iterator it)
      : element(it), callback(std::move(cb)) {}

  typename std::list<std::function<void(const T&)>>::iterator element;
  std::weak_ptr<typename Callback<T>::state> callback;
  std::atomic<bool> once{false};
};

template <class T>
class Callback {
 public:
  using Func = std::function<void(const T&)>;

  // Appends fn at the end of the list.
  std::shared_ptr<callbackCloser<T>> Register(Func fn) {
    std::unique_lock lk(s_->mutex);
    auto it = s_->list.insert(s_->list.end(), std::move(fn));
    return std::shared_ptr<callbackCloser<T>>(new callbackCloser<T>(s_, it));
  }

  // Calls every registered function in order. The list stays read-locked,
  // so a function must not register or close entries of this list.
  void Emit(const T& v) const {
    std::shared_lock lk(s_->mutex);
    for (const auto& fn : s_->list) fn(v);
  }

  size_t Len() const {
    std::shared_lock lk(s_->mutex);
    return s_->list.size();
  }

 private:
  friend class callbackCloser<T>;
  struct state {
    std::list<Func> list;
    mutable std::shared_mutex mutex;
  };
  // Shared with the closers, which may outlive the list's owner.
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace zantor::common::utils
