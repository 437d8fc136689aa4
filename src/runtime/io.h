// The I/O contract shared by every stream and packet layer.
//
// Read(p) with a non-empty p returns n > 0 and no error, or an error and
// n == 0 (end of stream is ErrEOF). A layer that meets an error after
// producing data returns the data first and the error on the next call.
// Write(p) writes all of p or returns an error together with the count the
// layer accepted. Writes never modify the caller's bytes.
//
// Concurrency, for every connection kind (Conn and PacketConn): one Read and
// one Write may run at the same time, on different threads; Close and the
// deadline setters may be called from any thread at any time, also while a
// Read or Write is blocked, and wake it. Two Reads (or two Writes) at once
// are not allowed: their bytes would interleave in no useful order. A kind
// that allows less says so in its header, and the contract tests check what
// it does allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/error.h"

namespace zantor::runtime {

struct IoResult {
  size_t n = 0;
  Error err;
};

// Sentinels of the I/O contract.
extern const Error& ErrEOF;               // "EOF"
extern const Error& ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error& ErrClosed;            // "use of closed network connection"
extern const Error& ErrDeadlineExceeded;  // "i/o timeout" (a timeout)
extern const Error& ErrShortBuffer;       // "short buffer"
extern const Error& ErrShortWrite;        // "short write"
extern const Error& ErrNoProgress;        // "multiple Read calls return no data or error"

namespace detail {
// ErrDeadlineExceeded for the initialisers of other sentinels that wrap it:
// those may run before this library's own, so they must not read the
// reference above.
const Error& DeadlineExceeded();
}  // namespace detail

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<uint8_t> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const uint8_t> p) = 0;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ReadFull reads exactly p.size() bytes; a stream that ends early gives
// ErrUnexpectedEOF (ErrEOF when nothing was read).
IoResult ReadFull(Reader& r, std::span<uint8_t> p);

// Copy moves bytes from src to dst until src ends; ErrEOF from src is
// success. Returns the count written.
IoResult Copy(Writer& dst, Reader& src, size_t bufferSize = 32 * 1024);

}  // namespace zantor::runtime
