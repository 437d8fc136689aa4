// Buffer: the record transports pass between layers.
//
// Content is a window [start, end) inside the storage. The room before
// start is front headroom: a layer that wraps the content in a header claims
// it by moving start down instead of copying the content. Bytes from end to
// capacity are free room; bytes from capacity to the end of the storage are
// reserved rear room (a trailer an outer layer will add) that writes cannot
// reach until OverCap gives it back.
//
// Managed storage comes from the shared allocator of platform/pool and goes
// back there on Release. A Buffer is a value with one owner at a time; only
// refs is atomic. It releases managed storage and frees large storage of its
// own when destroyed, so a forgotten Release cannot leak.
//
// Extend, ExtendHeader, Reserve, OverCap, Advance and Truncate require the
// room they claim (callers check FreeLen or Start first). A call that breaks
// this is a programming error and stops the process (std::abort, nothing
// printed) rather than touch memory outside the storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/pool/pool.h"
#include "platform/net/conn.h"
#include "runtime/error.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::platform::buf {

using runtime::Error;
using runtime::IoResult;

class Buffer final : public runtime::Reader {
 public:
  Buffer() = default;
  ~Buffer() override;
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  size_t Len() const { return end_ - start_; }
  // The content (no copy).
  std::span<uint8_t> Bytes() const { return {data_.ptr + start_, Len()}; }
  // The first n content bytes (n <= Len()).
  std::span<uint8_t> To(size_t n) const;
  size_t FreeLen() const { return capacity_ - end_; }
  std::span<uint8_t> FreeBytes() const { return {data_.ptr + end_, FreeLen()}; }
  bool IsEmpty() const { return start_ == end_; }
  bool IsFull() const { return end_ == capacity_; }
  // Front headroom: how far ExtendHeader may reach.
  size_t Start() const { return start_; }
  size_t Cap() const { return capacity_; }
  // The whole storage, reserved rear room included.
  pool::Slice Storage() const { return data_; }
  bool Managed() const { return managed_; }

  // Copies as much of p as fits at the end; a partial copy is no error, a
  // full buffer is runtime::ErrShortBuffer (unless p is empty).
  IoResult Write(std::span<const uint8_t> p);
  IoResult WriteString(std::string_view s) { return Write(runtime::AsBytes(s)); }
  Error WriteByte(uint8_t b);
  // Appends n zero bytes; n beyond the free room is runtime::ErrShortBuffer.
  Error WriteZeroN(size_t n);
  // Appends n bytes from the cryptographic random source; n beyond the free
  // room is runtime::ErrShortBuffer.
  Error WriteRandom(size_t n);

  // Claims n bytes at the end and returns them.
  std::span<uint8_t> Extend(size_t n);
  // Claims n bytes of front headroom and returns them.
  std::span<uint8_t> ExtendHeader(size_t n);
  // start += n; end follows when it was passed.
  void Advance(size_t n);
  // end = start + n.
  void Truncate(size_t n);
  // Keeps n bytes of free room back as rear room.
  void Reserve(size_t n);
  // Gives n bytes of reserved rear room back.
  void OverCap(size_t n);
  void Reset();

  // Copies content into p and consumes it; no content is runtime::ErrEOF.
  IoResult Read(std::span<uint8_t> p) override;
  runtime::Result<uint8_t> ReadByte();

  // One read from r into the free room.
  IoResult ReadOnceFrom(runtime::Reader& r);
  // Exactly n bytes from r into the free room (end advances by what was
  // read, also on failure).
  IoResult ReadFullFrom(runtime::Reader& r, size_t n);
  // Reads until r ends (its end of stream is success); filling the buffer
  // first is runtime::ErrShortBuffer. Returns the count read.
  IoResult ReadFrom(runtime::Reader& r);
  // One datagram into the free room; returns its size and source address.
  // A full buffer is runtime::ErrShortBuffer (the datagram stays unread).
  platform::net::PacketResult ReadPacketFrom(platform::net::PacketConn& pc);
  // One write of the content; the content is not consumed.
  IoResult WriteTo(runtime::Writer& w) const;

  void IncRef() { refs_.fetch_add(1, std::memory_order_acq_rel); }
  void DecRef() { refs_.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t Refs() const { return refs_.load(std::memory_order_acquire); }

  // For a managed record with refs <= 0: returns the storage to the shared
  // allocator and clears the record (a second Release does nothing). Any
  // other record is left as it is.
  void Release();

 private:
  friend Buffer NewSize(size_t size);
  friend Buffer As(std::span<uint8_t> data);
  friend Buffer With(std::span<uint8_t> data);

  void clear();

  pool::Slice data_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t capacity_ = 0;
  std::atomic<int32_t> refs_{0};
  bool managed_ = false;
  // Storage above the pools' largest class belongs to the record itself.
  std::unique_ptr<uint8_t[]> owned_;
};

inline constexpr size_t kBufferSize = 16384;

// 0: no storage; 1..65535: managed storage from the shared allocator with
// capacity exactly size; above: storage of exactly size bytes, not managed.
Buffer NewSize(size_t size);
// A managed buffer of 16384 bytes.
Buffer NewPacket();
// An unmanaged record whose content is data (not copied).
Buffer As(std::span<uint8_t> data);
// An unmanaged, empty record over data.
Buffer With(std::span<uint8_t> data);

inline void Release(Buffer& b) {
  b.Release();
}
void ReleaseMulti(std::span<Buffer> list);

}  // namespace zantor::platform::buf
