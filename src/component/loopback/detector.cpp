#include "component/loopback/detector.h"

#include <atomic>
#include <cstdlib>
#include <functional>

#include "component/iface/iface.h"
#include "platform/bufio/forward.h"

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

const bool disabled = envBool("DISABLE_LOOPBACK_DETECTOR");

// Runs a callback once, on the first Close, before closing the connection
// underneath.
class callbackConn final : public platform::bufio::ForwardingConn<> {
 public:
  callbackConn(net::ConnPtr c, std::function<void()> cb) : ForwardingConn(std::move(c)), cb_(std::move(cb)) {}
  Error Close() override {
    if (!once_.exchange(true)) cb_();
    return inner_->Close();
  }

 private:
  std::function<void()> cb_;
  std::atomic<bool> once_{false};
};

class callbackPacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  callbackPacketConn(net::PacketConnPtr c, std::function<void()> cb)
      : ForwardingPacketConn(std::move(c)), cb_(std::move(cb)) {}
  Error Close() override {
    if (!once_.exchange(true)) cb_();
    return inner_->Close();
  }

 private:
  std::function<void()> cb_;
  std::atomic<bool> once_{false};
};

// The local endpoint of a connection as a destination, or nothing.
std::optional<net::AddrPort> localEndpoint(const net::Addr& local) {
  constant::Metadata m;
  if (m.SetRemoteAddr(local)) return std::nullopt;
  if (!m.DstIP.IsValid()) return std::nullopt;
  return net::AddrPort{m.DstIP.Unmap(), m.DstPort};
}

Error reject(const constant::Metadata& m) {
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

net::ConnPtr Detector::NewConn(net::ConnPtr conn) const {
  if (!s_) return conn;
  auto key = localEndpoint(conn->LocalAddr());
  if (!key) return conn;
  s_->connMap.Store(*key, true);
  return std::make_shared<callbackConn>(std::move(conn), [s = s_, k = *key] { s->connMap.LoadAndDelete(k); });
}

net::PacketConnPtr Detector::NewPacketConn(net::PacketConnPtr conn) const {
  if (!s_) return conn;
  auto key = localEndpoint(conn->LocalAddr());
  if (!key) return conn;
  uint16_t port = key->port;
  s_->packetConnMap.Store(port, true);
  return std::make_shared<callbackPacketConn>(std::move(conn),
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
  if (!local) return local.error();
  if ((*local || src.IsLoopback()) && s_->packetConnMap.Load(metadata.SrcPort).second)
    return reject(metadata);
  return {};
}

}  // namespace zantor::component::loopback
