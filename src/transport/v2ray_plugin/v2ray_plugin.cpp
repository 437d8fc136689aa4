#include "transport/v2ray_plugin/v2ray_plugin.h"

#include <algorithm>
#include <chrono>

#include "platform/http/http.h"
#include "transport/vmess/websocket.h"

namespace zantor::transport::v2ray_plugin {

const Error ErrInvalidMetaLen = Error::New("invalid metalen");

namespace {

constexpr uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4;
constexpr uint8_t kOptionData = 1;

void put16(std::vector<uint8_t>& v, size_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

}  // namespace

Mux::Mux(platform::net::ConnPtr conn, uint16_t id, bool udp, uint16_t port, std::array<uint8_t, 4> ip)
    : ForwardingConn(std::move(conn)), id_(id) {
  buf_ = {0, 0};
  put16(buf_, id);
  buf_.insert(buf_.end(), {kStatusNew, 0, uint8_t(udp ? 2 : 1)});
  put16(buf_, port);
  buf_.push_back(1);  // IPv4
  buf_.insert(buf_.end(), ip.begin(), ip.end());
  size_t l = buf_.size() - 2;
  buf_[0] = uint8_t(l >> 8);
  buf_[1] = uint8_t(l);
}

// A payload longer than one frame's 16-bit length goes out as several Keep
// frames, all in the one websocket message.
IoResult Mux::Write(std::span<const uint8_t> p) {
  uint16_t id = id_.load(std::memory_order_relaxed);
  size_t off = 0;
  do {
    size_t n = std::min(kMaxFrameData, p.size() - off);
    buf_.insert(buf_.end(), {0, 4});
    put16(buf_, id);
    buf_.insert(buf_.end(), {kStatusKeep, kOptionData});
    put16(buf_, n);
    buf_.insert(buf_.end(), p.begin() + off, p.begin() + off + n);
    off += n;
  } while (off < p.size());
  auto r = inner_->Write(buf_);
  buf_.clear();
  // A write that Close woke (its deadline, the closed connection) reports
  // the close, not the means.
  if (r.err) return {0, closed_.load() ? runtime::ErrClosed : r.err};
  return {p.size(), {}};
}

Error Mux::skip(size_t n) {
  uint8_t scratch[512];
  while (n > 0) {
    size_t k = std::min(n, sizeof scratch);
    auto r = runtime::ReadFull(*inner_, {scratch, k});
    if (r.err) return r.err;
    n -= k;
  }
  return {};
}

IoResult Mux::readData(std::span<uint8_t> b) {
  auto r = inner_->Read(b.first(std::min(b.size(), remain_)));
  remain_ -= r.n;
  return r;
}

IoResult Mux::Read(std::span<uint8_t> b) {
  IoResult r = readFrames(b);
  // A read that Close woke reports the close, not the means.
  if (r.err && closed_.load()) r.err = runtime::ErrClosed;
  return r;
}

// Frames are read whole: their full metadata is consumed, and the data of
// frames that carry nothing for this session (keep-alive) is skipped, so a
// server that sends longer metadata stays in step.
IoResult Mux::readFrames(std::span<uint8_t> b) {
  if (remain_ > 0) return readData(b);
  for (;;) {
    uint8_t h[6];
    auto r = runtime::ReadFull(*inner_, {h, 2});
    if (r.err) return {0, r.err};
    size_t metaLen = size_t(h[0]) << 8 | h[1];
    if (metaLen > kMaxMetaLen || metaLen < 4) return {0, ErrInvalidMetaLen};
    r = runtime::ReadFull(*inner_, {h + 2, 4});
    if (r.err) return {0, r.err};
    id_.store(uint16_t(h[2] << 8 | h[3]), std::memory_order_relaxed);
    uint8_t status = h[4], option = h[5];
    if (Error e = skip(metaLen - 4)) return {0, e};
    if (option != kOptionData) continue;
    uint8_t len[2];
    r = runtime::ReadFull(*inner_, len);
    if (r.err) return {0, r.err};
    size_t dataLen = size_t(len[0]) << 8 | len[1];
    if (status == kStatusKeepAlive || dataLen == 0) {
      if (Error e = skip(dataLen)) return {0, e};
      continue;
    }
    remain_ = dataLen;
    return readData(b);
  }
}

Error Mux::SetDeadline(runtime::TimePoint t) {
  callerWriteDeadline_.store(t);
  return inner_->SetDeadline(t);
}

Error Mux::SetWriteDeadline(runtime::TimePoint t) {
  callerWriteDeadline_.store(t);
  return inner_->SetWriteDeadline(t);
}

// The End frame is a courtesy: blocked reads end first, and a peer that
// does not take the frame by the deadline the caller set (often passed
// already: its request is over), or within a second, does not hold Close
// up (the write deadline also ends a write blocked on another task).
Error Mux::Close() {
  closed_.store(true);
  uint16_t id = id_.load(std::memory_order_relaxed);
  const uint8_t end[] = {0, 4, uint8_t(id >> 8), uint8_t(id), kStatusEnd, 0};
  inner_->SetReadDeadline(runtime::Now());
  inner_->SetWriteDeadline(std::min(callerWriteDeadline_.load(), runtime::DeadlineAfter(std::chrono::seconds(1))));
  inner_->Write(end);
  return inner_->Close();
}

namespace {

vmess::WebsocketConfig websocketConfig(const Option& o) {
  vmess::WebsocketConfig c;
  c.Host = o.Host;
  c.Port = o.Port;
  c.Path = o.Path;
  for (const auto& [name, value] : o.Headers) c.Headers.Add(platform::http::CanonicalHeaderKey(name), value);
  c.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
  c.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
  c.ECHConfig = o.ECHConfig;
  if (o.TLS) {
    c.TLS = true;
    c.TLSConfig = o.TLSConfig;
  }
  return c;
}

}  // namespace

Error CheckOption(const Option& o) {
  return vmess::CheckWebsocketConfig(websocketConfig(o));
}

Result<platform::net::ConnPtr> NewV2rayObfs(const Context& ctx, platform::net::ConnPtr conn,
                                            const Option& o) {
  auto ws = vmess::StreamWebsocketConn(ctx, std::move(conn), websocketConfig(o));
  if (!ws) return ws.error();
  if (!o.Mux) return ws;
  return platform::net::ConnPtr(std::make_shared<Mux>(*ws, 0, false, 0, std::array<uint8_t, 4>{127, 0, 0, 1}));
}

}  // namespace zantor::transport::v2ray_plugin
