#include "platform/quic/stream_buffer.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace zantor::platform::quic {

namespace {

// Adds [s, e) to a set of disjoint ranges, merging what touches.
void AddRange(std::map<uint64_t, uint64_t>& m, uint64_t s, uint64_t e) {
  if (s >= e) return;
  auto it = m.upper_bound(s);
  if (it != m.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= s) {
      s = prev->first;
      e = std::max(e, prev->second);
      it = m.erase(prev);
    }
  }
  while (it != m.end() && it->first <= e) {
    e = std::max(e, it->second);
    it = m.erase(it);
  }
  m.emplace(s, e);
}

// Removes [s, e) from a set of disjoint ranges.
void RemoveRange(std::map<uint64_t, uint64_t>& m, uint64_t s, uint64_t e) {
  auto it = m.upper_bound(s);
  if (it != m.begin()) --it;
  while (it != m.end() && it->first < e) {
    uint64_t rs = it->first, re = it->second;
    if (re <= s) {
      ++it;
      continue;
    }
    it = m.erase(it);
    if (rs < s) m.emplace(rs, s);
    if (re > e) {
      m.emplace(e, re);
      break;
    }
  }
}

}  // namespace

runtime::Error RecvBuffer::Push(uint64_t offset, ByteView data, bool fin) {
  uint64_t end = offset + data.size();
  if (end > limit_) {
    return TransportError(errCode_, fmt::format("data up to offset {} past the limit {}", end, limit_));
  }
  if (finalSize_ && (end > *finalSize_ || (fin && end != *finalSize_))) {
    return TransportError(TransportErrorCode::FinalSizeError, "data past or changing the final size");
  }
  if (fin) {
    if (end < highest_) return TransportError(TransportErrorCode::FinalSizeError, "final size below received data");
    finalSize_ = end;
  }
  highest_ = std::max(highest_, end);
  if (end <= readOff_) return {};
  if (offset < readOff_) {
    data = data.subspan(size_t(readOff_ - offset));
    offset = readOff_;
  }
  Insert(offset, data);
  Charge(segs_.size());
  if (segs_.size() > kMaxRecvSegments || (budget_ && budget_->used_ > budget_->limit_)) {
    return TransportError(TransportErrorCode::ProtocolViolation, "stream data too fragmented");
  }
  return {};
}

void RecvBuffer::Charge(size_t n) {
  if (!budget_) return;
  budget_->used_ = budget_->used_ - charged_ + n;
  charged_ = n;
}

void RecvBuffer::Recycle(Bytes&& storage) {
  if (!budget_ || storage.capacity() > kMaxSpareStorage || storage.capacity() <= budget_->spare_.capacity()) return;
  storage.clear();
  budget_->spare_ = std::move(storage);
}

void RecvBuffer::Insert(uint64_t offset, ByteView data) {
  // Store only the parts no segment holds yet, so the bytes kept never
  // exceed the window whatever overlaps a peer sends.
  while (!data.empty()) {
    auto it = segs_.upper_bound(offset);
    if (it != segs_.begin()) {
      auto prev = std::prev(it);
      uint64_t prevEnd = prev->first + prev->second.size();
      if (prevEnd > offset) {
        size_t skip = size_t(std::min<uint64_t>(prevEnd - offset, data.size()));
        data = data.subspan(skip);
        offset += skip;
        continue;
      }
    }
    size_t take = data.size();
    if (it != segs_.end() && it->first < offset + take) take = size_t(it->first - offset);
    // Append to the segment just before when it ends here: fewer, larger
    // segments.
    if (it != segs_.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.size() == offset) {
        prev->second.insert(prev->second.end(), data.begin(), data.begin() + take);
        data = data.subspan(take);
        offset += take;
        continue;
      }
    }
    Bytes piece;
    // The piece at the read offset is the one in-order data grows.
    if (budget_ && offset == readOff_) piece = std::exchange(budget_->spare_, Bytes{});
    piece.assign(data.begin(), data.begin() + ptrdiff_t(take));
    segs_.emplace(offset, std::move(piece));
    data = data.subspan(take);
    offset += take;
  }
}

runtime::Error RecvBuffer::SetFinalSize(uint64_t size) {
  if (size > limit_) return TransportError(errCode_, "final size past the limit");
  if ((finalSize_ && *finalSize_ != size) || size < highest_) {
    return TransportError(TransportErrorCode::FinalSizeError, "final size changed");
  }
  finalSize_ = size;
  highest_ = size;
  return {};
}

size_t RecvBuffer::Readable() const {
  size_t n = 0;
  uint64_t at = readOff_;
  auto it = segs_.begin();
  if (it != segs_.end() && frontRead_ > 0) {
    // The first segment, partly read, holds the bytes at readOff_.
    n += it->second.size() - frontRead_;
    at += n;
  }
  for (it = segs_.find(at); it != segs_.end() && it->first == at; it = segs_.find(at)) {
    n += it->second.size();
    at += it->second.size();
  }
  return n;
}

