// smux streams of both protocol versions in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include "protocol/smux/stream_pair.h"

namespace zantor::protocol::smux {
namespace {

runtime::Result<platform::net::nettest::ConnPair> smuxPair(int version) {
  Config c;
  c.Version = version;
  std::shared_ptr<testing::StreamPair> p = testing::MakeStreamPair(c);
  return platform::net::nettest::ConnPair{p->a, p->b, p};
}

ZANTOR_CONN_CONTRACT(SmuxV1, [] { return smuxPair(1); });
ZANTOR_CONN_CONTRACT(SmuxV2, [] { return smuxPair(2); });

}  // namespace
}  // namespace zantor::protocol::smux
