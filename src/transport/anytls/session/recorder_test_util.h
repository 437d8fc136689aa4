// Test helpers of the AnyTLS session tests: a connection that records
// what a session writes, write by write, and a frame parser.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bufio/forward.h"
#include "platform/net/nettest/wait.h"
#include "transport/anytls/session/session.h"

namespace zantor::transport::anytls::session {

using Bytes = std::vector<uint8_t>;

// The client's end: writes are recorded one by one (and go nowhere), reads
// come from what the test sends into the other end of a pipe.
class sessionRecorder final : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    if (closed) return {0, runtime::ErrClosed};
    writes.emplace_back(p.begin(), p.end());
    cv.notify_all();
    return {p.size(), {}};
  }
  Error Close() override {
    {
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
    }
    return inner_->Close();
  }
  // Waits (real time, with a wide margin) until pred holds over the writes.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return pred(writes); });
  }
  std::vector<Bytes> Writes() {
    std::lock_guard lk(mu);
    return writes;
  }
  bool Closed() {
    std::lock_guard lk(mu);
    return closed;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> writes;
  bool closed = false;
};

struct sessionFrame {
  uint8_t cmd;
  uint32_t sid;
  Bytes payload;
};

inline std::vector<sessionFrame> parseFrames(const Bytes& b) {
  std::vector<sessionFrame> out;
  size_t i = 0;
  while (i + kHeaderSize <= b.size()) {
    size_t len = size_t(b[i + 5]) << 8 | b[i + 6];
    uint32_t sid = uint32_t(b[i + 1]) << 24 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 8 | b[i + 4];
    if (i + kHeaderSize + len > b.size()) break;
    out.push_back({b[i], sid, Bytes(b.begin() + i + kHeaderSize, b.begin() + i + kHeaderSize + len)});
    i += kHeaderSize + len;
  }
  EXPECT_EQ(i, b.size()) << "frames do not end at the write's end";
  return out;
}

inline Bytes concat(const std::vector<Bytes>& ws) {
  Bytes out;
  for (const auto& w : ws) out.insert(out.end(), w.begin(), w.end());
  return out;
}

// Does any write hold the frame?
inline bool hasFrame(const std::vector<Bytes>& ws, uint8_t cmd, uint32_t sid) {
  for (const auto& f : parseFrames(concat(ws))) {
    if (f.cmd == cmd && f.sid == sid) return true;
  }
  return false;
}

// Waits until p is the last owner: the session's receive task has ended
// and dropped its share, so no task outlives the test (and the process's
// static errors it may still return). An owner that never lets go (a
// session kept after it closed) fails the test.
template <class P>
void WaitSoleOwner(const std::shared_ptr<P>& p) {
  EXPECT_TRUE(platform::net::nettest::Eventually([&] { return p.use_count() == 1; }, "the other owners to let go"))
      << p.use_count() << " owners";
}

}  // namespace zantor::transport::anytls::session
