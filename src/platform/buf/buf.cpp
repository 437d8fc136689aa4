/*
 * Moves a window of content over one block of storage, mostly by changing offsets. They keep the
 * order start_ <= end_ <= capacity_ <= storage length, and the room checks subtract along that
 * order, so they cannot wrap. Writes that do not fit report an error, while claims that do not fit
 * stop the process. Pool storage goes back through Release, the destructor or move assignment, and
 * the managed_ flag decides whether there is any to give back.
 */
#include "platform/buf/buf.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace zantor::platform::buf {

namespace {

// A broken size precondition: stop before memory outside the storage is
// touched. Nothing is printed (the engine never writes to stdout/stderr).
[[noreturn]] void outOfRange() {
  std::abort();
}

// A reader that keeps returning nothing without an error breaks the I/O
// contract; ReadFrom gives up after this many such calls instead of spinning.
constexpr int kMaxEmptyReads = 100;

}  // namespace

Buffer::~Buffer() {
  // The record is going away, so nobody can reach its storage through it any
  // more: managed storage returns to the pools whatever refs says.
  if (managed_) (void)pool::Put(data_);
}

// The source ends up empty and unmanaged, so its destructor returns nothing and the storage keeps
// one owner. The reference count travels with the storage.
Buffer::Buffer(Buffer&& o) noexcept
    : data_(std::exchange(o.data_, {})),
      start_(std::exchange(o.start_, 0)),
      end_(std::exchange(o.end_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      refs_(o.refs_.exchange(0)),
      managed_(std::exchange(o.managed_, false)),
      owned_(std::move(o.owned_)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  // Without this check, assigning a record to itself would give the pool the storage it goes on
  // using.
  if (this == &o) return *this;
  if (managed_) (void)pool::Put(data_);
  data_ = std::exchange(o.data_, {});
  start_ = std::exchange(o.start_, 0);
  end_ = std::exchange(o.end_, 0);
  capacity_ = std::exchange(o.capacity_, 0);
  refs_.store(o.refs_.exchange(0));
  managed_ = std::exchange(o.managed_, false);
  owned_ = std::move(o.owned_);
  return *this;
}

// Only forgets the storage: managed storage must already be back in the pool.
void Buffer::clear() {
  data_ = {};
  start_ = end_ = capacity_ = 0;
  refs_.store(0);
  managed_ = false;
  owned_.reset();
}

std::span<uint8_t> Buffer::To(size_t n) const {
  if (n > Len()) outOfRange();
  return {data_.ptr + start_, n};
}

IoResult Buffer::Write(std::span<const uint8_t> p) {
  // Tested before IsFull, so an empty write succeeds on a full buffer too.
  if (p.empty()) return {};
  if (IsFull()) return {0, runtime::ErrShortBuffer};
  size_t n = std::min(p.size(), FreeLen());
  std::memcpy(data_.ptr + end_, p.data(), n);
  end_ += n;
  return {n, {}};
}

Error Buffer::WriteByte(uint8_t b) {
  if (IsFull()) return runtime::ErrShortBuffer;
  data_.ptr[end_++] = b;
  return {};
}

Error Buffer::WriteZeroN(size_t n) {
  // All or nothing, unlike Write: with 3 bytes free, a request for 4 writes none.
  if (n > FreeLen()) return runtime::ErrShortBuffer;
  if (n > 0) std::memset(data_.ptr + end_, 0, n);
  end_ += n;
  return {};
}

Error Buffer::WriteRandom(size_t n) {
  if (n > FreeLen()) return runtime::ErrShortBuffer;
  static const Error errRandom = Error::New("random source failed");
  uint8_t* p = data_.ptr + end_;
  // RAND_bytes takes an int length, hence the chunks. end_ moves only after the last one, so a
  // failure leaves the content as it was.
  for (size_t left = n; left > 0;) {
    int chunk = static_cast<int>(std::min<size_t>(left, 1u << 30));
    if (RAND_bytes(p, chunk) != 1) return errRandom;
    p += chunk;
    left -= static_cast<size_t>(chunk);
  }
  end_ += n;
  return {};
}

// The claimed bytes are not cleared here; the caller has to fill them.
std::span<uint8_t> Buffer::Extend(size_t n) {
  if (n > FreeLen()) outOfRange();
  std::span<uint8_t> s{data_.ptr + end_, n};
  end_ += n;
  return s;
}

std::span<uint8_t> Buffer::ExtendHeader(size_t n) {
  if (n > start_) outOfRange();
  start_ -= n;
  return {data_.ptr + start_, n};
}

void Buffer::Advance(size_t n) {
  // The limit is the capacity, not the content, so an empty buffer can gain headroom: Advance(8)
  // on a fresh one puts both start and end at 8.
  if (n > capacity_ - start_) outOfRange();
  start_ += n;
  if (end_ < start_) end_ = start_;
}

void Buffer::Truncate(size_t n) {
  // Counts from start up to the capacity, so this can lengthen the content as well as cut it.
  if (n > capacity_ - start_) outOfRange();
  end_ = start_ + n;
}

void Buffer::Reserve(size_t n) {
  if (n > capacity_ - end_) outOfRange();
  capacity_ -= n;
}

void Buffer::OverCap(size_t n) {
  if (n > data_.len - capacity_) outOfRange();
  capacity_ += n;
}

void Buffer::Reset() {
  start_ = end_ = 0;
  // Rear room kept back by Reserve becomes free again as well.
  capacity_ = data_.len;
}

IoResult Buffer::Read(std::span<uint8_t> p) {
  if (IsEmpty()) return {0, runtime::ErrEOF};
  size_t n = std::min(p.size(), Len());
  if (n > 0) std::memcpy(p.data(), data_.ptr + start_, n);
  start_ += n;
  return {n, {}};
}

runtime::Result<uint8_t> Buffer::ReadByte() {
  if (IsEmpty()) return runtime::ErrEOF;
  return data_.ptr[start_++];
}

IoResult Buffer::ReadOnceFrom(runtime::Reader& r) {
  if (IsFull()) return {0, runtime::ErrShortBuffer};
  IoResult res = r.Read(FreeBytes());
  // Clamped, so a reader that reports more than it was offered cannot push end_ past the capacity.
  end_ += std::min(res.n, FreeLen());
  return res;
}

IoResult Buffer::ReadFullFrom(runtime::Reader& r, size_t n) {
  if (n > FreeLen()) return {0, runtime::ErrShortBuffer};
  IoResult res = runtime::ReadFull(r, {data_.ptr + end_, n});
  end_ += std::min(res.n, n);
  return res;
}

IoResult Buffer::ReadFrom(runtime::Reader& r) {
  size_t total = 0;
  int empty = 0;
  for (;;) {
    // Checked before each read, so a stream that exactly fills the buffer gives ErrShortBuffer
    // unless its end arrived together with the last bytes.
    if (IsFull()) return {total, runtime::ErrShortBuffer};
    IoResult res = r.Read(FreeBytes());
    size_t n = std::min(res.n, FreeLen());
    end_ += n;
    total += n;
    // Looked at after the bytes are counted, so data that comes with an error is kept.
    if (res.err) {
      if (runtime::Is(res.err, runtime::ErrEOF)) return {total, {}};
      return {total, res.err};
    }
    if (n == 0 && ++empty >= kMaxEmptyReads) return {total, runtime::ErrNoProgress};
    if (n > 0) empty = 0;
  }
}

platform::net::PacketResult Buffer::ReadPacketFrom(platform::net::PacketConn& pc) {
  if (IsFull()) return {0, {}, runtime::ErrShortBuffer};
  platform::net::PacketResult res = pc.ReadFrom(FreeBytes());
  end_ += std::min(res.n, FreeLen());
  return res;
}

IoResult Buffer::WriteTo(runtime::Writer& w) const {
  return w.Write(Bytes());
}

void Buffer::Release() {
  if (!managed_ || refs_.load(std::memory_order_acquire) > 0) return;
  // Managed storage always has a class size as its capacity, so the pool
  // cannot refuse it; a refusal would mean the record was corrupted.
  if (pool::Put(data_)) std::abort();
  clear();
}

Buffer NewSize(size_t size) {
  Buffer b;
  if (size == 0) return b;
  if (size < pool::kMaxClassSize) {
    b.data_ = pool::Get(size);
    b.managed_ = true;
  } else {
    b.owned_.reset(new uint8_t[size]());
    // data_ is only a view here; owned_ frees the bytes, and managed_ stays false so the pool
    // never gets them.
    b.data_ = {b.owned_.get(), size, size};
  }
  // The size asked for, not the class size: 1500 bytes may sit in a 2048-byte block, yet writes
  // stop at 1500.
  b.capacity_ = size;
  return b;
}

Buffer NewPacket() {
  return NewSize(kBufferSize);
}

// The caller's bytes must outlive the record.
Buffer As(std::span<uint8_t> data) {
  Buffer b;
  b.data_ = {data.data(), data.size(), data.size()};
  b.end_ = b.capacity_ = data.size();
  return b;
}

Buffer With(std::span<uint8_t> data) {
  Buffer b;
  b.data_ = {data.data(), data.size(), data.size()};
  b.capacity_ = data.size();
  return b;
}

void ReleaseMulti(std::span<Buffer> list) {
  for (auto& b : list) b.Release();
}

}  // namespace zantor::platform::buf
