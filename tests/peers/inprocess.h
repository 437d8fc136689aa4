// What the interop suites use to drive an adapter in the test process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "adapter/outbound/base.h"
#include "adapter/parser.h"
#include "constant/constant.h"
#include "platform/json/reader.h"
#include "platform/net/conn.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/io.h"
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

// The adapter behind the parser's wrappers (auto-close), as A; null when
// the proxy is of another kind.
template <class A>
A* AdapterAs(const zantor::constant::ProxyPtr& p) {
  auto a = p->Adapter();
  if (auto* ac = dynamic_cast<zantor::adapter::outbound::AutoCloseProxyAdapter*>(a.get())) a = ac->Inner();
  return dynamic_cast<A*>(a.get());
}

// Writes req to c and reads to the end of the stream (30 s at the most):
// what came, followed by "error: <text>" when the stream ended otherwise
// than cleanly; "write error: <text>" when the request did not go out.
inline std::string HttpExchange(const zantor::platform::net::ConnPtr& c, const std::string& req) {
  using namespace std::chrono_literals;
  if (auto w = c->Write(zantor::runtime::AsBytes(req)); w.err) return "write error: " + w.err.Text();
  c->SetReadDeadline(zantor::runtime::DeadlineAfter(30s));
  std::string got;
  uint8_t buf[16384];
  for (;;) {
    auto r = c->Read(buf);
    if (r.err) {
      if (zantor::runtime::Is(r.err, zantor::runtime::ErrEOF)) return got;
      return got + "error: " + r.err.Text();
    }
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
}

// The same over a stream through p to 127.0.0.1:port; "error: <text>" when
// the dial fails.
inline std::string StreamExchange(const zantor::constant::ProxyPtr& p, uint16_t port, const std::string& req,
                                  const zantor::runtime::Context& ctx = zantor::runtime::Background()) {
  zantor::constant::Metadata m;
  m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
  m.DstPort = port;
  auto c = p->DialContext(ctx, m);
  if (!c) return "error: " + c.error().Text();
  return HttpExchange(*c, req);
}

// A stream through p and the connection it makes to a listener of the
// test, for the contract suite; the pair keeps p. A proxy that sends its
// request with the first write (requestOnWrite) gets an empty one, so that
// its server dials before the listener waits.
inline zantor::runtime::Result<zantor::platform::net::nettest::ConnPair> StreamPairThrough(
    const zantor::constant::ProxyPtr& p, bool requestOnWrite = false) {
  namespace net = zantor::platform::net;
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = (*ln)->Addr().port;
  auto a = p->DialContext(zantor::runtime::Background(), m);
  if (!a) return a.error();
  if (requestOnWrite) {
    if (auto w = (*a)->Write({}); w.err) return w.err;
  }
  auto b = (*ln)->Accept();
  (*ln)->Close();
  if (!b) return b.error();
  return net::nettest::ConnPair{*a, *b, p};
}

// A UDP session through the adapter of a proxy map (as
// UdpSessionSkippingVerify) and the plain socket it talks to, for the
// contract suite.
inline zantor::runtime::Result<zantor::platform::net::nettest::PacketPair> PacketPairSkippingVerify(
    const std::string& proxy) {
  namespace net = zantor::platform::net;
  auto peer = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!peer) return peer.error();
  auto a = UdpSessionSkippingVerify(proxy, (*peer)->LocalAddr().addrPort.port);
  if (!a) return a.error();
  return net::nettest::PacketPair{a->second, *peer, (*peer)->LocalAddr(), a->first};
}

}  // namespace peers
