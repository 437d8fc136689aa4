// The OpenVPN link: one connection to the server that moves whole OpenVPN
// packets (one datagram each on UDP, a 16-bit length before each on TCP),
// and the demultiplexer that reads it in a task of its own and sorts every
// packet into a control queue or a data queue by its first byte.
#pragma once

#include <memory>
#include <mutex>

#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/sync.h"
#include "transport/openvpn/packet.h"

namespace zantor::transport::openvpn {

using runtime::Context;

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Error Close() = 0;
  virtual platform::net::Addr LocalAddr() const = 0;
  virtual Result<Bytes> ReadPacket(const Context& ctx) = 0;
  virtual platform::net::Addr RemoteAddr() const = 0;
  virtual Error WritePacket(const Context& ctx, ByteView packet) = 0;
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// UDP: conn is a connected datagram socket.
PacketIOPtr NewDatagramPacketIO(platform::net::ConnPtr conn);
PacketIOPtr NewTCPPacketIO(platform::net::ConnPtr conn);

// A time-out of the link while ctx has ended is ctx's error.
Error contextIOError(const Context& ctx, const Error& err);

class PacketMux final : public PacketIO, public std::enable_shared_from_this<PacketMux> {
 public:
  static constexpr size_t kControlQueue = 64;
  static constexpr size_t kDataQueue = 256;

  explicit PacketMux(PacketIOPtr io);
  // Runs until ctx ends, the link fails or the demultiplexer closes; closes
  // the demultiplexer on the way out.
  void Run(const Context& ctx);
  Result<Bytes> ReadPacket(const Context& ctx) override;
  Result<Bytes> ReadDataPacket(const Context& ctx);
  // A data packet already queued, without waiting.
  bool TryReadDataPacket(Bytes& out) { return data_.TryRecv(out) == runtime::ChanStatus::Ok; }
  Error WritePacket(const Context& ctx, ByteView packet) override { return io_->WritePacket(ctx, packet); }
  Error Close() override;
  platform::net::Addr LocalAddr() const override { return io_->LocalAddr(); }
  platform::net::Addr RemoteAddr() const override { return io_->RemoteAddr(); }
  // Why Run ended (empty while it runs or when it ended by Close).
  Error RunError() const;

  static bool IsControlByte(uint8_t b) { return (b >= 8 && b <= 47) || (b >= 56 && b <= 71) || (b >= 80 && b <= 95); }

 private:
  PacketIOPtr io_;
  runtime::Chan<Bytes> control_{kControlQueue};
  runtime::Chan<Bytes> data_{kDataQueue};
  std::once_flag once_;
  mutable std::mutex mu_;
  Error runErr_;
};

}  // namespace zantor::transport::openvpn
