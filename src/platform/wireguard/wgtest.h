// Test helpers: a packet device and a bind made of queues, so devices can
// talk to each other (or a test can play one side) without sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/encoding/hex.h"
#include "platform/net/nettest/wait.h"
#include "platform/wireguard/device.h"
#include "runtime/io.h"

namespace zantor::platform::wireguard::wgtest {

using Packet = std::vector<uint8_t>;

class MemTun final : public TunDevice {
 public:
  MemTun() { events_.TrySend(TunEvent::Up); }
  // Packets the device should send (what a local program wrote).
  runtime::Chan<Packet> out{1024};
  // Packets the device delivered.
  runtime::Chan<Packet> in{1024};

  // The packets one Read takes at most (those already queued after the
  // first).
  size_t batch = 1;

  size_t BatchSize() override { return batch; }
  Error Close() override {
    out.Close();
    in.Close();
    events_.Close();
    return {};
  }
  runtime::Chan<TunEvent>& Events() override { return events_; }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("memtun"); }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    Packet p;
    if (out.Recv(p) != runtime::ChanStatus::Ok) return ErrClosedFile();
    size_t count = 0, most = std::min({batch, bufs.size(), sizes.size()});
    do {
      size_t n = std::min(p.size(), bufs[count].size() - offset);
      std::memcpy(bufs[count].data() + offset, p.data(), n);
      sizes[count++] = n;
    } while (count < most && out.TryRecv(p) == runtime::ChanStatus::Ok);
    return count;
  }
  std::pair<size_t, Error> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    size_t n = 0;
    for (auto b : bufs) {
      if (b.size() <= offset) continue;
      in.TrySend(Packet(b.begin() + long(offset), b.end()));
      ++n;
    }
    return {n, {}};
  }

 private:
  runtime::Chan<TunEvent> events_{1};
};

// Waits (in real time, polling) until cond holds or limit passes: the
// devices work in tasks of their own.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return static_cast<bool>(net::nettest::Eventually(cond, "the device's state", limit));
}

// The next packet the device delivered to t, or an empty one when none
// came within limit.
inline Packet RecvPacket(MemTun& t, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Packet p;
  Eventually([&] { return t.in.TryRecv(p) == runtime::ChanStatus::Ok; }, limit);
  return p;
}

class MemEndpoint final : public Endpoint {
 public:
  explicit MemEndpoint(net::AddrPort ap) : ap_(ap) {}
  void ClearSrc() override {}
  net::IP DstIP() const override { return ap_.ip; }
  std::vector<uint8_t> DstToBytes() const override {
    auto b = ap_.ip.Bytes();
    std::vector<uint8_t> v(b.begin(), b.end());
    v.push_back(uint8_t(ap_.port));
    v.push_back(uint8_t(ap_.port >> 8));
    return v;
  }
  std::string DstToString() const override { return ap_.String(); }
  net::IP SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
  net::AddrPort Dst() const override { return ap_; }

 private:
  net::AddrPort ap_;
};

// A network of queue binds: each bind has an address; a datagram sent to
// an address lands in that bind's queue (if any), tagged with the sender's
// address. A tap sees (and may change or drop) every datagram.
class MemNet : public std::enable_shared_from_this<MemNet> {
 public:
  struct Datagram {
    Packet data;
    net::AddrPort from;
  };
  using Tap = std::function<bool(Datagram& d, const net::AddrPort& to)>;  // false drops

  void SetTap(Tap t) {
    std::lock_guard lk(mu_);
    tap_ = std::move(t);
  }
  void Deliver(Datagram d, const net::AddrPort& to);
  void Attach(const net::AddrPort& at, std::shared_ptr<runtime::Chan<Datagram>> q) {
    std::lock_guard lk(mu_);
    queues_[at] = std::move(q);
  }
  void Detach(const net::AddrPort& at) {
    std::lock_guard lk(mu_);
    queues_.erase(at);
  }

 private:
  std::mutex mu_;
  Tap tap_;
  std::map<net::AddrPort, std::shared_ptr<runtime::Chan<Datagram>>> queues_;
};

