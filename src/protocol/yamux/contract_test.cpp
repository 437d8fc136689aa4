// yamux streams in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include "protocol/yamux/stream_pair.h"

namespace zantor::protocol::yamux {
namespace {

ZANTOR_CONN_CONTRACT(Yamux, []() -> runtime::Result<platform::net::nettest::ConnPair> {
  std::shared_ptr<testing::StreamPair> p = testing::MakeStreamPair();
  return platform::net::nettest::ConnPair{p->a, p->b, p};
});

}  // namespace
}  // namespace zantor::protocol::yamux
