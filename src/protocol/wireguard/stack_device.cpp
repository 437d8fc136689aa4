#include "protocol/wireguard/stack_device.h"

#include <cstring>

namespace zantor::protocol::wireguard {

namespace netstack = platform::netstack;
namespace wg = platform::wireguard;

Result<std::shared_ptr<StackDevice>> StackDevice::New(const std::vector<Prefix>& prefixes, uint32_t mtu) {
  auto d = std::shared_ptr<StackDevice>(new StackDevice());
  d->mtu_ = mtu;
  d->outbound_ = std::make_shared<runtime::Chan<std::vector<uint8_t>>>(kOutboundQueue);
  // The stack calls this with its core locked: it must not wait.
  auto out = d->outbound_;
  std::weak_ptr<StackDevice> weak = d;
  auto output = [out, weak](std::span<const uint8_t> p) {
    if (out->TrySend(std::vector<uint8_t>(p.begin(), p.end())) != runtime::ChanStatus::Ok) {
      if (auto self = weak.lock()) self->dropped_++;
    }
  };
  for (const auto& p : prefixes) {
    if (!p.addr.IsValid()) return Error::New("parse local address: invalid address");
  }
  auto s = netstack::Stack::New(prefixes, mtu, std::move(output));
  if (!s) return s.error();
  d->stack_ = std::move(s).value();
  return d;
}

StackDevice::~StackDevice() {
  Close();
}

Error StackDevice::Start() {
  events_.TrySend(wg::TunEvent::Up);
  return {};
}

Result<size_t> StackDevice::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  if (closed_ || bufs.empty() || sizes.empty()) return wg::ErrClosedFile();
  std::vector<uint8_t> p;
  if (outbound_->Recv(p) != runtime::ChanStatus::Ok || closed_) return wg::ErrClosedFile();
  std::span<uint8_t> b = bufs[0];
  size_t n = offset < b.size() ? std::min(p.size(), b.size() - offset) : 0;
  if (n) std::memcpy(b.data() + offset, p.data(), n);
  sizes[0] = n;
  return size_t(1);
}

std::pair<size_t, Error> StackDevice::Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  size_t count = 0;
  for (auto b : bufs) {
    if (b.size() <= offset) continue;
    if (closed_) return {count, wg::ErrClosedFile()};
    if (Error e = stack_->Input(b.subspan(offset))) return {count, wg::ErrClosedFile()};
    ++count;
  }
  return {count, {}};
}

Result<platform::net::ConnPtr> StackDevice::DialContext(const Context& ctx, std::string_view network,
                                                        const AddrPort& dst) {
  bool v4 = dst.ip.Is4();
  AddrPort local{v4 ? stack_->Addr4() : stack_->Addr6(), 0};
  if (network.starts_with("tcp")) return stack_->DialTCP(ctx, local, dst);
  if (network.starts_with("udp")) return stack_->DialUDP(local, dst);
  return Error::New("unknown network: " + std::string(network));
}

Result<platform::net::PacketConnPtr> StackDevice::ListenPacket(const Context&, const AddrPort& dst) {
  AddrPort local{dst.ip.Is4() ? stack_->Addr4() : stack_->Addr6(), 0};
  if (!local.ip.IsValid()) {
    // No address of that family: a socket of the family with no address.
    local.ip = dst.ip.Is4() ? IP::V4(0, 0, 0, 0) : *IP::Parse("::");
  }
  return stack_->ListenUDP(local);
}

Result<std::shared_ptr<platform::netstack::Listener>> StackDevice::ListenTCP(const AddrPort& local) {
  return stack_->ListenTCP(local);
}

Error StackDevice::Close() {
  std::call_once(closeOnce_, [&] {
    closed_ = true;
    events_.Close();
    outbound_->Close();
    if (stack_) stack_->Close();
  });
  return {};
}

}  // namespace zantor::protocol::wireguard
