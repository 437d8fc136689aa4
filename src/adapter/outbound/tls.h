// The TLS keys that every TLS-capable adapter type reads, as one record its
// option record squashes in, and their turn into the settings of the one
// TLS layer (StreamTLSConn) that all of them dial through. The keys whose
// spelling or presence differs between types (the TLS switch, the server
// name, the ALPN list) stay in each type's own record.
#pragma once

#include <string>
#include <vector>

#include "common/structure/structure.h"
#include "transport/vmess/tls.h"

namespace zantor::adapter::outbound {

struct TLSOption {
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<TLSOption>{
        Field("skip-cert-verify,omitempty", &TLSOption::SkipCertVerify),
        Field("fingerprint,omitempty", &TLSOption::Fingerprint),
        Field("certificate,omitempty", &TLSOption::Certificate),
        Field("private-key,omitempty", &TLSOption::PrivateKey),
    };
  }

  // The TLS layer settings toward serverName, offering alpn.
  transport::vmess::TLSConfig StreamConfig(std::string serverName, std::vector<std::string> alpn) const {
    transport::vmess::TLSConfig c;
    c.Host = std::move(serverName);
    c.SkipCertVerify = SkipCertVerify;
    c.FingerPrint = Fingerprint;
    c.Certificate = Certificate;
    c.PrivateKey = PrivateKey;
    c.NextProtos = std::move(alpn);
    return c;
  }
};

}  // namespace zantor::adapter::outbound