inline void MemNet::Deliver(Datagram d, const net::AddrPort& to) {
  std::shared_ptr<runtime::Chan<Datagram>> q;
  Tap tap;
  {
    std::lock_guard lk(mu_);
    auto it = queues_.find(to);
    if (it != queues_.end()) q = it->second;
    tap = tap_;
  }
  if (tap && !tap(d, to)) return;
  if (q) q->TrySend(std::move(d));
}

class MemBind final : public Bind {
 public:
  MemBind(std::shared_ptr<MemNet> net, net::AddrPort addr) : net_(std::move(net)), addr_(addr) {}
  size_t BatchSize() override { return 1; }
  Error Close() override {
    std::lock_guard lk(mu_);
    if (q_) q_->Close();
    net_->Detach(addr_);
    q_ = nullptr;
    return {};
  }
  Result<std::pair<std::vector<ReceiveFunc>, uint16_t>> Open(uint16_t) override {
    auto q = std::make_shared<runtime::Chan<MemNet::Datagram>>(4096);
    {
      std::lock_guard lk(mu_);
      q_ = q;
    }
    net_->Attach(addr_, q);
    opened_ = true;
    ReceiveFunc fn = [q](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<EndpointPtr> eps) -> Result<size_t> {
      MemNet::Datagram d;
      if (q->Recv(d) != runtime::ChanStatus::Ok) return runtime::ErrClosed;
      size_t n = std::min(d.data.size(), bufs[0].size());
      if (n) std::memcpy(bufs[0].data(), d.data.data(), n);
      sizes[0] = n;
      eps[0] = std::make_shared<MemEndpoint>(d.from);
      return size_t(1);
    };
    return std::pair{std::vector<ReceiveFunc>{fn}, addr_.port};
  }
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = net::AddrPort::Parse(text);
    if (!ap) return Error::New("bad endpoint");
    return EndpointPtr(std::make_shared<MemEndpoint>(*ap));
  }
  // See every Send call whole (its datagrams in order), before and after
  // the datagrams are delivered.
  std::function<void(const std::vector<Packet>&)> onSend;
  std::function<void(const std::vector<Packet>&)> afterSend;

  // The next n Send calls fail, sending nothing.
  void FailSends(int n) { failSends_ = n; }
  size_t Failed() const { return failed_; }

  Error Send(std::span<const std::span<uint8_t>> packets, const EndpointPtr& ep) override {
    int n = failSends_.load();
    while (n > 0 && !failSends_.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) {
      ++failed_;
      return Error::New("send failed for the test");
    }
    if (onSend) {
      std::vector<Packet> call;
      for (auto p : packets) call.emplace_back(p.begin(), p.end());
      onSend(call);
    }
    for (auto p : packets) net_->Deliver({Packet(p.begin(), p.end()), addr_}, ep->Dst());
    sent_ += packets.size();
    if (afterSend) {
      std::vector<Packet> call;
      for (auto p : packets) call.emplace_back(p.begin(), p.end());
      afterSend(call);
    }
    return {};
  }
  Error SetMark(uint32_t) override { return {}; }
  size_t Sent() const { return sent_; }
  bool Opened() const { return opened_; }

 private:
  std::shared_ptr<MemNet> net_;
  net::AddrPort addr_;
  std::mutex mu_;
  std::shared_ptr<runtime::Chan<MemNet::Datagram>> q_;
  std::atomic<size_t> sent_{0}, failed_{0};
  std::atomic<int> failSends_{0};
  std::atomic<bool> opened_{false};
};

// An IPv4 UDP packet (checksums left zero; nothing here checks them).
inline Packet Udp4(const char* src, const char* dst, uint16_t sport, uint16_t dport, std::string_view payload) {
  Packet p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  net::IP sip = *net::IP::Parse(src), dip = *net::IP::Parse(dst);
  auto s = sip.Bytes();
  auto d = dip.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

inline std::string Hex(std::span<const uint8_t> b) {
  return encoding::HexEncode(b);
}

}  // namespace zantor::platform::wireguard::wgtest
