// The userspace IP stack device: a layer-3 tunnel on one side (packets in
// through Write, packets out through Read), ordinary TCP and UDP sockets on
// the other (DialContext, ListenPacket, ListenTCP). WireGuard hands it to
// its device as the packet device; MASQUE and OpenVPN pump packets between
// it and their tunnels through the same Read and Write.
//
// Packets the stack sends wait in a queue of 256 for the tunnel's reader.
// The stack's core must never wait inside its own callbacks, so a packet
// that finds the queue full is dropped (TCP sends it again); with the
// packaged stack's 64 KiB send buffers one connection never fills it.
// A Read takes every queued packet its buffers have room for, and wakes
// only when the queue was empty; a Write hands all its packets to the
// stack at once (see Stack::Input).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netstack/stack.h"
#include "platform/wireguard/tun.h"
#include "runtime/context.h"

namespace zantor::protocol::wireguard {

using platform::net::AddrPort;
using platform::net::IP;
using platform::netstack::Prefix;
using runtime::Context;
using runtime::Error;
using runtime::Result;

// The device as its users see it: the packet device of a tunnel, plus
// sockets inside the tunnel.
class Device : public platform::wireguard::TunDevice {
 public:
  // Posts the up event (the WireGuard device comes up on it).
  virtual Error Start() = 0;
  // A TCP ("tcp", "tcp4", "tcp6") or connected UDP ("udp", ...) connection
  // to dst, whose family decides the socket's (not the network text).
  virtual Result<platform::net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                                     const AddrPort& dst) = 0;
  // An unconnected UDP socket of dst's family.
  virtual Result<platform::net::PacketConnPtr> ListenPacket(const Context& ctx, const AddrPort& dst) = 0;
  // A TCP listener inside the tunnel (port 0: any).
  virtual Result<std::shared_ptr<platform::netstack::Listener>> ListenTCP(const AddrPort& local) = 0;
  virtual IP Inet4Address() const = 0;
  virtual IP Inet6Address() const = 0;
};
using DevicePtr = std::shared_ptr<Device>;

class StackDevice final : public Device, public std::enable_shared_from_this<StackDevice> {
 public:
  static constexpr size_t kOutboundQueue = 256;
  // The packets a caller may ask one Read for.
  static constexpr size_t kBatch = 64;

  // prefixes: at least one; the last IPv4 and the last IPv6 address are
  // the local addresses of sockets.
  static Result<std::shared_ptr<StackDevice>> New(const std::vector<Prefix>& prefixes, uint32_t mtu);
  ~StackDevice() override;

  Error Start() override;
  Result<platform::net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                             const AddrPort& dst) override;
  Result<platform::net::PacketConnPtr> ListenPacket(const Context& ctx, const AddrPort& dst) override;
  Result<std::shared_ptr<platform::netstack::Listener>> ListenTCP(const AddrPort& local) override;
  IP Inet4Address() const override { return stack_->Addr4(); }
  IP Inet6Address() const override { return stack_->Addr6(); }

  size_t BatchSize() override { return kBatch; }
  Error Close() override;
  runtime::Chan<platform::wireguard::TunEvent>& Events() override { return events_; }
  Result<int> MTU() override { return int(mtu_); }
  Result<std::string> Name() override { return std::string("zantor-stack"); }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  std::pair<size_t, Error> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override;

  // Packets the stack sent while the queue was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  StackDevice() = default;
  std::shared_ptr<platform::netstack::Stack> stack_;
  uint32_t mtu_ = 0;
  runtime::Chan<platform::wireguard::TunEvent> events_{1};
  struct Outbound;
  std::shared_ptr<Outbound> outbound_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace zantor::protocol::wireguard
