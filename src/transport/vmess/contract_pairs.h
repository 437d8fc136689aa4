// Test helper: the HTTP/2 and HTTP obfuscation transports' connection pairs
// (made in h2_test.cpp), which websocket_test.cpp enrols in the contract
// suite.
#pragma once

#include <memory>

#include "platform/net/conn.h"
#include "runtime/result.h"

namespace zantor::transport::vmess {

struct ContractPair {
  platform::net::ConnPtr a, b;
  std::shared_ptr<void> keep;
};
runtime::Result<ContractPair> HTTPObfsPair();
runtime::Result<ContractPair> H2TransportPair();

}  // namespace zantor::transport::vmess
