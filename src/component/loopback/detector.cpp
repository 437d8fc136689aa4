#include "component/loopback/detector.h"

#include <atomic>
#include <cstdlib>
#include <functional>

#include "component/iface/iface.h"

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
class callbackConn final : public net::Conn {
 public:
  callbackConn(net::ConnPtr c, std::function<void()> cb) : c_(std::move(c)), cb_(std::move(cb)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override {
    if (!once_.exchange(true)) cb_();
    return c_->Close();
  }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return c_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const { return c_; }

 private:
  net::ConnPtr c_;
  std::function<void()> cb_;
  std::atomic<bool> once_{false};
};

class callbackPacketConn final : public net::PacketConn {
 public:
  callbackPacketConn(net::PacketConnPtr c, std::function<void()> cb) : c_(std::move(c)), cb_(std::move(cb)) {}
  net::PacketResult ReadFrom(std::span<uint8_t> p) override { return c_->ReadFrom(p); }
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& a) override {
    return c_->WriteTo(p, a);
  }
  Error Close() override {
    if (!once_.exchange(true)) cb_();
    return c_->Close();
  }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return c_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const { return c_; }

 private:
  net::PacketConnPtr c_;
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
