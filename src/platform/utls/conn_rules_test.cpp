// The client's refusals: set-ups that would authenticate nothing, and
// servers (or on-path attackers rewriting records) that break the message
// rules of TLS 1.2 and 1.3.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "platform/utls/conn.h"
#include "platform/utls/test_support.h"

namespace zantor::platform::utls {
namespace {

using testing::Cert;
using testing::MakeCert;
using testing::SslServer;

struct Pki {
  Cert ca = MakeCert({.commonName = "Rules Root", .dnsName = "", .isCa = true});
  Cert leaf = MakeCert({.commonName = "localhost"}, &ca);
  std::shared_ptr<CertificateVerifier> verifier = CertPoolVerifier::FromPem(ca.certPem);
};
Pki& P() {
  static Pki p;
  return p;
}

Config BaseConfig() {
  Config c;
  c.serverName = "localhost";
  c.verifier = P().verifier;
  return c;
}

// The alert the server received from the client (-1: none).
struct AlertSeen {
  std::atomic<int> desc{-1};
  void Watch(SSL_CTX* ctx) {
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_info_callback(ctx, [](const SSL* ssl, int where, int ret) {
      if (where & SSL_CB_READ_ALERT) {
        auto* self = static_cast<AlertSeen*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if ((ret >> 8) == 2) self->desc = ret & 0xff;
      }
    });
  }
};

// Verification on and no name: nothing is sent at all.
TEST(UConnRules, EmptyServerNameRefusedBeforeSending) {
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic);
    auto [conn, fd] = testing::SocketPair();
    Config cfg = BaseConfig();
    cfg.serverName = "";
    bool wrote = false;
    if (quic) {
      cfg.quic = QuicTransport{[](Level) -> Result<Bytes> { return Error::New("no data"); },
                               [&](Level, ByteView) {
                                 wrote = true;
                                 return Error{};
                               }};
    }
    auto c = UConn::UClient(conn, cfg, HelloChrome133());
    Error err = c->Handshake(runtime::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "tls: either a server name or skipping verification must be configured");
    conn->Close();
    uint8_t b[1];
    EXPECT_EQ(::read(fd, b, 1), 0);
    EXPECT_FALSE(wrote);
    ::close(fd);
  }
}

// A certificate naming the host only in its subject's common name does not
// vouch for the host.
TEST(UConnRules, CommonNameOnlyCertificateRefused) {
  Cert cnOnly = MakeCert({.commonName = "localhost", .dnsName = ""}, &P().ca);
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12);
    auto [conn, fd] = testing::SocketPair();
    AlertSeen alert;
    SslServer srv(fd, cnOnly, nullptr, [&](SSL_CTX* ctx) {
      alert.Watch(ctx);
      if (tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    });
    auto c = UConn::UClient(conn, BaseConfig(), HelloChrome120());
    Error err = c->Handshake(runtime::Background());
    ASSERT_TRUE(err);
    const auto* d = runtime::As<CertificateError>(err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(d->reason, CertificateReason::HostnameMismatch);
    conn->Close();
    srv.Join();
    EXPECT_FALSE(srv.handshakeOk);
    EXPECT_EQ(alert.desc, SSL_AD_BAD_CERTIFICATE);
  }
}

}  // namespace
}  // namespace zantor::platform::utls
