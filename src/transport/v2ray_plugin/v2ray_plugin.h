// The v2ray-plugin transport: a Shadowsocks connection inside a websocket
// (optionally over TLS, optionally as a plain HTTP upgrade), and with Mux
// inside the single-session multiplexing frames the plug-in's server
// expects on every websocket.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/ech/ech.h"
#include "platform/bufio/forward.h"
#include "platform/tls/tls.h"
#include "runtime/context.h"

namespace zantor::transport::v2ray_plugin {

using runtime::Context;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;

struct Option {
  std::string Host;  // websocket host (URL and Host header) and TLS server name
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  component::ech::ConfigPtr ECHConfig;
  // The standard TLS settings (server name, checks, pin, client key pair,
  // ALPN http/1.1), made once when the adapter is built; used with TLS.
  std::shared_ptr<const platform::tls::Config> TLSConfig;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// "invalid metalen": an incoming frame whose metadata length is out of range.
extern const Error ErrInvalidMetaLen;

// Mux frame limits: metadata longer than this is refused, and one frame
// carries at most kMaxFrameData bytes of data.
inline constexpr size_t kMaxMetaLen = 512;
inline constexpr size_t kMaxFrameData = 65535;

// One session of the multiplexing frames over a websocket connection. The
// New frame leaves with the first write; Close sends End.
class Mux final : public platform::bufio::ForwardingConn<> {
 public:
  // Session id, TCP or UDP, destination port and IPv4 address of the New
  // frame.
  Mux(platform::net::ConnPtr conn, uint16_t id, bool udp, uint16_t port, std::array<uint8_t, 4> ip);

  IoResult Read(std::span<uint8_t> b) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  // Also kept as the limit of the End frame at Close.
  Error SetDeadline(runtime::TimePoint t) override;
  Error SetWriteDeadline(runtime::TimePoint t) override;

 private:
  IoResult readFrames(std::span<uint8_t> b);
  IoResult readData(std::span<uint8_t> b);
  Error skip(size_t n);

  std::vector<uint8_t> buf_;  // the write side's assembly buffer, New frame first
  // The session id: the peer's, once a frame has been read. The reader
  // stores it and the writer (and Close) load it on other tasks.
  std::atomic<uint16_t> id_;
  size_t remain_ = 0;  // data bytes of the current frame not yet returned
  std::atomic<bool> closed_{false};
  std::atomic<runtime::TimePoint> callerWriteDeadline_{runtime::kNoDeadline};
};

// The plug-in's layer over conn: the websocket upgrade (after TLS with
// o.TLS) and, with o.Mux, the mux session 0 (TCP to 127.0.0.1:0). On an
// error the caller closes conn.
Result<platform::net::ConnPtr> NewV2rayObfs(const Context& ctx, platform::net::ConnPtr conn, const Option& o);

// What every upgrade with o would fail on (its path, Host and headers),
// for the adapter to refuse the options when it is built.
Error CheckOption(const Option& o);

}  // namespace zantor::transport::v2ray_plugin
