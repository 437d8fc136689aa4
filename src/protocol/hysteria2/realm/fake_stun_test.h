// A STUN server for the package's tests: a UDP socket on loopback that
// answers binding request n (from 1) as its policy says, with the mapped
// address it was given as XOR-MAPPED-ADDRESS, as MAPPED-ADDRESS only, or
// not at all.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/net/udp.h"
#include "protocol/hysteria2/realm/stun/stun.h"

namespace zantor::protocol::hysteria2::realm::realmtest {

namespace net = platform::net;

inline std::vector<uint8_t> BindingAnswer(const stun::TransactionID& id, const net::AddrPort& mapped,
                                          bool xorMapped) {
  auto addr = mapped.ip.Bytes();
  uint8_t len = static_cast<uint8_t>(4 + addr.size());
  std::vector<uint8_t> m{0x01, 0x01, 0x00, static_cast<uint8_t>(4 + len), 0x21, 0x12, 0xa4, 0x42};
  m.insert(m.end(), id.begin(), id.end());
  std::vector<uint8_t> mask(m.begin() + 4, m.end());
  m.insert(m.end(), {0x00, static_cast<uint8_t>(xorMapped ? 0x20 : 0x01), 0x00, len, 0x00,
                     static_cast<uint8_t>(addr.size() == 4 ? 1 : 2)});
  uint16_t port = xorMapped ? mapped.port ^ 0x2112 : mapped.port;
  m.push_back(port >> 8);
  m.push_back(port & 0xff);
  for (size_t i = 0; i < addr.size(); ++i) m.push_back(addr[i] ^ (xorMapped ? mask[i] : 0));
  return m;
}

enum class StunAnswer { Xor, MappedOnly, None };

class FakeStun {
 public:
  FakeStun(std::function<StunAnswer(int)> policy, net::AddrPort mapped, bool ipv6 = false)
      : policy_(std::move(policy)), mapped_(mapped) {
    conn_ = *net::ListenUdp({ipv6 ? *net::IP::Parse("::1") : net::IP::V4(127, 0, 0, 1), 0});
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStun() {
    conn_->Close();
    thread_.join();
  }
  net::AddrPort Addr() const { return conn_->LocalAddr().addrPort; }
  int Requests() const { return requests_; }
  // Answers sent so far, and requests dealt with (answered or dropped).
  int Answers() const { return answers_; }
  int Handled() const { return handled_; }

 private:
  void serve() {
    std::vector<uint8_t> buf(1500);
    for (;;) {
      auto r = conn_->ReadFrom(buf);
      if (r.err) return;
      auto m = stun::Decode(std::span(buf).first(r.n));
      if (!m) continue;
      StunAnswer a = policy_(++requests_);
      if (a != StunAnswer::None) {
        (void)conn_->WriteTo(BindingAnswer(m->TransactionID, mapped_, a == StunAnswer::Xor), r.addr);
        ++answers_;
      }
      ++handled_;
    }
  }
  std::function<StunAnswer(int)> policy_;
  net::AddrPort mapped_;
  std::shared_ptr<net::UdpConn> conn_;
  std::atomic<int> requests_{0}, answers_{0}, handled_{0};
  std::thread thread_;
};

}  // namespace zantor::protocol::hysteria2::realm::realmtest
