// The buffer-operations wrapper in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include "platform/bufio/conn.h"

namespace zantor::platform::bufio {
namespace {

runtime::Result<net::nettest::ConnPair> extendedPair() {
  auto p = net::nettest::TcpPair();
  if (!p) return p;
  return net::nettest::ConnPair{NewExtendedConn(p->a), NewExtendedConn(p->b), nullptr};
}

ZANTOR_CONN_CONTRACT(ExtendedConn, extendedPair);

}  // namespace
}  // namespace zantor::platform::bufio
