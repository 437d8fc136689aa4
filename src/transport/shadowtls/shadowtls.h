// The engine's ShadowTLS transport: TLS settings for the disguise handshake,
// the choice of TLS client (plain or a browser preset), and the ShadowTLS
// client library driving it over a dialled connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "runtime/context.h"

namespace zantor::transport::shadowtls {

using runtime::Context;
using runtime::Error;
using runtime::Result;

struct ShadowTLSOption {
  std::string Password;
  std::string Host;         // server name of the disguise handshake
  std::string Fingerprint;  // certificate pin
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser preset; empty or unknown: the plain client
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// The option with its TLS settings made once (so a bad pin or key pair
// ends the adapter's construction, and dials share them).
struct Config {
  ShadowTLSOption Option;
  std::shared_ptr<const platform::tls::Config> TLS;
};
Result<Config> NewConfig(ShadowTLSOption o);

// The disguised connection over conn; on an error the caller closes conn.
// Version 3 runs in strict mode: a disguise server without TLS 1.3 cannot
// prove the ShadowTLS server genuine, so it is refused.
Result<platform::net::ConnPtr> NewShadowTLS(const Context& ctx, platform::net::ConnPtr conn, const Config& c);

}  // namespace zantor::transport::shadowtls
