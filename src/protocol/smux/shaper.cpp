#include "protocol/smux/shaper.h"

#include <algorithm>

namespace zantor::protocol::smux {

bool requestLess(const writeRequest& a, const writeRequest& b) {
  if (a.cls != b.cls) return a.cls < b.cls;
  return static_cast<int32_t>(b.seq - a.seq) > 0;
}

namespace {
// std heap functions build a max-heap of their comparator, so invert it.
bool heapCmp(const writeRequest& a, const writeRequest& b) {
  return requestLess(b, a);
}
}  // namespace

void shaperQueue::Push(writeRequest req) {
  auto it = streams_.find(req.sid);
  if (it == streams_.end()) {
    uint32_t sid = req.sid;
    rrList_.push_back(sid);
    auto pos = std::prev(rrList_.end());
    it = streams_.emplace(sid, entry{{}, pos}).first;
    if (next_ == rrList_.end()) next_ = pos;
  }
  it->second.heap.push_back(std::move(req));
  std::push_heap(it->second.heap.begin(), it->second.heap.end(), heapCmp);
  ++count_;
}

bool shaperQueue::Pop(writeRequest& out) {
  if (next_ == rrList_.end() || count_ == 0) return false;
  // Heaps that run empty leave the map and the ring at once, so the id at
  // next_ always has a request waiting.
  auto cur = next_;
  entry& e = streams_.at(*cur);
  std::pop_heap(e.heap.begin(), e.heap.end(), heapCmp);
  out = std::move(e.heap.back());
  e.heap.pop_back();
  --count_;
  next_ = std::next(cur);
  if (e.heap.empty()) {
    streams_.erase(*cur);
    rrList_.erase(cur);
  }
  if (next_ == rrList_.end()) next_ = rrList_.begin();
  return true;
}

std::vector<writeRequest> shaperQueue::Drain() {
  std::vector<writeRequest> all;
  for (auto& [sid, e] : streams_) {
    for (auto& r : e.heap) all.push_back(std::move(r));
  }
  streams_.clear();
  rrList_.clear();
  next_ = rrList_.end();
  count_ = 0;
  return all;
}

}  // namespace zantor::protocol::smux
