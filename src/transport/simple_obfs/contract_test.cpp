// Both simple-obfs modes in the connection contract suite, each against the
// server side of its mode over TCP.
#include "platform/net/nettest/contract.h"

#include "platform/net/tcp.h"
#include "transport/simple_obfs/obfs.h"
#include "transport/simple_obfs/obfs_test_peer.h"

namespace zantor::transport::simple_obfs {
namespace {

namespace pnet = platform::net;

template <class Client, class Server, class... A>
runtime::Result<pnet::nettest::ConnPair> obfsPair(A... a) {
  auto tcp = pnet::nettest::TcpPair();
  if (!tcp) return tcp.error();
  return pnet::nettest::ConnPair{std::make_shared<Client>(tcp->a, a...), std::make_shared<Server>(tcp->b),
                                 nullptr};
}

ZANTOR_CONN_CONTRACT(HTTPObfs, ([] { return obfsPair<HTTPObfs, obfstest::ServerHTTP>("example.com", "8388"); }));
ZANTOR_CONN_CONTRACT(TLSObfs, ([] { return obfsPair<TLSObfs, obfstest::ServerTLS>("example.com"); }));

}  // namespace
}  // namespace zantor::transport::simple_obfs
