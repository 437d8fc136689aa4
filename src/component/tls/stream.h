// The TLS layer of the stream proxies: the one place where an adapter or a
// transport turns a dialled connection into a TLS connection. It picks one
// of three handshakes from the settings: a browser-like ClientHello from a
// named preset (with Encrypted Client Hello when asked), Reality (which
// needs a preset), or the standard TLS client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "component/ech/ech.h"
#include "component/tls/reality.h"
#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::component::tls {

using runtime::Context;
using runtime::Error;
using runtime::Result;

// The client TLS settings. The caller owns the record; the layer only reads
// it, so one record may serve concurrent dials.
struct TLSConfig {
  std::string Host;  // server name: SNI and the name the certificate must carry
  bool SkipCertVerify = false;
  std::string FingerPrint;  // SHA-256 pin of the server certificate; empty: none
  std::string Certificate;  // client certificate (path or PEM); empty: none
  std::string PrivateKey;
  std::string ClientFingerprint;  // ClientHello preset; empty or "none": standard TLS
  std::vector<std::string> NextProtos;
  component::ech::ConfigPtr ECH;                                 // none: no ECH
  std::shared_ptr<const RealityConfig> Reality;  // none: no Reality

  // The standard client configuration: server name, certificate checks,
  // ALPN, completed with the engine's clock, trust pool, pin and client key
  // pair. Its errors (a preset name given as a pin, a bad pin, a key pair
  // that does not load) are returned unchanged.
  Result<std::shared_ptr<platform::tls::Config>> ToStdConfig() const;
};

// The error of Reality asked for without a usable ClientHello preset.
extern const Error ErrRealityNeedsPreset;
// The error of ECH asked for on the standard TLS client, which cannot send
// it (OpenSSL 3.0 has no ECH).
extern const Error ErrECHNeedsPreset;

// What every StreamTLSConn handshake with cfg would fail on, known before
// anything is dialled, so that an adapter refuses such settings when it is
// built: Reality or ECH without a usable preset, or on a preset whose hello
// offers no TLS 1.3 (both exist in TLS 1.3 only). Empty when a handshake
// can succeed.
Error SettingsError(const TLSConfig& cfg);

// Runs the TLS handshake chosen by cfg over conn, bounded by ctx, and
// returns the TLS connection. On an error the caller closes conn; the layer
// itself closes it only to abort a handshake when ctx ends, and on "REALITY
// authentication failed" it belongs to the Reality client's fallback for a
// while (see GetRealityConn).
Result<platform::net::ConnPtr> StreamTLSConn(const Context& ctx, platform::net::ConnPtr conn,
                                             const TLSConfig& cfg);

// The same with the standard configuration already made by cfg.ToStdConfig():
// adapters make it once, when they are built, so that its errors end their
// construction and every dial shares it.
Result<platform::net::ConnPtr> StreamTLSConn(const Context& ctx, platform::net::ConnPtr conn,
                                             const TLSConfig& cfg, const platform::tls::Config& stdConfig);

}  // namespace zantor::component::tls
