// A queue of per-packet entries indexed by packet number. QUIC packet
// numbers only grow, so the entries sit in a ring in sending order and a
// lookup is an offset from the first number kept; slots of packets never
// stored (or already removed) are kept as absent entries.
#pragma once

#include <cstdint>

#include "platform/quic/congestion.h"
#include "transport/tuic/congestion_v2/ring_buffer.h"

namespace zantor::transport::tuic::congestion_v2 {

using platform::quic::kInvalidPacketNumber;
using platform::quic::PacketNumber;

template <typename T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(size_t room = 256) : entries_(room) {}

  bool IsEmpty() const { return numberOfPresentEntries_ == 0; }
  size_t NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  PacketNumber FirstPacket() const { return firstPacket_; }
  // One past the number of the last slot.
  PacketNumber LastPacket() const {
    return firstPacket_ == kInvalidPacketNumber ? kInvalidPacketNumber
                                                : firstPacket_ + PacketNumber(entries_.Len()) - 1;
  }
  bool Misused() const { return entries_.Misused(); }

  // Stores entry under number; refused (false) for an invalid number, or one
  // not beyond the last slot of a non-empty queue.
  bool Emplace(PacketNumber number, const T& entry) {
    if (number == kInvalidPacketNumber) return false;
    if (IsEmpty()) {
      entries_.Clear();
      entries_.PushBack(Entry{entry, true});
      numberOfPresentEntries_ = 1;
      firstPacket_ = number;
      return true;
    }
    if (number <= LastPacket()) return false;
    for (PacketNumber gap = number - LastPacket() - 1; gap > 0; --gap) entries_.PushBack(Entry{});
    entries_.PushBack(Entry{entry, true});
    ++numberOfPresentEntries_;
    return true;
  }

  T* GetEntry(PacketNumber number) {
    Entry* e = slot(number);
    return e && e->present ? &e->value : nullptr;
  }

  // Drops the entry of one packet (the first sender keeps no state after an
  // acknowledgement or a loss); returns whether it was present.
  bool Remove(PacketNumber number) {
    Entry* e = slot(number);
    if (!e || !e->present) return false;
    *e = Entry{};
    --numberOfPresentEntries_;
    cleanUpFront();
    return true;
  }

  // Drops every slot numbered below number.
  void RemoveUpTo(PacketNumber number) {
    while (!entries_.Empty() && firstPacket_ != kInvalidPacketNumber && firstPacket_ < number) {
      Entry* front = entries_.Front();
      if (front && front->present) --numberOfPresentEntries_;
      entries_.PopFront();
      ++firstPacket_;
    }
    cleanUpFront();
  }

 private:
  struct Entry {
    T value{};
    bool present = false;
  };

  Entry* slot(PacketNumber number) {
    if (number == kInvalidPacketNumber || IsEmpty() || number < firstPacket_) return nullptr;
    size_t offset = size_t(number - firstPacket_);
    if (offset >= entries_.Len()) return nullptr;
    return entries_.Offset(offset);
  }
  void cleanUpFront() {
    while (!entries_.Empty()) {
      Entry* front = entries_.Front();
      if (front->present) break;
      entries_.PopFront();
      ++firstPacket_;
    }
    if (entries_.Empty()) firstPacket_ = kInvalidPacketNumber;
  }

  RingBuffer<Entry> entries_;
  size_t numberOfPresentEntries_ = 0;
  PacketNumber firstPacket_ = kInvalidPacketNumber;
};

}  // namespace zantor::transport::tuic::congestion_v2
