// Our TLS client in the connection contract suite, against a libssl server
// whose plaintext is relayed to the peer end.
// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "platform/net/nettest/contract.h"

#include "platform/tls/tlstest/ssl_relay.h"
#include "platform/tls/tlstest/tlstest.h"
#include "platform/utls/conn.h"
#include "platform/utls/presets.h"

namespace zantor::platform::utls {
namespace {

struct Fixture {
  tls::tlstest::Issued leaf = tls::tlstest::Make({.commonName = "localhost", .dnsNames = {"localhost"}});
  std::shared_ptr<SSL_CTX> ctx{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
  std::shared_ptr<tls::tlstest::SslRelay> relay;
};

runtime::Result<net::nettest::ConnPair> utlsPair(HelloID id, bool tls12) {
  auto f = std::make_shared<Fixture>();
  SSL_CTX_use_certificate(f->ctx.get(), f->leaf.cert.Raw());
  SSL_CTX_use_PrivateKey(f->ctx.get(), f->leaf.key.get());
  if (tls12) SSL_CTX_set_max_proto_version(f->ctx.get(), TLS1_2_VERSION);
  // Presets offer suites for their look that the client does not run.
  SSL_CTX_set_options(f->ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No session tickets: the client end never reads, and bytes left unread
  // on a socket turn its close into a reset that drops what it still had
  // to send, so a short stream would show a fault that is not the client's.
  SSL_CTX_set_num_tickets(f->ctx.get(), 0);
  auto ends = tls::tlstest::SslRelay::Start(f->ctx.get());
  if (!ends) return ends.error();
  f->relay = ends->relay;
  Config cfg;
  cfg.serverName = "localhost";
  // The chain check has tests of its own; here only the stream matters.
  cfg.insecureSkipVerify = true;
  auto c = UConn::UClient(ends->raw, cfg, id);
  if (Error e = c->Handshake(runtime::Background())) return e;
  return net::nettest::ConnPair{c, ends->plain, f};
}

ZANTOR_CONN_CONTRACT(UtlsChrome13, [] { return utlsPair(HelloChrome120(), false); });
ZANTOR_CONN_CONTRACT(UtlsChrome12, [] { return utlsPair(HelloChrome120(), true); });
ZANTOR_CONN_CONTRACT(UtlsPlain, [] { return utlsPair(HelloID{}, false); });

}  // namespace
}  // namespace zantor::platform::utls
