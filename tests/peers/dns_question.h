// The DNS question the suites send through a proxy's UDP path, and the
// check of the answer their DNS peer gives (proxy_peers' unbound and the
// like: example.test has the one A record 192.0.2.10).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/net/addr.h"
#include "platform/net/conn.h"
#include "runtime/context.h"

namespace peers {

// An A question for example.test with the id 0x1234.
inline constexpr uint8_t kExampleTestQuestion[] = {0x12, 0x34, 1,   0,   0,   1,   0,   0,   0,   0,
                                                   0,    0,    7,   'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                                   4,    't',  'e', 's', 't', 0,   0,   1,   0,   1};

// Sends the question through pc to target and checks that one answer with
// 192.0.2.10 comes back from that address within wait. Call it under
// ASSERT_NO_FATAL_FAILURE; a SCOPED_TRACE names the case.
inline void ExpectExampleTestAnswer(zantor::platform::net::PacketConn& pc, const zantor::platform::net::Addr& target,
                                    std::chrono::seconds wait = std::chrono::seconds(5)) {
  namespace net = zantor::platform::net;
  auto w = pc.WriteTo(kExampleTestQuestion, target);
  ASSERT_FALSE(w.err) << w.err.Text();
  // The payload's length, not the datagram's with the proxy's header.
  EXPECT_EQ(w.n, sizeof kExampleTestQuestion);
  pc.SetReadDeadline(zantor::runtime::DeadlineAfter(wait));
  uint8_t buf[2048];
  auto r = pc.ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.addr.String(), target.String());
  ASSERT_GE(r.n, 16u);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  EXPECT_EQ(buf[7], 1);  // one answer
  EXPECT_EQ(net::IP::FromBytes(std::span<const uint8_t>(buf + r.n - 4, 4)).String(), "192.0.2.10");
}

// The same with the DNS server at 127.0.0.1:dnsPort.
inline void ExpectExampleTestAnswer(zantor::platform::net::PacketConn& pc, uint16_t dnsPort,
                                    std::chrono::seconds wait = std::chrono::seconds(5)) {
  namespace net = zantor::platform::net;
  ExpectExampleTestAnswer(pc, net::Addr::Udp({net::IP::V4(127, 0, 0, 1), dnsPort}), wait);
}

}  // namespace peers
