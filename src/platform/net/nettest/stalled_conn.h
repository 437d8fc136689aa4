// A connection whose peer never answers and never reads: a read or a write
// waits until its deadline passes (ErrDeadlineExceeded) or the connection
// is closed (ErrClosed). It counts the writes that waited, so a test sees
// whether a layer above tried to send anything on its way out.
//
// Deadlines follow the runtime's clock, a ManualClock included.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/net/conn.h"

namespace zantor::platform::net::nettest {

class StalledConn final : public Conn {
 public:
  IoResult Read(std::span<uint8_t>) override { return {0, wait(readDeadline_)}; }
  IoResult Write(std::span<const uint8_t>) override {
    ++writes;
    return {0, wait(writeDeadline_)};
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint t) override { return set(readDeadline_, t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return set(writeDeadline_, t); }

  std::atomic<int> writes{0};

 private:
  Error set(runtime::TimePoint& d, runtime::TimePoint t) {
    std::lock_guard lk(mu_);
    d = t;
    cv_.notify_all();
    return {};
  }
  Error wait(const runtime::TimePoint& d) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return runtime::ErrClosed;
      if (runtime::Now() >= d) return runtime::ErrDeadlineExceeded;
      // A manual clock moves without a notice: look again each millisecond.
      cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline, writeDeadline_ = runtime::kNoDeadline;
};

}  // namespace zantor::platform::net::nettest
