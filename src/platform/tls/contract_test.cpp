// The standard TLS client in the connection contract suite, against a libssl
// server whose plaintext is relayed to the peer end.
// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "platform/net/nettest/contract.h"

#include "platform/tls/tls.h"
#include "platform/tls/tlstest/ssl_relay.h"
#include "platform/tls/tlstest/tlstest.h"

namespace zantor::platform::tls {
namespace {

struct Fixture {
  tlstest::Issued ca = tlstest::Make({.commonName = "Test CA", .isCA = true});
  tlstest::Issued leaf = tlstest::Make({.commonName = "localhost", .dnsNames = {"localhost"}, .issuer = &ca});
  std::shared_ptr<SSL_CTX> ctx{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
  std::shared_ptr<tlstest::SslRelay> relay;
};

runtime::Result<net::nettest::ConnPair> tlsPair(int version) {
  auto f = std::make_shared<Fixture>();
  SSL_CTX_use_certificate(f->ctx.get(), f->leaf.cert.Raw());
  SSL_CTX_use_PrivateKey(f->ctx.get(), f->leaf.key.get());
  // No session tickets: the client end never reads, and bytes left unread
  // on a socket turn its close into a reset that drops what it still had
  // to send, so a short stream would show a fault that is not the client's.
  SSL_CTX_set_num_tickets(f->ctx.get(), 0);
  auto ends = tlstest::SslRelay::Start(f->ctx.get());
  if (!ends) return ends.error();
  f->relay = ends->relay;
  auto roots = CertPool::New();
  roots->AddCert(f->ca.cert);
  Config cfg;
  cfg.serverName = "localhost";
  cfg.rootCAs = roots;
  cfg.maxVersion = uint16_t(version);
  auto c = DialClient(runtime::Background(), ends->raw, cfg);
  if (!c) return c.error();
  return net::nettest::ConnPair{*c, ends->plain, f};
}

ZANTOR_CONN_CONTRACT(Tls13, [] { return tlsPair(VersionTLS13); });
ZANTOR_CONN_CONTRACT(Tls12, [] { return tlsPair(VersionTLS12); });

}  // namespace
}  // namespace zantor::platform::tls
