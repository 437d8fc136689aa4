/*
 * Turns an open connection into a websocket, in TLS when asked, and with Mux puts a single-stream
 * smux session on top. websocketConfig translates the options for both the early check and the
 * upgrade itself, so the two judge the same path, host and headers.
 */
#include "transport/gost/websocket.h"

#include "platform/http/http.h"
#include "transport/gost/relay.h"
#include "component/tls/stream.h"
#include "transport/vmess/websocket.h"

namespace zantor::transport::gost {

runtime::Result<std::shared_ptr<platform::tls::Config>> WebsocketTLSConfig(const Option& o) {
  component::tls::TLSConfig c;
  c.Host = o.Host;
  // Names are compared in canonical form, so "host" counts as well. If the map holds both "Host"
  // and "host", the latter wins, since upper case sorts first.
  for (const auto& [name, value] : o.Headers)
    if (platform::http::CanonicalHeaderKey(name) == "Host") c.Host = value;
  c.SkipCertVerify = o.SkipCertVerify;
  c.FingerPrint = o.Fingerprint;
  c.Certificate = o.Certificate;
  c.PrivateKey = o.PrivateKey;
  c.NextProtos = {"http/1.1"};
  return c.ToStdConfig();
}

namespace {

vmess::WebsocketConfig websocketConfig(const Option& o) {
  vmess::WebsocketConfig c;
  c.Host = o.Host;
  c.Port = o.Port;
  c.Path = o.Path;
  c.ECHConfig = o.ECHConfig;
  for (const auto& [name, value] : o.Headers) c.Headers.Add(platform::http::CanonicalHeaderKey(name), value);
  return c;
}

}  // namespace

runtime::Error CheckWebsocketOption(const Option& o) {
  return vmess::CheckWebsocketConfig(websocketConfig(o));
}

runtime::Result<platform::net::ConnPtr> NewGostWebsocket(const runtime::Context& ctx,
                                                         platform::net::ConnPtr conn, const Option& o) {
  vmess::WebsocketConfig c = websocketConfig(o);
  if (o.TLS) {
    c.TLS = true;
    c.TLSConfig = o.TLSConfig;
    // Settings made beforehand are shared between calls; otherwise a bad pin or key pair fails
    // here, before anything is written.
    if (!c.TLSConfig) {
      auto cfg = WebsocketTLSConfig(o);
      if (!cfg) return cfg.error();
      c.TLSConfig = std::move(cfg).value();
    }
  }
  auto ws = vmess::StreamWebsocketConn(ctx, std::move(conn), std::move(c));
  if (!ws || !o.Mux) return ws;
  return NewSingleStreamMux(std::move(ws).value());
}

}  // namespace zantor::transport::gost
