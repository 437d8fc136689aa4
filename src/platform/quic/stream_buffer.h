// Byte-stream bookkeeping of QUIC streams and CRYPTO data: reassembly of
// what arrives out of order, and the send side's record of what went out,
// what was acknowledged and what must be sent again. The receive side only
// holds bytes inside the window it advertised, so what a peer sends cannot
// grow it past that window.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>

#include "platform/quic/wire.h"
#include "runtime/result.h"

namespace zantor::platform::quic {

// The most separate pieces a receive buffer keeps: a peer that sends a
// window's worth of one-byte pieces with gaps between them would otherwise
// cost far more memory than the window itself (a piece costs about a
// hundred bytes of bookkeeping whatever its size).
inline constexpr size_t kMaxRecvSegments = 16384;
// The same bound over every receive buffer of one connection: a peer may
// open a hundred streams and more, each with its own buffer, and the flow
// control windows bound their bytes but not the pieces they come in.
inline constexpr size_t kMaxConnectionRecvSegments = 16384;

// The storage of a piece read to its end is kept for the next piece that
// starts at a buffer's read offset, up to this capacity: data that arrives
// in order fills one growing piece, and without it every read that empties
// a buffer sent the next arrivals through a fresh allocation and its
// doublings, copying each byte again on the way.
inline constexpr size_t kMaxSpareStorage = 1 << 20;

// The pieces held by the receive buffers that share it (one connection's),
// and one spare piece's storage for them: one per connection, so a peer
// with many streams cannot make it hold more.
class SegmentBudget {
 public:
  explicit SegmentBudget(size_t limit = kMaxConnectionRecvSegments) : limit_(limit) {}
  SegmentBudget(const SegmentBudget&) = delete;
  SegmentBudget& operator=(const SegmentBudget&) = delete;
  size_t Used() const { return used_; }
  size_t SpareCapacity() const { return spare_.capacity(); }

 private:
  friend class RecvBuffer;
  size_t used_ = 0;
  size_t limit_;
  Bytes spare_;
};

class RecvBuffer {
 public:
  // limit: the largest end offset accepted (the advertised window's edge,
  // raised with SetLimit); errCode: the code a frame past it gets
  // (FLOW_CONTROL_ERROR for streams, CRYPTO_BUFFER_EXCEEDED for CRYPTO).
  // budget, when given, outlives the buffer and counts its pieces with
  // those of the other buffers that share it.
  RecvBuffer(uint64_t limit, TransportErrorCode errCode, SegmentBudget* budget = nullptr)
      : limit_(limit), errCode_(errCode), budget_(budget) {}
  ~RecvBuffer() { Charge(0); }
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  void SetLimit(uint64_t limit) { limit_ = std::max(limit_, limit); }
  uint64_t Limit() const { return limit_; }

  // Takes the bytes at offset; fin marks data's end as the final size.
  runtime::Error Push(uint64_t offset, ByteView data, bool fin);
  // A RESET_STREAM's final size: checked against what is known.
  runtime::Error SetFinalSize(uint64_t size);

  // Copies contiguous bytes from the read offset into out.
  size_t Read(std::span<uint8_t> out);
  // Contiguous bytes ready to read.
  size_t Readable() const;
  // All bytes up to the final size were read.
  bool Finished() const { return finalSize_ && readOff_ == *finalSize_; }
  uint64_t ReadOffset() const { return readOff_; }
  // The largest end offset received (counts against connection-level flow
  // control).
  uint64_t HighestOffset() const { return highest_; }
  std::optional<uint64_t> FinalSize() const { return finalSize_; }
  size_t Segments() const { return segs_.size(); }

 private:
  void Insert(uint64_t offset, ByteView data);
  // Moves the budget's count to n pieces held here.
  void Charge(size_t n);
  // A piece read to its end gives its storage to the budget's spare.
  void Recycle(Bytes&& storage);

  // Disjoint; the first may start below readOff_ by frontRead_ bytes
  // already read from it, all others start above readOff_.
  std::map<uint64_t, Bytes> segs_;
  size_t frontRead_ = 0;
  uint64_t readOff_ = 0;
  uint64_t highest_ = 0;
  uint64_t limit_;
  TransportErrorCode errCode_;
  std::optional<uint64_t> finalSize_;
  SegmentBudget* budget_;
  size_t charged_ = 0;
};

// The send side of a stream (or of one level's CRYPTO data).
class SendBuffer {
 public:
  // Appends application bytes; fin closes the stream after them.
  void Write(ByteView data);
  void Finish() { finQueued_ = true; }
  bool FinQueued() const { return finQueued_; }

  struct Range {
    uint64_t offset = 0;
    size_t len = 0;
    bool fin = false;
  };
  // The next range to send, at most maxLen bytes and not past sendLimit
  // (flow control): first what was lost, then new bytes; its bytes are
  // copied out with CopyOut (before anything is acknowledged). nullopt when
  // there is nothing (or only flow-blocked data).
  std::optional<Range> NextRange(size_t maxLen, uint64_t sendLimit);
  void CopyOut(const Range& r, uint8_t* dst) const;

  struct Chunk {
    uint64_t offset = 0;
    Bytes data;
    bool fin = false;
  };
  // NextRange with its bytes.
  std::optional<Chunk> Next(size_t maxLen, uint64_t sendLimit);
  bool HasPending(uint64_t sendLimit) const;

  void OnAcked(uint64_t offset, size_t len, bool fin);
  void OnLost(uint64_t offset, size_t len, bool fin);

  // Bytes written but not yet acknowledged.
  size_t Buffered() const { return data_.size(); }
  uint64_t WrittenEnd() const { return base_ + data_.size(); }
  uint64_t SentEnd() const { return sent_; }
  bool AllAcked() const { return finQueued_ && finAcked_ && data_.empty(); }

 private:
  std::deque<uint8_t> data_;  // from base_ (lowest unacknowledged offset)
  uint64_t base_ = 0;
  uint64_t sent_ = 0;  // the end of what was sent at least once
  std::map<uint64_t, uint64_t> acked_;  // start -> end, above base_
  std::map<uint64_t, uint64_t> lost_;   // start -> end, to resend
  bool finQueued_ = false, finSent_ = false, finAcked_ = false, finLost_ = false;
};

}  // namespace zantor::platform::quic
