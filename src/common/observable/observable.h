// Observable: fans the items of one source channel out to any number of
// subscribers. One background task reads the source and hands each item to
// every subscriber in turn while it holds the listener lock, so a subscriber
// that stops reading stalls the source (and whoever feeds it); subscribers
// get a generous buffer for that reason.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/error.h"
#include "runtime/result.h"
#include "runtime/signal.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::common::observable {

// Room in a subscriber's channel before the serving task waits for it.
inline constexpr size_t kSubscriberBuffer = 1024;

// What a subscriber reads from; also the handle that unsubscribes it.
template <class T>
using Subscription = std::shared_ptr<runtime::Chan<T>>;

template <class T>
class Subscriber {
 public:
  Subscriber() : buffer(std::make_shared<runtime::Chan<T>>(kSubscriberBuffer)) {}

  // Waits for room; an item for a closed subscriber is dropped.
  void Emit(const T& item) { buffer->Send(item); }
  const Subscription<T>& Out() const { return buffer; }
  // Closes the channel the first time only.
  void Close() {
    std::call_once(once, [this] { buffer->Close(); });
  }

 private:
  Subscription<T> buffer;
  std::once_flag once;
};

inline const runtime::Error& ErrObservableClosed() {
  static const runtime::Error err = runtime::Error::New("observable is closed");
  return err;
}

template <class T>
class Observable : public std::enable_shared_from_this<Observable<T>> {
 public:
  // Makes the observable and starts its serving task, which owns a share of
  // it until the source channel is closed.
  static std::shared_ptr<Observable> New(std::shared_ptr<runtime::Chan<T>> iterable) {
    std::shared_ptr<Observable> o(new Observable(std::move(iterable)));
    if (runtime::Go([o] { o->process(); })) {
      // Without its serving task the observable is closed from the start:
      // subscribing fails instead of waiting for events that never come.
      std::lock_guard lk(o->mux);
      o->done = true;
      o->stopCh->Fire();
    }
    return o;
  }

  runtime::Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(mux);
    if (done) return ErrObservableClosed();
    auto sub = std::make_shared<Subscriber<T>>();
    listener.emplace(sub->Out().get(), sub);
    return sub->Out();
  }

  void Unsubscribe(const Subscription<T>& sub) {
    std::lock_guard lk(mux);
    auto it = listener.find(sub.get());
    if (it == listener.end()) return;
    it->second->Close();
    listener.erase(it);
  }

  // Fires when the source has ended and every subscriber was closed.
  const runtime::SignalPtr& Stopped() const { return stopCh; }

 private:
  explicit Observable(std::shared_ptr<runtime::Chan<T>> src)
      : iterable(std::move(src)), stopCh(runtime::NewSignal()) {}

  void process() {
    T item;
    while (iterable->Recv(item) == runtime::ChanStatus::Ok) {
      std::lock_guard lk(mux);
      for (auto& [key, sub] : listener) sub->Emit(item);
    }
    std::lock_guard lk(mux);
    done = true;
    for (auto& [key, sub] : listener) sub->Close();
    listener.clear();
    stopCh->Fire();
  }

  std::shared_ptr<runtime::Chan<T>> iterable;
  std::map<const runtime::Chan<T>*, std::shared_ptr<Subscriber<T>>> listener;
  std::mutex mux;
  bool done = false;
  runtime::SignalPtr stopCh;
};

}  // namespace zantor::common::observable
