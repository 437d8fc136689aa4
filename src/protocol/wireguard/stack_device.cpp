#include "protocol/wireguard/stack_device.h"

#include <cstring>

namespace zantor::protocol::wireguard {

namespace netstack = platform::netstack;
namespace wg = platform::wireguard;

// The packets the stack sent, for Read.
struct StackDevice::Outbound {
  std::mutex mu;
  std::condition_variable cv;
  // Under mu.
  std::deque<std::vector<uint8_t>> queue;
  std::vector<std::vector<uint8_t>> spare;  // taken packets' buffers, for reuse
  bool closed = false;
  size_t waiting = 0;     // Reads asleep on cv
  bool signaled = false;  // one of them has been woken and has not run yet

  // False when the queue is full or closed. Called with the core locked.
  bool push(std::span<const uint8_t> p) {
    bool wake;
    {
      std::lock_guard lk(mu);
      if (closed || queue.size() >= kOutboundQueue) return false;
      std::vector<uint8_t> b;
      if (!spare.empty()) {
        b = std::move(spare.back());
        spare.pop_back();
      }
      b.assign(p.begin(), p.end());
      queue.push_back(std::move(b));
      // One wake per sleep, not per packet: the woken Read takes what
      // queued up meanwhile.
      wake = waiting > 0 && !signaled;
      if (wake) signaled = true;
    }
    if (wake) cv.notify_one();
    return true;
  }

  // Holding mu: a Read sleeps until a packet comes or the queue closes.
  void wait(std::unique_lock<std::mutex>& lk) {
    while (queue.empty() && !closed) {
      ++waiting;
      cv.wait(lk);
      --waiting;
      signaled = false;
    }
  }

  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

Result<std::shared_ptr<StackDevice>> StackDevice::New(const std::vector<Prefix>& prefixes, uint32_t mtu) {
  auto d = std::shared_ptr<StackDevice>(new StackDevice());
  d->mtu_ = mtu;
  d->outbound_ = std::make_shared<Outbound>();
  // The stack calls this with its core locked: it must not wait.
  auto out = d->outbound_;
  std::weak_ptr<StackDevice> weak = d;
  auto output = [out, weak](std::span<const uint8_t> p) {
    if (!out->push(p)) {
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
  size_t room = std::min(bufs.size(), sizes.size());
  if (closed_ || room == 0) return wg::ErrClosedFile();
  Outbound& o = *outbound_;
  std::unique_lock lk(o.mu);
  o.wait(lk);
  if (o.closed) return wg::ErrClosedFile();
  size_t count = 0;
  while (count < room && !o.queue.empty()) {
    std::vector<uint8_t> p = std::move(o.queue.front());
    o.queue.pop_front();
    std::span<uint8_t> b = bufs[count];
    size_t n = offset < b.size() ? std::min(p.size(), b.size() - offset) : 0;
    if (n) std::memcpy(b.data() + offset, p.data(), n);
    sizes[count++] = n;
    if (o.spare.size() < kBatch) o.spare.push_back(std::move(p));
  }
  // What this Read had no room for goes to another one asleep, if any.
  if (!o.queue.empty() && o.waiting > 0 && !o.signaled) {
    o.signaled = true;
    o.cv.notify_one();
  }
  return count;
}

std::pair<size_t, Error> StackDevice::Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  // Empty packets are skipped, not counted; the rest go in by runs.
  std::span<const uint8_t> run[kBatch];
  size_t count = 0, queued = 0;
  auto flush = [&]() -> Error {
    if (closed_) return wg::ErrClosedFile();
    auto [n, e] = stack_->Input(std::span<const std::span<const uint8_t>>(run, queued));
    count += n;
    queued = 0;
    return e ? wg::ErrClosedFile() : Error{};
  };
  for (auto b : bufs) {
    if (b.size() <= offset) continue;
    run[queued++] = b.subspan(offset);
    if (queued == kBatch) {
      if (Error e = flush()) return {count, e};
    }
  }
  if (queued) {
    if (Error e = flush()) return {count, e};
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
    outbound_->close();
    if (stack_) stack_->Close();
  });
  return {};
}

}  // namespace zantor::protocol::wireguard
