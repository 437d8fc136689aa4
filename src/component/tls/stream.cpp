/*
 * Turns client settings into one TLS handshake over a connection that is already dialled. The
 * settings first become a standard configuration; a recognised preset name then leads to Reality
 * or the fingerprinted client, and anything else to the standard client. Reality wins when ECH is
 * set as well. SettingsError stands apart from this path and works without a connection.
 */
#include "component/tls/stream.h"

#include <optional>

#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "platform/utls/presets.h"
#include "runtime/errorf.h"

namespace zantor::component::tls {

namespace net = platform::net;

const Error ErrRealityNeedsPreset = Error::New("REALITY needs a ClientHello preset: set client-fingerprint");
const Error ErrECHNeedsPreset = Error::New("ECH needs a ClientHello preset: set client-fingerprint");

// Builds a throwaway hello from the preset and looks at what it offers. Pins and key pairs are not
// examined here; their errors come from ToStdConfig.
Error SettingsError(const TLSConfig& cfg) {
  if (!cfg.Reality && !cfg.ECH) return {};
  auto [preset, ok] = GetFingerprint(cfg.ClientFingerprint);
  if (!ok) return cfg.Reality ? ErrRealityNeedsPreset : ErrECHNeedsPreset;
  // The presets of TLS 1.2 clients (android, 360) have no key share for
  // Reality and no room for an inner hello.
  auto hello = platform::utls::BuildPresetHello(preset, {.serverName = "example.com"});
  // The server name is only a filler, since nothing but the TLS 1.3 offer is read from this hello.
  if (!hello) return hello.error();
  if (!hello->Offers13()) {
    return runtime::Errorf("{} needs a ClientHello preset that offers TLS 1.3, not {}",
                           cfg.Reality ? "REALITY" : "ECH", cfg.ClientFingerprint);
  }
  return {};
}

Result<std::shared_ptr<platform::tls::Config>> TLSConfig::ToStdConfig() const {
  auto base = std::make_shared<platform::tls::Config>();
  base->serverName = Host;
  base->insecureSkipVerify = SkipCertVerify;
  base->nextProtos = NextProtos;
  component::ca::Option opt;
  opt.TLSConfig = base;
  opt.Fingerprint = FingerPrint;
  opt.Certificate = Certificate;
  opt.PrivateKey = PrivateKey;
  opt.ZeroTrust = false;
  auto cfg = component::ca::GetTLSConfig(opt);
  if (!cfg) return cfg.error();
  return std::shared_ptr<platform::tls::Config>(*cfg);
}

Result<net::ConnPtr> StreamTLSConn(const Context& ctx, net::ConnPtr conn, const TLSConfig& cfg) {
  auto stdConfig = cfg.ToStdConfig();
  if (!stdConfig) return stdConfig.error();
  return StreamTLSConn(ctx, std::move(conn), cfg, **stdConfig);
}

Result<net::ConnPtr> StreamTLSConn(const Context& ctx, net::ConnPtr conn, const TLSConfig& cfg,
                                   const platform::tls::Config& stdConfig) {
  // An unknown name such as "netscape" gives ok = false just as an empty one does, so without
  // Reality or ECH the dial goes on with the standard client.
  auto [preset, ok] = GetFingerprint(cfg.ClientFingerprint);
  if (ok) {
    if (cfg.Reality) {
      // Reality makes its own configuration; ECH does not apply to it.
      auto rc = GetRealityConn(ctx, conn, preset, stdConfig.serverName, *cfg.Reality);
      if (!rc) return rc.error();
      return net::ConnPtr(*rc);
    }
    // UConfig makes a new object for this dial, so ECH can write into it while other dials share
    // stdConfig. This has to come before UClient, which is handed the contents of ucfg.
    auto ucfg = UConfig(stdConfig);
    if (Error e = component::ech::ClientHandleUTLS(cfg.ECH, ctx, *ucfg)) return e;
    auto uc = UClient(conn, ucfg, preset);
    if (Error e = uc->Handshake(ctx)) return e;
    return net::ConnPtr(uc);
  }
  if (cfg.Reality) return ErrRealityNeedsPreset;
  // The shared configuration stays as it is: ECH fills a copy per dial.
  std::optional<platform::tls::Config> withECH;
  if (cfg.ECH) {
    withECH = stdConfig;
    if (Error e = component::ech::ClientHandle(cfg.ECH, ctx, *withECH)) return e;
  }
  // withECH is filled only when ECH is set; otherwise the shared configuration is used directly,
  // without a copy.
  auto tc = platform::tls::Conn::Client(conn, withECH ? *withECH : stdConfig);
  if (!tc) return tc.error();
  if (Error e = (*tc)->Handshake(ctx)) return e;
  return net::ConnPtr(*tc);
}

}  // namespace zantor::component::tls
