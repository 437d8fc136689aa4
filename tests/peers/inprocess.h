// What the interop suites use to drive an adapter in the test process.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "adapter/parser.h"
#include "constant/constant.h"
#include "platform/net/conn.h"
#include "platform/json/reader.h"
#include "runtime/result.h"

namespace peers {

// How many times what occurs in text (overlapping occurrences count).
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The adapter of a proxy map (a JSON object), built in the test process.
// The test process trusts no test authority, so the map gets
// "skip-cert-verify": in-process dials skip the check, the binary's fetches
// verify.
inline zantor::runtime::Result<zantor::constant::ProxyPtr> ParseSkippingVerify(const std::string& proxy) {
  std::string trusted = proxy.substr(0, proxy.size() - 1) + R"(,"skip-cert-verify":true})";
  auto v = zantor::platform::json::ReadValue(trusted);
  if (!v) return zantor::runtime::Error::New("proxy map");
  return zantor::adapter::ParseProxy(*v->AsMap());
}

// The adapter of a proxy map as the binary would build it, or null with a
// test failure saying why.
inline zantor::constant::ProxyPtr ParseOrFail(const std::string& text) {
  auto v = zantor::platform::json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v) return nullptr;
  auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  return p.ok() ? *p : nullptr;
}

// A UDP session through the adapter p towards 127.0.0.1:to.
inline zantor::runtime::Result<zantor::platform::net::PacketConnPtr> UdpSessionThrough(
    const zantor::constant::ProxyPtr& p, uint16_t to) {
  zantor::constant::Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
  m.DstPort = to;
  auto pc = p->ListenPacketContext(zantor::runtime::Background(), m);
  if (!pc) return pc.error();
  return zantor::platform::net::PacketConnPtr(*pc);
}

// The same through the adapter of a proxy map (parsed as above); the adapter
// comes along, since the session may need it alive.
inline zantor::runtime::Result<std::pair<zantor::constant::ProxyPtr, zantor::platform::net::PacketConnPtr>>
UdpSessionSkippingVerify(const std::string& proxy, uint16_t to) {
  auto p = ParseSkippingVerify(proxy);
  if (!p) return p.error();
  auto pc = UdpSessionThrough(*p, to);
  if (!pc) return pc.error();
  return std::pair{*p, *pc};
}

}  // namespace peers
