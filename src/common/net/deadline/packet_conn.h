// Read-deadline emulation for packet connections, with the same scheme as
// Conn: while a read deadline is set, a background task reads one datagram
// and the caller waits for it or the deadline. Three kinds of read share
// one mailbox: ReadFrom, ReadPacket (buffer packet connections) and
// WaitReadPacket (through a read waiter). A cached datagram is handed only
// to a read of its own kind; a read of another kind sleeps until it is taken
// or its own deadline passes.
//
// The wrapper comes in the richest shape the wrapped connection supports,
// so abilities found with dynamic_cast stay truthful: NetPacketConn (plain),
// EnhancePacketConn, SingPacketConn (buffer operations) and
// EnhanceSingPacketConn (both).
#pragma once

#include <atomic>
#include <memory>

#include "platform/buf/buf.h"
#include "common/net/deadline/mailbox.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/packet/packet.h"
#include "platform/bufio/conn.h"
#include "platform/bufio/packet.h"

namespace zantor::common::net::deadline {

using platform::bufio::Layer;
using platform::net::Addr;
using platform::net::PacketResult;
using runtime::Error;

enum class packetReadKind { ReadFrom, ReadPacket, WaitReadPacket };

// A cached packet read, whichever call made it (ReadFrom, ReadPacket or
// WaitReadPacket), in one record told apart by kind.
struct packetReadResult {
  packetReadKind kind = packetReadKind::ReadFrom;
  platform::buf::Buffer buffer;
  Addr addr;
  Error err;
};

// The state and reads shared by every shape and by its read waiters.
class netPacketCore {
 public:
  explicit netPacketCore(platform::net::PacketConnPtr pc);

  PacketResult ReadFrom(std::span<uint8_t> p);
  PacketResult ReadPacket(platform::buf::Buffer& b);
  platform::bufio::WaitPacketResult WaitReadPacket(const platform::bufio::PacketReadWaiterPtr& waiter);
  Error SetReadDeadline(runtime::TimePoint t);
  bool ReaderReplaceable() const;

  const platform::net::PacketConnPtr& Conn() const { return pc_; }
  const std::shared_ptr<platform::bufio::BufferPacketConn>& BufferConn() const { return bpc_; }

 private:
  using item = std::optional<packetReadResult>;

  template <class R, class Deliver, class Direct, class Background, class Fail>
  R readLoop(packetReadKind kind, Deliver deliver, Direct direct, Background background, Fail fail);
  bool noDeadline() const { return IsNoDeadline(deadline_.load()); }

  platform::net::PacketConnPtr pc_;
  std::shared_ptr<platform::bufio::BufferPacketConn> bpc_;
  std::atomic<runtime::TimePoint> deadline_{runtime::kNoDeadline};
  PipeDeadline pipeDeadline_;
  std::atomic<bool> disablePipe_{false};
  std::atomic<bool> inRead_{false};
  std::shared_ptr<mailbox<item>> resultCh_;
};

template <class Base>
class netPacketConnT : public Base,
                       public platform::bufio::WithUpstream,
                       public platform::bufio::ReaderWithUpstream,
                       public platform::bufio::WriterWithUpstream {
 public:
  explicit netPacketConnT(std::shared_ptr<netPacketCore> core) : core_(std::move(core)) {}

  PacketResult ReadFrom(std::span<uint8_t> p) override { return core_->ReadFrom(p); }
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) override {
    return core_->Conn()->WriteTo(p, addr);
  }
  Error Close() override { return core_->Conn()->Close(); }
  Addr LocalAddr() const override { return core_->Conn()->LocalAddr(); }
  // Not emulated: the wrapped connection's own deadlines.
  Error SetDeadline(runtime::TimePoint t) override { return core_->Conn()->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return core_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return core_->Conn()->SetWriteDeadline(t); }

  Layer Upstream() const override { return core_->Conn(); }
  bool ReaderReplaceable() const override { return core_->ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

 protected:
  std::shared_ptr<netPacketCore> core_;
};

class NetPacketConn : public netPacketConnT<platform::net::PacketConn> {
 public:
  using netPacketConnT::netPacketConnT;
};

class EnhancePacketConn : public netPacketConnT<packet::EnhancePacketConn> {
 public:
  using netPacketConnT::netPacketConnT;
  // Nothing in the engine calls it; it reads through the emulated ReadFrom
  // so the read deadline applies.
  packet::WaitReadFromResult WaitReadFrom() override { return packet::WaitReadFromVia(*this); }
};

// A read waiter whose reads share the connection's deadline and mailbox.
class singPacketReadWaiter final : public platform::bufio::PacketReadWaiter,
                                   public platform::bufio::WithUpstream {
 public:
  singPacketReadWaiter(std::shared_ptr<netPacketCore> core, platform::bufio::PacketReadWaiterPtr waiter)
      : core_(std::move(core)), waiter_(std::move(waiter)) {}
  bool InitializeReadWaiter(const platform::bufio::ReadWaitOptions& options) override {
    return waiter_->InitializeReadWaiter(options);
  }
  platform::bufio::WaitPacketResult WaitReadPacket() override { return core_->WaitReadPacket(waiter_); }
  Layer Upstream() const override { return waiter_; }

 private:
  std::shared_ptr<netPacketCore> core_;
  platform::bufio::PacketReadWaiterPtr waiter_;
};

template <class Shape>
class withBuffers final : public Shape,
                          public platform::bufio::BufferPacketConn,
                          public platform::bufio::PacketReadWaitCreator {
 public:
  using Shape::Shape;
  PacketResult ReadPacket(platform::buf::Buffer& b) override { return this->core_->ReadPacket(b); }
  Error WritePacket(platform::buf::Buffer& b, const Addr& addr) override {
    return this->core_->BufferConn()->WritePacket(b, addr);
  }
  // A waiter over the wrapped connection's own waiter, when it has one.
  platform::bufio::PacketReadWaiterPtr CreateReadWaiter() override {
    auto w = platform::bufio::CreatePacketReadWaiter(this->core_->Conn());
    if (!w) return nullptr;
    return std::make_shared<singPacketReadWaiter>(this->core_, std::move(w));
  }
};
using SingPacketConn = withBuffers<NetPacketConn>;
using EnhanceSingPacketConn = withBuffers<EnhancePacketConn>;

// pc wrapped in the richest shape it supports.
platform::net::PacketConnPtr NewNetPacketConn(platform::net::PacketConnPtr pc);
// An extended packet connection wrapped; the result is extended too.
packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc);

}  // namespace zantor::common::net::deadline
