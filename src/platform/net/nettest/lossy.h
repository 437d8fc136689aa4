// A lossy packet connection for tests: datagrams written through it are
// dropped, held back behind the next one, or sent twice, each decided by
// a generator seeded by the test, so a run's pattern of losses repeats.
// Reads pass through. It stands in for a lossy link where the kernel
// offers no traffic shaping; LossyRelay puts such a link in front of a
// server's UDP port.
//
//   auto lossy = std::make_shared<LossyPacketConn>(udp, Lossy{.drop = 0.05, .seed = 7});
#pragma once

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
};

// A UDP relay on 127.0.0.1 in front of a server port: datagrams from the
// client go to the server and the server's answers to the last client seen,
// each way through a LossyPacketConn (seeds seed and seed + 1).
struct LossyRelay {
  std::shared_ptr<UdpConn> front, back;
  std::shared_ptr<LossyPacketConn> toClient, toServer;
  Addr server;
  std::mutex mu;
  std::optional<Addr> client;
  std::thread up, down;

  LossyRelay(uint16_t serverPort, Lossy l) {
    front = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    back = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    server = Addr::Udp({IP::V4(127, 0, 0, 1), serverPort});
    toServer = std::make_shared<LossyPacketConn>(back, l);
    l.seed += 1;
    toClient = std::make_shared<LossyPacketConn>(front, l);
    up = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = front->ReadFrom(buf);
        if (r.err) return;
        {
          std::lock_guard lk(mu);
          client = r.addr;
        }
        toServer->WriteTo(std::span(buf).first(r.n), server);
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
        if (to) toClient->WriteTo(std::span(buf).first(r.n), *to);
      }
    });
  }
  ~LossyRelay() {
    front->Close();
    back->Close();
    up.join();
    down.join();
  }
  uint16_t Port() const { return front->LocalAddr().addrPort.port; }
};

}  // namespace zantor::platform::net::nettest
