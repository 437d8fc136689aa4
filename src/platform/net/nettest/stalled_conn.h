// A connection whose peer never answers and never reads: a read or a write
// waits until its deadline passes (ErrDeadlineExceeded) or the connection
// is closed (ErrClosed). It counts the writes that waited, so a test sees
// whether a layer above tried to send anything on its way out.
//
// Deadlines follow the runtime's clock, a ManualClock included.
//
// WriteStalledConn is half of that: reads come from the connection it wraps
// (a scripted peer's), and writes pass through until Stall(), after which
// each waits like StalledConn's, as against a peer that stopped reading,
// until Resume() lets the waiting writes and those after them through.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/net/conn.h"
#include "runtime/signal.h"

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

class WriteStalledConn final : public Conn {
 public:
  explicit WriteStalledConn(ConnPtr in) : in_(std::move(in)) {}

  // Writes from now on wait for their deadline, Close or Resume.
  void Stall() { stalled_ = true; }
  void Resume() {
    std::lock_guard lk(mu_);
    stalled_ = false;
    cv_.notify_all();
  }
  // Fires when a write has begun to wait.
  const runtime::SignalPtr& Stuck() const { return stuck_; }

  IoResult Read(std::span<uint8_t> p) override { return in_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override {
    if (stalled_) {
      std::unique_lock lk(mu_);
      stuck_->Fire();
      for (;;) {
        if (closed_) return {0, runtime::ErrClosed};
        if (!stalled_) break;
        if (runtime::Now() >= writeDeadline_) return {0, runtime::ErrDeadlineExceeded};
        cv_.wait_for(lk, std::chrono::milliseconds(1));
      }
    }
    return in_->Write(p);
  }
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return in_->Close();
  }
  Addr LocalAddr() const override { return in_->LocalAddr(); }
  Addr RemoteAddr() const override { return in_->RemoteAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return in_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override {
    {
      std::lock_guard lk(mu_);
      writeDeadline_ = t;
      cv_.notify_all();
    }
    return in_->SetWriteDeadline(t);
  }

 private:
  ConnPtr in_;
  std::atomic<bool> stalled_{false};
  runtime::SignalPtr stuck_ = runtime::NewSignal();
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  runtime::TimePoint writeDeadline_ = runtime::kNoDeadline;
};

}  // namespace zantor::platform::net::nettest
