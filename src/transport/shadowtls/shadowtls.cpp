/*
 * Prepares the TLS settings for a ShadowTLS handshake once, then uses them for each dial.
 * NewConfig checks the version and builds the shared settings; NewShadowTLS hands the protocol
 * client a callback that picks the TLS client and runs the handshake when called.
 */
#include "transport/shadowtls/shadowtls.h"

#include "component/tls/tls.h"
#include "protocol/shadowtls/client.h"
#include "runtime/errorf.h"
#include "component/tls/stream.h"

namespace zantor::transport::shadowtls {

namespace st = protocol::shadowtls;
namespace ctls = component::tls;

Result<Config> NewConfig(ShadowTLSOption o) {
  if (o.Version < 1 || o.Version > 3) return runtime::Errorf("unknown protocol version: {}", o.Version);
  component::tls::TLSConfig t;
  t.Host = o.Host;
  t.SkipCertVerify = o.SkipCertVerify;
  t.FingerPrint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.NextProtos = o.ALPN;
  auto std = t.ToStdConfig();
  if (!std) return std.error();
  (*std)->minVersion = platform::tls::VersionTLS12;
  // With the minimum already at TLS 1.2, this leaves version 1 exactly one TLS version to
  // negotiate.
  if (o.Version == 1) (*std)->maxVersion = platform::tls::VersionTLS12;
  return Config{std::move(o), *std};
}

namespace {

// The returned function holds c by reference, so the Config must outlive every handshake run
// through it.
st::TLSHandshakeFunc presetHandshakeFunc(const Config& c) {
  return [&c](const Context& ctx, platform::net::ConnPtr conn, st::TLSSessionIDGeneratorFunc gen) -> Error {
    auto u = ctls::UConfig(*c.TLS);
    // The generator belongs to one handshake, so it goes on u, made anew by each call, and not on
    // the settings that dials share.
    u->sessionIdGenerator = std::move(gen);
    std::shared_ptr<ctls::UConn> tc;
    if (c.Option.Version == 1) {
      u->maxVersion = platform::tls::VersionTLS12;
      tc = ctls::Client(conn, u);
    } else {
      auto [id, ok] = ctls::GetFingerprint(c.Option.ClientFingerprint);
      if (!ok) {
        tc = ctls::Client(conn, u);
      } else {
        tc = ctls::UClient(conn, u, id);
        // Only an ALPN list of exactly this one entry takes the websocket form; a list that also
        // offers h2 keeps the preset's own. Both adjustments must come before Handshake, which
        // sends the hello.
        if (c.Option.ALPN.size() == 1 && c.Option.ALPN[0] == "http/1.1") {
          if (Error e = ctls::BuildWebsocketHandshakeState(*tc)) return e;
        }
        if (c.Option.Version == 2) {
          if (Error e = ctls::BuildRemovedX25519MLKEM768HandshakeState(*tc)) return e;
        }
      }
    }
    return tc->Handshake(ctx);
  };
}

}  // namespace

Result<platform::net::ConnPtr> NewShadowTLS(const Context& ctx, platform::net::ConnPtr conn, const Config& c) {
  auto client = st::NewClient(c.Option.Version, c.Option.Password, presetHandshakeFunc(c), c.Option.Version == 3);
  if (!client) return client.error();
  return (*client)->DialContextConn(ctx, std::move(conn));
}

}  // namespace zantor::transport::shadowtls
