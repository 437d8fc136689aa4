// Segments (one metadata record and its payload) and the bounded ordered
// queues a session keeps them in, plus the largest payload one data segment
// may carry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/mieru/cipher/cipher.h"
#include "protocol/mieru/common/net.h"
#include "protocol/mieru/protocol/metadata.h"
#include "protocol/mieru/protocol/registry.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace zantor::protocol::mieru::protocol {

using common::TransportProtocol;
std::string ToString(TransportProtocol t);

// A one-slot signal: raising puts a token in without blocking (nothing when
// one waits already); a waiter takes it. A token may be stale: re-check the
// state after taking it. The listener, when set, runs on every raise
// (outside the lock), so one waiter can watch several signals.
class Token {
 public:
  void Raise();
  bool TryTake();
  // Waits for a token until the deadline (the runtime's clock).
  bool Take(runtime::TimePoint deadline);
  void SetListener(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
  std::function<void()> listener_;
};

struct segment {
  std::unique_ptr<metadata> meta;
  Bytes payload;
  TransportProtocol transport{};
  // Bumped by the input side under the send buffer's lock while the output
  // side may describe the segment in a log entry without it.
  std::atomic<uint8_t> ackCount = 0;
  uint8_t txCount = 0;
  int64_t txTime = 0;  // Unix microseconds
  std::chrono::nanoseconds txTimeout{0};
  cipher::BlockCipherPtr block;  // the cipher that opened a received segment
  // Server: the policy of the connection's user, and the discovery that
  // found the user (first segment of a connection only).
  std::shared_ptr<const Policy> serverUserPolicy;
  std::shared_ptr<Authentication> serverUserAuthentication;

  protocolType Protocol() const { return meta->Protocol(); }
  // The sequence number; "UNSUPPORTED" for a record kind without one.
  runtime::Result<uint32_t> Seq() const;
  uint32_t SessionID() const;
  bool Less(const segment& other) const;
  std::string String() const;
};
using segmentPtr = std::shared_ptr<segment>;

// Segments ordered by sequence number, at most cap of them, one per
// sequence number. Every operation holds the tree's lock; predicates and
// iterators run under it and must not call back into the same tree.
class segmentTree {
 public:
  explicit segmentTree(size_t cap) : cap_(cap) {}

  // False (and a not-empty raise) when the tree is full, even for a
  // replacement; a same-numbered segment is replaced without a raise.
  bool Insert(segmentPtr s);
  segmentPtr DeleteMin();
  segmentPtr DeleteMinIf(const std::function<bool(const segment&)>& pred);
  void DeleteAll();
  void Ascend(const std::function<bool(segment&)>& it);
  // The smallest sequence number; 0 and "EMPTY" for an empty tree.
  runtime::Result<uint32_t> MinSeq();
  size_t Len();
  size_t Remaining();

  Token& EmptyEvent() { return chanEmptyEvent_; }
  Token& NotEmptyEvent() { return chanNotEmptyEvent_; }

 private:
  void notifyLocked();
  std::mutex mu_;
  std::map<uint32_t, segmentPtr> tr_;
  const size_t cap_;
  Token chanEmptyEvent_;
  Token chanNotEmptyEvent_;
};

// The largest payload of one data segment.
runtime::Result<int> maxFragmentSize(int mtu, TransportProtocol transport, int lowEntropyMode);

// Server checks on the first segment of a new session and on a segment of
// an existing one.
runtime::Error validateNewServerSessionSegment(const segment* s);
runtime::Error validateServerSegmentDirection(const segment* s);

}  // namespace zantor::protocol::mieru::protocol
