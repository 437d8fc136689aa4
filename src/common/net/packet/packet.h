// The common shape of packet connections and two wrappers over it.
//
// EnhancePacketConn is a packet connection that can also hand out a
// datagram in storage of its own choosing (WaitReadFrom). NewEnhancePacketConn
// gives any packet connection that shape and keeps what it offered besides:
// the buffer operations of a buffer packet connection, the socket face of the
// operating system's UDP socket. The reference-holding wrapper keeps an
// object alive as long as the connection; the thread-safe wrapper lets any
// number of tasks write one connection at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "platform/bufio/conn.h"
#include "platform/bufio/forward.h"
#include "platform/bufio/packet.h"
#include "platform/net/conn.h"
#include "platform/net/udp.h"

namespace zantor::common::net::packet {

using platform::bufio::Layer;
using platform::net::Addr;
using platform::net::PacketResult;
using runtime::Error;
using runtime::IoResult;
using runtime::TimePoint;

struct WaitReadFromResult {
  std::span<const uint8_t> data;
  // Gives the storage of data back; call it once data is no longer used.
  std::function<void()> release;
  Addr addr;
  Error err;
};

class EnhancePacketConn : public platform::net::PacketConn {
 public:
  virtual WaitReadFromResult WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// WaitReadFrom by a plain ReadFrom into a fresh pooled buffer that the
// release function gives back.
WaitReadFromResult WaitReadFromVia(platform::net::PacketConn& pc);

// pc as an EnhancePacketConn, checked in this order: the operating system's
// UDP socket (wrapped, its own operations still offered); already an
// EnhancePacketConn (pc itself); a buffer packet connection (wrapped, its
// buffer operations still offered); anything else (wrapped).
EnhancePacketConnPtr NewEnhancePacketConn(platform::net::PacketConnPtr pc);

// Keeps ref alive for as long as the returned connection lives. A buffer
// packet connection keeps its buffer operations.
EnhancePacketConnPtr NewRefPacketConn(platform::net::PacketConnPtr pc, std::shared_ptr<void> ref);

// Serialises writes: each datagram is written whole under one mutex, so
// datagrams carried over a stream never interleave. Reads are not
// serialised. It offers no WriterReplaceable, so no copier writes past the
// lock.
EnhancePacketConnPtr NewThreadSafePacketConn(platform::net::PacketConnPtr pc);

// The wrappers, named so that tests and callers can tell them apart. A
// "Sing" in a name marks the variant over a buffer packet connection: it
// also offers that connection's ReadPacket and WritePacket.

class enhancePacketConn : public platform::bufio::ForwardingPacketConn<EnhancePacketConn>,
                          public platform::bufio::ReaderWithUpstream,
                          public platform::bufio::WriterWithUpstream {
 public:
  explicit enhancePacketConn(platform::net::PacketConnPtr pc) : ForwardingPacketConn(std::move(pc)) {}

  WaitReadFromResult WaitReadFrom() override { return WaitReadFromVia(*inner_); }

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

class enhanceSingPacketConn final : public enhancePacketConn, public platform::bufio::BufferPacketConn {
 public:
  explicit enhanceSingPacketConn(platform::net::PacketConnPtr pc)
      : enhancePacketConn(pc), bpc_(std::dynamic_pointer_cast<platform::bufio::BufferPacketConn>(pc)) {}

  PacketResult ReadPacket(platform::buf::Buffer& b) override { return bpc_->ReadPacket(b); }
  Error WritePacket(platform::buf::Buffer& b, const Addr& addr) override { return bpc_->WritePacket(b, addr); }

 private:
  std::shared_ptr<platform::bufio::BufferPacketConn> bpc_;
};

// The operating system's UDP socket keeps its own face: its stream-style
// Read and Write, its remote address and its descriptor.
class enhanceUDPConn final : public EnhancePacketConn,
                             public platform::net::Conn,
                             public platform::net::SyscallConn,
                             public platform::bufio::WithUpstream,
                             public platform::bufio::ReaderWithUpstream,
                             public platform::bufio::WriterWithUpstream {
 public:
  explicit enhanceUDPConn(std::shared_ptr<platform::net::UdpConn> c) : c_(std::move(c)) {}

  PacketResult ReadFrom(std::span<uint8_t> p) override { return c_->ReadFrom(p); }
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) override { return c_->WriteTo(p, addr); }
  IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  int Fd() const override { return c_->Fd(); }
  WaitReadFromResult WaitReadFrom() override;

  const std::shared_ptr<platform::net::UdpConn>& Socket() const { return c_; }
  Layer Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<platform::net::UdpConn> c_;
};

class refPacketConn : public platform::bufio::ForwardingPacketConn<EnhancePacketConn, EnhancePacketConn>,
                      public platform::bufio::ReaderWithUpstream,
                      public platform::bufio::WriterWithUpstream {
 public:
  // ref lives as long as this record; callers hold the record for the
  // length of each call, so ref outlives every forwarded call too.
  refPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<void> ref)
      : ForwardingPacketConn(std::move(pc)), ref_(std::move(ref)) {}

  WaitReadFromResult WaitReadFrom() override { return inner_->WaitReadFrom(); }

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const std::shared_ptr<void>& Ref() const { return ref_; }

 protected:
  std::shared_ptr<void> ref_;
};

class refSingPacketConn final : public refPacketConn, public platform::bufio::BufferPacketConn {
 public:
  refSingPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<void> ref,
                    std::shared_ptr<platform::bufio::BufferPacketConn> bpc)
      : refPacketConn(std::move(pc), std::move(ref)), bpc_(std::move(bpc)) {}

  PacketResult ReadPacket(platform::buf::Buffer& b) override { return bpc_->ReadPacket(b); }
  Error WritePacket(platform::buf::Buffer& b, const Addr& addr) override { return bpc_->WritePacket(b, addr); }

 private:
  std::shared_ptr<platform::bufio::BufferPacketConn> bpc_;
};

class threadSafePacketConn
    : public platform::bufio::ForwardingPacketConn<EnhancePacketConn, EnhancePacketConn>,
      public platform::bufio::ReaderWithUpstream {
 public:
  explicit threadSafePacketConn(EnhancePacketConnPtr pc) : ForwardingPacketConn(std::move(pc)) {}

  IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) override {
    std::lock_guard lk(access_);
    return inner_->WriteTo(p, addr);
  }
  WaitReadFromResult WaitReadFrom() override { return inner_->WaitReadFrom(); }

  bool ReaderReplaceable() const override { return true; }

 protected:
  std::mutex access_;
};

class threadSafeSingPacketConn final : public threadSafePacketConn, public platform::bufio::BufferPacketConn {
 public:
  threadSafeSingPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<platform::bufio::BufferPacketConn> bpc)
      : threadSafePacketConn(std::move(pc)), bpc_(std::move(bpc)) {}

  PacketResult ReadPacket(platform::buf::Buffer& b) override { return bpc_->ReadPacket(b); }
  Error WritePacket(platform::buf::Buffer& b, const Addr& addr) override {
    std::lock_guard lk(access_);
    return bpc_->WritePacket(b, addr);
  }

 private:
  std::shared_ptr<platform::bufio::BufferPacketConn> bpc_;
};

}  // namespace zantor::common::net::packet
