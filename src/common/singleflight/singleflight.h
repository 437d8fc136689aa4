// Single-flight group: concurrent requests for the same key share one
// execution of a function; every requester gets the result on a channel of
// its own.
//
// A function that throws does not take the process down: the fault is
// caught where the execution runs and delivered to every requester as an
// error (PanicError), so an asker always gets an answer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::common::singleflight {

using runtime::Error;

template <class T>
struct Result {
  T Val{};
  Error Err;
  bool Shared = false;  // more than one requester received this result
};

template <class T>
using ResultChan = std::shared_ptr<runtime::Chan<Result<T>>>;

// What a throwing function leaves behind: the thrown value's text and the
// stack of the task that caught it.
struct PanicError : runtime::ErrorDetail {
  std::string value;
  std::string stack;
};

// Builds the error for a fault caught in the current exception handler:
// its text is the value, a blank line and the stack trace. When the thrown
// value is itself an Error it stays reachable as the cause.
Error NewPanicError();

template <class T>
class Group {
 public:
  using Func = std::function<std::pair<T, Error>()>;

  // When on, a finished call stays in the map and later requesters for its
  // key get its result at once. Nothing in the engine turns it on.
  bool StoreResult = false;

  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  ResultChan<T> DoChan(const std::string& key, Func fn) {
    auto ch = std::make_shared<runtime::Chan<Result<T>>>(1);
    std::unique_lock lk(st_->mu);
    if (auto it = st_->m.find(key); it != st_->m.end()) {
      auto& c = it->second;
      if (c->done) {
        ch->TrySend(Result<T>{c->val, c->err, true});
        return ch;
      }
      ++c->dups;
      c->chans.push_back(ch);
      return ch;
    }
    auto c = std::make_shared<Call>();
    c->keep = StoreResult;
    c->chans.push_back(ch);
    st_->m.emplace(key, c);
    lk.unlock();
    // The task owns the group state it touches, so it may outlive the Group.
    if (Error err = runtime::Go([st = st_, c, key, fn = std::move(fn)] { doCall(st, c, key, fn); })) {
      // No task could be started (threads exhausted): the requesters get
      // that as their error instead of waiting forever.
      doCall(st_, c, key, [err]() -> std::pair<T, Error> { return {T{}, err}; });
    }
    return ch;
  }

  // The requesters sharing the running call for key (0 when none runs).
  // For tests that must know every asker has joined before the call ends.
  size_t Requesters(const std::string& key) const {
    std::lock_guard lk(st_->mu);
    auto it = st_->m.find(key);
    return it == st_->m.end() || it->second->done ? 0 : it->second->chans.size();
  }

  // Forgets every running call: later requesters start new executions, and
  // the running ones still deliver to their own channels.
  void Reset() {
    std::lock_guard lk(st_->mu);
    st_->m.clear();
  }

 private:
  struct Call {
    T val{};
    Error err;
    int dups = 0;
    bool done = false;
    bool keep = false;  // StoreResult when the call started
    std::vector<ResultChan<T>> chans;
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Call>> m;
  };

  static void doCall(const std::shared_ptr<State>& st, const std::shared_ptr<Call>& c, const std::string& key,
                     const Func& fn) {
    T val{};
    Error err;
    try {
      std::tie(val, err) = fn();
    } catch (...) {
      val = T{};
      err = NewPanicError();
    }
    std::lock_guard lk(st->mu);
    c->val = std::move(val);
    c->err = err;
    c->done = true;
    if (auto it = st->m.find(key); it != st->m.end() && it->second == c && !c->keep) st->m.erase(it);
    for (auto& ch : c->chans) ch->TrySend(Result<T>{c->val, c->err, c->dups > 0});
    c->chans.clear();
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace zantor::common::singleflight
