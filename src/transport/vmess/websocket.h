// The websocket transport of the stream proxies: a dialled connection
// becomes a websocket carrying binary frames or, in the HTTP-upgrade variant,
// a raw stream after an HTTP upgrade exchange. With early data, the first
// bytes of the payload travel inside the upgrade request, which then waits
// for the first write.
//
// transport/vmess holds the engine's websocket and HTTP/2 (h2.h) stream
// transports, not anything of VMess's own (that is protocol/vmess): VMess,
// VLESS and Trojan use this one for their "ws" network, and so do gost's
// websocket relay, v2ray-plugin and Sudoku's HTTP mask.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "component/ech/ech.h"
#include "platform/http/http.h"
#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::transport::vmess {

using runtime::Context;
using runtime::Error;
using runtime::Result;

struct WebsocketConfig {
  std::string Host;  // URL host, Host header, and TLS server name when TLSConfig has none
  std::string Port;
  std::string Path;                // with an optional query; "?ed=N" asks for N bytes of early data
  platform::http::Header Headers;  // a "Host" entry replaces the Host header
  bool TLS = false;
  std::shared_ptr<const platform::tls::Config> TLSConfig;  // none: a standard one offering http/1.1
  component::ech::ConfigPtr ECHConfig;
  int MaxEarlyData = 0;                   // 0 or less: no early data
  std::string EarlyDataHeaderName;        // empty: the early data is appended to the path
  std::string ClientFingerprint;          // ClientHello preset; empty, "none" or unknown: standard TLS
  bool V2rayHttpUpgrade = false;          // no key exchange and no framing after the upgrade
  bool V2rayHttpUpgradeFastOpen = false;  // with V2rayHttpUpgrade: do not wait for the answer
  bool RawPath = false;  // the path's query goes out as written: no "ed=N" early-data request in it
  // Called with the header fields of the accepted upgrade answer, before
  // the connection is handed out.
  std::function<void(const platform::http::Header&)> OnResponse;
};

// The room a websocket frame header takes in front of a payload.
inline constexpr size_t WebsocketFrontHeadroom = 14;

// The framed client side of a websocket over an upgraded stream: each write
// leaves as one masked binary frame, reads return data-frame payloads.
platform::net::ConnPtr NewWebsocketConn(platform::net::ConnPtr conn);

// The websocket over conn, or, with early data, a connection that upgrades
// on its first write. The handshake runs under ctx; on an error the caller
// closes conn.
Result<platform::net::ConnPtr> StreamWebsocketConn(const Context& ctx, platform::net::ConnPtr conn,
                                                   WebsocketConfig c);

// What every upgrade with c would fail on before anything is sent: a path
// that is no URL path, a Host, header name or value (the early-data header
// included) that no HTTP header may carry. Adapters refuse such settings
// when they are built.
Error CheckWebsocketConfig(WebsocketConfig c);

// Closes a websocket made here with a close frame carrying status and
// reason (cut to the 123 bytes a control frame leaves) instead of the
// normal 1000; any other connection is only closed.
Error CloseWebsocket(const platform::net::ConnPtr& c, uint16_t status, std::string_view reason);

}  // namespace zantor::transport::vmess
