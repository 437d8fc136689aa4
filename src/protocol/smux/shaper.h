// The ordered backlog of frames waiting for the send task: a round-robin
// over stream ids (one frame per id per turn, ids served in the order they
// joined), and inside one id a min-heap that puts control frames (SYN, NOP,
// UPD) before data frames (PSH, FIN) and otherwise keeps request order in
// 32-bit wrap-around sequence order. Not locked: the session guards it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/buf/buf.h"
#include "runtime/error.h"

namespace zantor::protocol::smux {

enum WriteClass : uint8_t { classCTRL = 0, classDATA = 1 };

// The reply slot of one request, filled once by the send task (or by the
// session when it drops the request).
struct writeResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  size_t n = 0;
  runtime::Error err;
  std::atomic<bool> cancelled{false};  // the writer gave up: skip if not yet taken

  void Complete(size_t count, const runtime::Error& e) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    n = count;
    err = e;
    cv.notify_all();
  }
};

struct writeRequest {
  WriteClass cls = classDATA;
  uint32_t sid = 0;
  uint32_t seq = 0;
  // Header and payload in one pooled buffer of its own: a frame may still be
  // written after its writer gave up waiting, so it cannot point into the
  // writer's memory.
  platform::buf::Buffer frame;
  std::shared_ptr<writeResult> result;
};

// a before b: lower class first, then earlier sequence (wrap-around).
bool requestLess(const writeRequest& a, const writeRequest& b);

class shaperQueue {
 public:
  void Push(writeRequest req);
  // The next request in round-robin order; false when none waits.
  bool Pop(writeRequest& out);
  size_t Len() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }
  // Takes every queued request out (in no particular order).
  std::vector<writeRequest> Drain();

 private:
  struct entry {
    std::vector<writeRequest> heap;
    std::list<uint32_t>::iterator pos;
  };
  std::unordered_map<uint32_t, entry> streams_;
  std::list<uint32_t> rrList_;
  std::list<uint32_t>::iterator next_ = rrList_.end();
  size_t count_ = 0;
};

}  // namespace zantor::protocol::smux
