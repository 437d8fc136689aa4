// The buffer and connection facility that every layer of the engine speaks.
//
// ExtendedConn is a stream that also moves Buffer records. Wrappers name the
// layer below them (WithUpstream) and say whether reading or writing that
// layer directly would give the same bytes as going through them
// (ReaderWithUpstream, WriterWithUpstream); copy routines and the deadline
// emulation use this to look through wrappers. All of these are abilities
// found with dynamic_cast, as HalfCloser and SyscallConn are.
//
// This sits below common/net so that the deadline emulation and the packet
// wrappers, which common/net builds on, can speak it too.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include "platform/buf/buf.h"
#include "platform/bufio/packet.h"
#include "platform/net/conn.h"
#include "runtime/error.h"
#include "runtime/io.h"

namespace zantor::platform::bufio {

using platform::buf::Buffer;
using runtime::Error;
using runtime::IoResult;

// A stream connection that can also read into and write from a Buffer.
class ExtendedConn : public net::Conn {
 public:
  // One read into b's free room; b's end advances by what was read. A full
  // buffer is runtime::ErrShortBuffer. Data and an error never come together.
  virtual Error ReadBuffer(Buffer& b) = 0;
  // Writes b's content. b is consumed: it is released whether the write
  // succeeded or not.
  virtual Error WriteBuffer(Buffer& b) = 0;
};
using ExtendedConnPtr = std::shared_ptr<ExtendedConn>;

// One layer of a chain: the object a wrapper wraps, held by whichever of
// its faces it has (stream, packet connection, packet read waiter).
// Abilities are found on it with As<T>().
class Layer {
 public:
  Layer() = default;
  template <class T>
  Layer(std::shared_ptr<T> p) {  // NOLINT: implicit on purpose
    if constexpr (std::is_convertible_v<T*, net::Conn*>) conn_ = p;
    if constexpr (std::is_convertible_v<T*, net::PacketConn*>) packet_ = p;
    if constexpr (std::is_convertible_v<T*, PacketReadWaiter*>) waiter_ = p;
    if constexpr (std::is_polymorphic_v<T>) {
      // Reached through one of its abilities: find its faces at run time.
      if (!conn_) conn_ = std::dynamic_pointer_cast<net::Conn>(p);
      if (!packet_) packet_ = std::dynamic_pointer_cast<net::PacketConn>(p);
      if (!waiter_) waiter_ = std::dynamic_pointer_cast<PacketReadWaiter>(p);
    }
  }

  explicit operator bool() const { return conn_ || packet_ || waiter_; }
  const net::ConnPtr& Conn() const { return conn_; }
  const net::PacketConnPtr& PacketConn() const { return packet_; }
  const std::shared_ptr<PacketReadWaiter>& Waiter() const { return waiter_; }

  template <class T>
  std::shared_ptr<T> As() const {
    if (conn_) {
      if (auto p = std::dynamic_pointer_cast<T>(conn_)) return p;
    }
    if (packet_) {
      if (auto p = std::dynamic_pointer_cast<T>(packet_)) return p;
    }
    if (waiter_) {
      if (auto p = std::dynamic_pointer_cast<T>(waiter_)) return p;
    }
    return nullptr;
  }
  // The complete object behind the layer, for telling two layers apart.
  const void* Identity() const;

 private:
  net::ConnPtr conn_;
  net::PacketConnPtr packet_;
  std::shared_ptr<PacketReadWaiter> waiter_;
};

// A wrapper that names the layer below it.
class WithUpstream {
 public:
  virtual ~WithUpstream() = default;
  virtual Layer Upstream() const = 0;
};

// True when, at this moment, reading the upstream directly yields exactly
// the bytes that reading through the wrapper would. A wrapper that holds
// buffered data or transforms what it reads answers false.
class ReaderWithUpstream {
 public:
  virtual ~ReaderWithUpstream() = default;
  virtual bool ReaderReplaceable() const = 0;
};

// The same question for writes.
class WriterWithUpstream {
 public:
  virtual ~WriterWithUpstream() = default;
  virtual bool WriterReplaceable() const = 0;
};

// A wrapper that keeps read-ahead bytes (a buffered reader) hands them over
// when a copier switches to reading its upstream. Empty when nothing is
// cached; afterwards the wrapper is read only through its upstream.
class CachedReader {
 public:
  virtual ~CachedReader() = default;
  virtual std::optional<Buffer> ReadCached() = 0;
};

// The wrapper whose ReaderReplaceable may change to true later (an answer
// that is still outstanding).
class PossiblyReplaceableReader {
 public:
  virtual ~PossiblyReplaceableReader() = default;
  virtual bool ReaderPossiblyReplaceable() const = 0;
};

// The lowest layer that may be read (written) in place of l: steps down
// while the current layer names an upstream and answers ReaderReplaceable
// (WriterReplaceable) with true. A layer without the ability counts as not
// replaceable.
Layer UnwrapReader(Layer l);
Layer UnwrapWriter(Layer l);

// The first layer of l's chain (l itself, its upstream, that one's upstream
// and so on) that offers T.
template <class T>
std::shared_ptr<T> FindInChain(Layer l) {
  for (int depth = 0; l && depth < 64; ++depth) {
    if (auto p = l.As<T>()) return p;
    auto up = l.As<WithUpstream>();
    if (!up) break;
    l = up->Upstream();
  }
  return nullptr;
}

// c as an ExtendedConn: c itself when it already is one, else a wrapper
// whose buffer operations go through c's Read and Write. Null stays null.
ExtendedConnPtr NewExtendedConn(net::ConnPtr c);

// The buffer operations over a plain reader or writer, for layers that have
// no faster way.
Error ReadBufferFrom(runtime::Reader& r, Buffer& b);
Error WriteBufferTo(runtime::Writer& w, Buffer& b);

}  // namespace zantor::platform::bufio
