// A lossy packet connection for tests: datagrams written through it are
// dropped, held back behind the next one, or sent twice, each decided by
// a generator seeded by the test, so a run's pattern of losses repeats.
// Reads pass through. It stands in for a lossy link where the kernel
// offers no traffic shaping; LossyRelay puts such a link in front of a
// server's UDP port.
//
//   auto lossy = std::make_shared<LossyPacketConn>(udp, Lossy{.drop = 0.05, .seed = 7});
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/udp.h"

namespace zantor::platform::net::nettest {

struct Lossy {
  double drop = 0;       // share of datagrams never sent
  double reorder = 0;    // share held back and sent after the next one
  double duplicate = 0;  // share sent twice
  uint64_t seed = 1;
};

class LossyPacketConn final : public PacketConn {
 public:
  LossyPacketConn(PacketConnPtr inner, Lossy l) : inner_(std::move(inner)), l_(l), rng_(l.seed) {}

  PacketResult ReadFrom(std::span<uint8_t> p) override { return inner_->ReadFrom(p); }

  // A datagram the link loses still counts as written, as on a real link.
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) override {
    std::lock_guard lk(mu_);
    ++offered_;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < l_.drop) {
      ++dropped_;
      return {p.size(), {}};
    }
    if (!held_ && u(rng_) < l_.reorder) {
      held_.emplace(Held{std::vector<uint8_t>(p.begin(), p.end()), addr});
      return {p.size(), {}};
    }
    IoResult r = inner_->WriteTo(p, addr);
    if (r.err) return r;
    if (u(rng_) < l_.duplicate) inner_->WriteTo(p, addr);
    if (held_) {
      inner_->WriteTo(held_->data, held_->addr);
      held_.reset();
    }
    return r;
  }

  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }

  size_t Dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  // Every datagram handed to WriteTo, lost or not.
  size_t Offered() {
    std::lock_guard lk(mu_);
    return offered_;
  }

 private:
  struct Held {
    std::vector<uint8_t> data;
    Addr addr;
  };
  PacketConnPtr inner_;
  Lossy l_;
  std::mutex mu_;
  std::mt19937_64 rng_;
  std::optional<Held> held_;
  size_t dropped_ = 0;
  size_t offered_ = 0;
};

// A fixed one-way delay for a relay's direction: datagrams handed to Send
// leave through the given connection delay after they arrived, in order. A
// real-time thread, since it stands in for the wire (benchmarks of round
// trips over a slow link), not for anything the code under test waits on.
class DelayLine {
 public:
  DelayLine(PacketConnPtr out, std::chrono::steady_clock::duration delay) : out_(std::move(out)), delay_(delay) {
    thread_ = std::thread([this] { run(); });
  }
  ~DelayLine() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Send(std::span<const uint8_t> p, const Addr& to) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back({std::chrono::steady_clock::now() + delay_, std::vector<uint8_t>(p.begin(), p.end()), to});
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> data;
    Addr to;
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      auto due = queue_.front().due;
      if (cv_.wait_until(lk, due, [&] { return closed_; })) return;
      Item it = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      out_->WriteTo(it.data, it.to);
      lk.lock();
    }
  }
  PacketConnPtr out_;
  std::chrono::steady_clock::duration delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool closed_ = false;
  std::thread thread_;
};

// A UDP relay on 127.0.0.1 in front of a server port: datagrams from the
// client go to the server and the server's answers to the last client seen,
// each way through a LossyPacketConn (seeds seed and seed + 1) and, with a
// delay, through a DelayLine (the round trip grows by twice the delay).
struct LossyRelay {
  std::shared_ptr<UdpConn> front, back;
  std::shared_ptr<LossyPacketConn> toClient, toServer;
  std::unique_ptr<DelayLine> delayUp, delayDown;
  Addr server;
  std::mutex mu;
  std::optional<Addr> client;
  std::thread up, down;

  LossyRelay(uint16_t serverPort, Lossy l, std::chrono::steady_clock::duration delay = {})
      : LossyRelay(AddrPort{IP::V4(127, 0, 0, 1), serverPort}, l, delay) {}
  // A server elsewhere (in a network namespace, say); the relay still
  // listens on 127.0.0.1.
  LossyRelay(AddrPort serverAddr, Lossy l, std::chrono::steady_clock::duration delay = {}) {
    front = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    back = *ListenUdp(*AddrPort::Parse(serverAddr.ip.IsLoopback() ? "127.0.0.1:0" : "0.0.0.0:0"));
    server = Addr::Udp(serverAddr);
    toServer = std::make_shared<LossyPacketConn>(back, l);
    l.seed += 1;
    toClient = std::make_shared<LossyPacketConn>(front, l);
    if (delay > delay.zero()) {
      delayUp = std::make_unique<DelayLine>(toServer, delay);
      delayDown = std::make_unique<DelayLine>(toClient, delay);
    }
    up = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = front->ReadFrom(buf);
        if (r.err) return;
        {
          std::lock_guard lk(mu);
          client = r.addr;
        }
        if (delayUp) {
          delayUp->Send(std::span(buf).first(r.n), server);
        } else {
          toServer->WriteTo(std::span(buf).first(r.n), server);
        }
      }
    });
    down = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = back->ReadFrom(buf);
        if (r.err) return;
        std::optional<Addr> to;
        {
          std::lock_guard lk(mu);
          to = client;
        }
        if (!to) continue;
        if (delayDown) {
          delayDown->Send(std::span(buf).first(r.n), *to);
        } else {
          toClient->WriteTo(std::span(buf).first(r.n), *to);
        }
      }
    });
  }
  ~LossyRelay() {
    front->Close();
    back->Close();
    up.join();
    down.join();
    delayUp.reset();
    delayDown.reset();
  }
  uint16_t Port() const { return front->LocalAddr().addrPort.port; }
};

}  // namespace zantor::platform::net::nettest
