/*
 * Spots traffic that the engine sent out and that came back in as a new connection. NewConn and
 * NewPacketConn record the local endpoint of an outgoing connection and return a wrapper that
 * removes the record on close; CheckConn and CheckPacketConn look up an incoming connection's
 * source among those records and reject a match. Copies of a Detector share one state, and a null
 * state turns all four into pass-throughs.
 */
#include "component/loopback/detector.h"

#include <cstdlib>
#include <optional>

#include "common/callback/callback.h"
#include "component/iface/iface.h"
#include "platform/bufio/conn.h"

namespace zantor::component::loopback {

namespace net = platform::net;
using runtime::Error;

const Error ErrReject = Error::New("reject loopback connection");

namespace {

bool envBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Read once at load, so changing the variable later has no effect in a running process.
const bool disabled = envBool("DISABLE_LOOPBACK_DETECTOR");

// The local endpoint of a connection as a destination, or nothing: the
// first layer, from the outside in, whose local address is an IP endpoint;
// only a layer that names its address instead is looked through.
std::optional<net::AddrPort> localEndpoint(platform::bufio::Layer l) {
  // The depth limit ends the walk even if the layers form a cycle.
  for (int depth = 0; l && depth < 64; ++depth) {
    net::Addr local = l.Conn() ? l.Conn()->LocalAddr() : l.PacketConn() ? l.PacketConn()->LocalAddr() : net::Addr{};
    constant::Metadata m;
    // SetRemoteAddr serves here as an address parser, which is why the local address ends up in
    // DstIP and DstPort. Unmapping gives the key the same form as the source that CheckConn looks
    // up.
    if (!m.SetRemoteAddr(local) && m.DstIP.IsValid()) return net::AddrPort{m.DstIP.Unmap(), m.DstPort};
    auto up = l.As<platform::bufio::WithUpstream>();
    if (local.name.empty() || !up) return std::nullopt;
    l = up->Upstream();
  }
  return std::nullopt;
}

Error reject(const constant::Metadata& m) {
  // ErrReject is kept as the cause, so callers can test for it despite the added address.
  return Error::WithCause(ErrReject.Text() + " to: " + m.RemoteAddress(), ErrReject);
}

}  // namespace

bool DisableLoopbackDetector() {
  return disabled;
}

Detector NewDetector() {
  Detector d;
  if (!disabled) d.s_ = std::make_shared<Detector::state>();
  return d;
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) const {
  if (!s_) return conn;
  auto key = localEndpoint(conn);
  if (!key) return conn;
  s_->connMap.Store(*key, true);
  // The callback owns copies of the state pointer and key, so the connection may outlive the
  // Detector.
  return common::callback::NewCloseCallbackConn(std::move(conn),
                                                [s = s_, k = *key] { s->connMap.LoadAndDelete(k); });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) const {
  if (!s_) return conn;
  auto key = localEndpoint(conn);
  if (!key) return conn;
  // Only the port is kept, since a packet socket may be bound to the wildcard address, which never
  // appears as a source.
  uint16_t port = key->port;
  s_->packetConnMap.Store(port, true);
  return common::callback::NewCloseCallbackPacketConn(std::move(conn),
                                                      [s = s_, port] { s->packetConnMap.LoadAndDelete(port); });
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!s_) return {};
  net::IP src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  if (s_->connMap.Load(net::AddrPort{src, metadata.SrcPort}).second) return reject(metadata);
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!s_) return {};
  net::IP src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  // When the interfaces can't be listed the check fails with that error, which is not ErrReject.
  if (!local) return local.error();
  if ((*local || src.IsLoopback()) && s_->packetConnMap.Load(metadata.SrcPort).second)
    return reject(metadata);
  return {};
}

}  // namespace zantor::component::loopback
