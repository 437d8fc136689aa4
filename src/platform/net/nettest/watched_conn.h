// A connection that tells whether some task is still inside its Read, for
// tests of owners that must wait for their background readers before they
// let go. A read that fails lingers a while before it returns, as a reader
// slow on its way out would, so an owner that does not wait is caught
// returning while the read is still under way.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net/conn.h"

namespace zantor::platform::net::nettest {

class WatchedConn final : public Conn {
 public:
  explicit WatchedConn(ConnPtr in, std::chrono::milliseconds linger = std::chrono::milliseconds(200))
      : in_(std::move(in)), linger_(linger) {}

  // Reads under way.
  int InRead() const { return inRead_.load(); }

  IoResult Read(std::span<uint8_t> p) override {
    ++inRead_;
    auto r = in_->Read(p);
    if (r.err) std::this_thread::sleep_for(linger_);
    --inRead_;
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override { return in_->Write(p); }
  Error Close() override { return in_->Close(); }
  Addr LocalAddr() const override { return in_->LocalAddr(); }
  Addr RemoteAddr() const override { return in_->RemoteAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return in_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return in_->SetWriteDeadline(t); }

 private:
  ConnPtr in_;
  std::chrono::milliseconds linger_;
  std::atomic<int> inRead_{0};
};

}  // namespace zantor::platform::net::nettest
