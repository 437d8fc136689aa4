// The TLS keys that every TLS-capable adapter type reads, as one record its
// option record squashes in, and their turn into the settings of the one
// TLS layer (StreamTLSConn) that all of them dial through. The keys whose
// spelling or presence differs between types (the TLS switch, the server
// name, the ALPN list) stay in each type's own record.
#pragma once

#include <string>
#include <vector>

#include "common/structure/structure.h"
#include "component/tls/stream.h"

namespace zantor::adapter::outbound {

struct TLSOption {
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;

  // Out of line (tls.cpp), so its decoding code is compiled once.
  static common::structure::FieldList<TLSOption> Fields();

  // The TLS layer settings toward serverName, offering alpn.
  component::tls::TLSConfig StreamConfig(std::string serverName, std::vector<std::string> alpn) const;
};

}  // namespace zantor::adapter::outbound
