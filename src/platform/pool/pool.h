// Pooled byte storage.
//
// Packets and stream chunks move through power-of-two arrays from 64 bytes
// to 64 KiB that cycle between the pools and the transports, so the hot path
// costs no allocation. One process-wide allocator (the shared allocator)
// serves every layer; `Get` and `Put` below act on it.
//
// Ownership: a Slice returned by Get owns its array until it is handed back
// with Put. Put takes the Slice exactly as Get made it (same first byte, same
// capacity; the length may change), because C++ cannot tell a foreign array
// from one of ours and the pool will later reuse or free what it is given.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/io.h"

namespace zantor::platform::pool {

using runtime::Error;

// A byte view with a capacity: `len` bytes in use, `cap` bytes available
// from `ptr` on (cap >= len).
struct Slice {
  uint8_t* ptr = nullptr;
  size_t len = 0;
  size_t cap = 0;

  std::span<uint8_t> Span() const { return {ptr, len}; }
  // The whole array behind the view, up to its capacity.
  std::span<uint8_t> Full() const { return {ptr, cap}; }
  bool Empty() const { return len == 0; }
};

inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 64 * 1024;
inline constexpr int kClassCount = 11;

// The error for a view whose capacity is not a class size.
extern const Error ErrIncorrectBufferSize;  // "allocator Put() incorrect buffer size"

class Allocator {
 public:
  virtual ~Allocator() = default;
  // Storage for size bytes: a view of that length. 0 gives an empty view
  // with no storage; 1..65536 an array of the size's class (capacity the
  // class size, zero-filled when new, left as its last user left it when
  // reused); above 65536 fresh storage of exactly size bytes. Sizes are
  // unsigned, so a negative size cannot be expressed at all.
  virtual Slice Get(size_t size) = 0;
  // Judges the view by its capacity alone: 0 is ignored; above 65536 the
  // storage is freed; a capacity that is not a power of two is refused with
  // ErrIncorrectBufferSize (and left to the caller); powers of two below 64
  // are ignored; 64..65536 goes back to that class's pool.
  virtual Error Put(Slice s) = 0;
};

struct threadCache;

// The size-class allocator. Each class keeps its idle arrays in a fixed
// table of atomic slots: Put claims an empty slot with a compare-and-swap,
// Get takes a full one with an exchange, so an array has exactly one owner
// at every moment (no ABA window, unlike a linked free list) and neither
// side ever allocates or locks. Threads start their scan at different slots
// so concurrent users rarely share a cache line. The table's size bounds the
// idle memory of each class; an array that finds no free slot is freed.
//
// The shared allocator also keeps a small per-thread cache in front of the
// tables (a few arrays per class, handed back when the thread ends), so the
// usual take-and-return on one thread needs no atomic operation. Instances
// from NewAllocator have no such cache, since a thread could outlive them.

class defaultAllocator final : public Allocator {
 public:
  defaultAllocator();
  ~defaultAllocator() override;
  defaultAllocator(const defaultAllocator&) = delete;
  defaultAllocator& operator=(const defaultAllocator&) = delete;

  Slice Get(size_t size) override;
  Error Put(Slice s) override;

  // Idle arrays of a class right now, the calling thread's cache included
  // (for tests and benchmarks; racy by nature under concurrent use).
  size_t IdleCount(int cls) const;
  // How many idle arrays one class's table may hold.
  static size_t SlotCount(int cls);

 private:
  friend Allocator& Shared();
  friend struct threadCache;
  // The slot table of a class: take an idle array (null when none), give
  // one back (freed when the table is full).
  uint8_t* take(int cls);
  void give(int cls, uint8_t* p);

  static constexpr size_t kMaxSlots = 128;
  struct alignas(64) Pool {
    std::array<std::atomic<uint8_t*>, kMaxSlots> slots{};
    size_t count = 0;  // slots in use for this class
  };
  std::array<Pool, kClassCount> buffers;
  bool cached_ = false;  // the shared allocator's per-thread caches
};

// The class index for a size from 1 to 65536: 0 for 1..64, else
// ceil(log2(size)) - 6.
int ClassOf(size_t size);

// A new allocator with empty pools.
std::unique_ptr<defaultAllocator> NewAllocator();

// The shared allocator, created on first use and never destroyed (tasks may
// still run while the process exits).
Allocator& Shared();

Slice Get(size_t size);
Error Put(Slice s);

// A growable byte buffer for assembling small headers and texts: bytes with
// a read offset and a marker of the last operation, as a standard growable
// buffer keeps them.
class BytesBuffer {
 public:
  size_t Len() const { return data_.size() - off_; }
  size_t Cap() const { return data_.capacity(); }
  // The unread bytes.
  std::span<const uint8_t> Bytes() const { return {data_.data() + off_, Len()}; }
  std::string_view String() const { return {reinterpret_cast<const char*>(data_.data()) + off_, Len()}; }

  void Write(std::span<const uint8_t> p) {
    lastRead_ = false;
    data_.insert(data_.end(), p.begin(), p.end());
  }
  void WriteString(std::string_view s) { Write(runtime::AsBytes(s)); }
  void WriteByte(uint8_t b) {
    lastRead_ = false;
    data_.push_back(b);
  }
  // Reads unread bytes into p; the end of the bytes is runtime::ErrEOF.
  runtime::IoResult Read(std::span<uint8_t> p);
  // Steps back over the byte the last ReadByte/Read returned.
  Error UnreadByte();
  // Empties the buffer, keeping its capacity.
  void Reset() {
    data_.clear();
    off_ = 0;
    lastRead_ = false;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
  bool lastRead_ = false;
};

// Takes a buffer from the text-buffer pool, or makes a new empty one.
std::unique_ptr<BytesBuffer> GetBuffer();
// Empties the buffer (capacity kept) and returns it to the pool; the caller
// must not use it afterwards.
void PutBuffer(std::unique_ptr<BytesBuffer> b);

}  // namespace zantor::platform::pool
