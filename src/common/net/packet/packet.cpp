/*
 * Gives a packet connection the EnhancePacketConn shape and stacks the reference-holding or
 * write-locking wrapper on top. Both stacking factories look for buffer operations on the
 * connection they were given, then build on the result of NewEnhancePacketConn. A null connection
 * yields null.
 */
#include "common/net/packet/packet.h"

namespace zantor::common::net::packet {

namespace {

// The largest datagram a packet connection can deliver.
constexpr size_t kMaxDatagram = 65535;

WaitReadFromResult waitRead(const std::function<PacketResult(std::span<uint8_t>)>& read) {
  // Shared because the release function must be copyable and has to keep the buffer alive while
  // the caller reads data.
  auto b = std::make_shared<platform::buf::Buffer>(platform::buf::NewSize(kMaxDatagram));
  PacketResult r = read(b->FreeBytes());
  // No data is handed out here, so release does nothing but can still be called.
  if (r.err) return {{}, [] {}, r.addr, r.err};
  b->Extend(std::min(r.n, b->FreeLen()));
  return {b->Bytes(), [b] { b->Release(); }, r.addr, {}};
}

}  // namespace

WaitReadFromResult WaitReadFromVia(platform::net::PacketConn& pc) {
  return waitRead([&](std::span<uint8_t> p) { return pc.ReadFrom(p); });
}

WaitReadFromResult enhanceUDPConn::WaitReadFrom() {
  return waitRead([&](std::span<uint8_t> p) { return c_->ReadFrom(p); });
}

EnhancePacketConnPtr NewEnhancePacketConn(platform::net::PacketConnPtr pc) {
  if (!pc) return nullptr;
  if (auto udp = std::dynamic_pointer_cast<platform::net::UdpConn>(pc)) {
    return std::make_shared<enhanceUDPConn>(std::move(udp));
  }
  // Tested before the buffer case: an enhanceSingPacketConn matches both, and would otherwise be
  // wrapped a second time.
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
  if (std::dynamic_pointer_cast<platform::bufio::BufferPacketConn>(pc)) {
    return std::make_shared<enhanceSingPacketConn>(std::move(pc));
  }
  return std::make_shared<enhancePacketConn>(std::move(pc));
}

EnhancePacketConnPtr NewRefPacketConn(platform::net::PacketConnPtr pc, std::shared_ptr<void> ref) {
  if (!pc) return nullptr;
  // Must come before pc is moved from on the next line.
  auto bpc = std::dynamic_pointer_cast<platform::bufio::BufferPacketConn>(pc);
  auto e = NewEnhancePacketConn(std::move(pc));
  if (bpc) return std::make_shared<refSingPacketConn>(std::move(e), std::move(ref), std::move(bpc));
  return std::make_shared<refPacketConn>(std::move(e), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(platform::net::PacketConnPtr pc) {
  if (!pc) return nullptr;
  // The wrapper calls bpc directly, so its WritePacket has to take the lock itself.
  auto bpc = std::dynamic_pointer_cast<platform::bufio::BufferPacketConn>(pc);
  auto e = NewEnhancePacketConn(std::move(pc));
  if (bpc) return std::make_shared<threadSafeSingPacketConn>(std::move(e), std::move(bpc));
  return std::make_shared<threadSafePacketConn>(std::move(e));
}

}  // namespace zantor::common::net::packet