size_t RecvBuffer::Read(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size()) {
    auto it = segs_.begin();
    if (it == segs_.end() || it->first + frontRead_ != readOff_) break;
    const Bytes& seg = it->second;
    size_t take = std::min(out.size() - n, seg.size() - frontRead_);
    std::copy_n(seg.begin() + ptrdiff_t(frontRead_), take, out.begin() + n);
    n += take;
    readOff_ += take;
    frontRead_ += take;
    if (frontRead_ == seg.size()) {
      Recycle(std::move(segs_.extract(it).mapped()));
      frontRead_ = 0;
    }
  }
  // A segment can hold a whole window (arrivals in order append to it), so
  // a partial read only moves frontRead_: copying the rest at each read
  // would cost the window's size per read, quadratic for small reads, all
  // under the connection's lock. The read bytes are dropped once they are
  // half the segment, which costs no more than the bytes read since.
  if (frontRead_ > 0 && frontRead_ >= segs_.begin()->second.size() / 2) {
    auto node = segs_.extract(segs_.begin());
    node.mapped().erase(node.mapped().begin(), node.mapped().begin() + ptrdiff_t(frontRead_));
    node.key() = readOff_;
    segs_.insert(std::move(node));
    frontRead_ = 0;
  }
  Charge(segs_.size());
  return n;
}

void SendBuffer::Write(ByteView data) { data_.insert(data_.end(), data.begin(), data.end()); }

bool SendBuffer::HasPending(uint64_t sendLimit) const {
  if (!lost_.empty() || (finLost_ && !finAcked_)) return true;
  uint64_t end = WrittenEnd();
  if (sent_ < end && sent_ < sendLimit) return true;
  return finQueued_ && !finSent_ && sent_ == end;
}

std::optional<SendBuffer::Range> SendBuffer::NextRange(size_t maxLen, uint64_t sendLimit) {
  Range c;
  uint64_t end = WrittenEnd();
  if (!lost_.empty()) {
    auto it = lost_.begin();
    c.offset = it->first;
    uint64_t stop = std::min<uint64_t>(it->second, c.offset + maxLen);
    RemoveRange(lost_, c.offset, stop);
    c.len = size_t(stop - c.offset);
    c.fin = finQueued_ && stop == end && finSent_;
    if (c.fin) finLost_ = false;
    return c;
  }
  if (finLost_ && !finAcked_ && sent_ == end) {
    finLost_ = false;
    c.offset = end;
    c.fin = true;
    return c;
  }
  uint64_t stop = std::min<uint64_t>({end, sendLimit, sent_ + maxLen});
  if (stop <= sent_ && !(finQueued_ && !finSent_ && sent_ == end)) return std::nullopt;
  c.offset = sent_;
  c.len = stop > sent_ ? size_t(stop - sent_) : 0;
  sent_ = std::max(sent_, stop);
  if (finQueued_ && sent_ == end) {
    c.fin = true;
    finSent_ = true;
  }
  return c;
}

void SendBuffer::CopyOut(const Range& r, uint8_t* dst) const {
  auto from = data_.begin() + ptrdiff_t(r.offset - base_);
  std::copy(from, from + ptrdiff_t(r.len), dst);
}

std::optional<SendBuffer::Chunk> SendBuffer::Next(size_t maxLen, uint64_t sendLimit) {
  auto r = NextRange(maxLen, sendLimit);
  if (!r) return std::nullopt;
  Chunk c{r->offset, Bytes(r->len), r->fin};
  CopyOut(*r, c.data.data());
  return c;
}

void SendBuffer::OnAcked(uint64_t offset, size_t len, bool fin) {
  if (fin) finAcked_ = true;
  uint64_t s = std::max(offset, base_), e = offset + len;
  if (s >= e) return;
  AddRange(acked_, s, e);
  RemoveRange(lost_, s, e);
  auto it = acked_.begin();
  if (it != acked_.end() && it->first == base_) {
    uint64_t newBase = it->second;
    data_.erase(data_.begin(), data_.begin() + ptrdiff_t(newBase - base_));
    base_ = newBase;
    acked_.erase(it);
  }
}

void SendBuffer::OnLost(uint64_t offset, size_t len, bool fin) {
  if (fin && !finAcked_) finLost_ = true;
  uint64_t s = std::max(offset, base_), e = offset + len;
  if (s >= e) return;
  // Only the parts not acknowledged meanwhile (a later copy may have been).
  AddRange(lost_, s, e);
  for (const auto& [as, ae] : acked_) RemoveRange(lost_, as, ae);
}

}  // namespace zantor::platform::quic
