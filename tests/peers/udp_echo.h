// A UDP echo on loopback for the suites that carry UDP through a proxy, and
// the round-trip check through a proxy's packet connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/udp.h"
#include "runtime/context.h"

namespace peers {

// Sends every datagram back to where it came from, up to 70,000 bytes.
struct UdpEcho {
  std::shared_ptr<zantor::platform::net::UdpConn> udp;
  std::thread task;
  UdpEcho() {
    namespace net = zantor::platform::net;
    udp = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    task = std::thread([u = udp] {
      std::vector<uint8_t> buf(70000);
      for (;;) {
        auto r = u->ReadFrom(buf);
        if (r.err) return;
        u->WriteTo(std::span(buf.data(), r.n), r.addr);
      }
    });
  }
  ~UdpEcho() {
    udp->Close();
    task.join();
  }
  uint16_t Port() const { return udp->LocalAddr().addrPort.port; }
};

// Sends a patterned payload of each size through pc to 127.0.0.1:to and
// checks that the same bytes come back from that address (within 10 s in
// all). name labels the failures.
inline void ExpectEchoRoundTrips(const std::string& name, const zantor::platform::net::PacketConnPtr& pc, uint16_t to,
                                 const std::vector<size_t>& sizes) {
  namespace net = zantor::platform::net;
  const net::Addr addr = net::Addr::Udp(net::AddrPort{net::IP::V4(127, 0, 0, 1), to});
  pc->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::seconds(10)));
  for (size_t n : sizes) {
    std::vector<uint8_t> msg(n);
    for (size_t i = 0; i < n; ++i) msg[i] = uint8_t(i * 7 + n);
    auto w = pc->WriteTo(msg, addr);
    ASSERT_FALSE(w.err) << name << " " << n << ": " << w.err.Text();
    std::vector<uint8_t> buf(70000);
    auto r = pc->ReadFrom(buf);
    ASSERT_FALSE(r.err) << name << " " << n << ": " << r.err.Text();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r.n), msg) << name << " " << n;
    EXPECT_EQ(r.addr.addrPort, addr.addrPort) << name;
  }
}

}  // namespace peers
