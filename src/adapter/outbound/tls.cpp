/*
 * Lists the shared TLS keys for the option decoder and copies their values into the settings of
 * the TLS layer.
 */
#include "adapter/outbound/tls.h"

namespace zantor::adapter::outbound {

common::structure::FieldList<TLSOption> TLSOption::Fields() {
  using common::structure::Field;
  return common::structure::FieldList<TLSOption>{
      Field("skip-cert-verify,omitempty", &TLSOption::SkipCertVerify),
      Field("fingerprint,omitempty", &TLSOption::Fingerprint),
      Field("certificate,omitempty", &TLSOption::Certificate),
      Field("private-key,omitempty", &TLSOption::PrivateKey),
  };
}

// Sets only what the shared keys cover. ClientFingerprint, ECH and Reality keep their defaults, so
// an adapter that offers them must set them on the result, as NewTrojan does.
component::tls::TLSConfig TLSOption::StreamConfig(std::string serverName,
                                                    std::vector<std::string> alpn) const {
  component::tls::TLSConfig c;
  c.Host = std::move(serverName);
  c.SkipCertVerify = SkipCertVerify;
  c.FingerPrint = Fingerprint;
  c.Certificate = Certificate;
  c.PrivateKey = PrivateKey;
  c.NextProtos = std::move(alpn);
  return c;
}

}  // namespace zantor::adapter::outbound
