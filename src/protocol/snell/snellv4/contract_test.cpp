// The version 4 stream and UDP association in the connection contract
// suite, each over loopback TCP against a server end made of the record
// layer (internal/reuse/streamtest.h).
#include "protocol/snell/internal/reuse/streamtest.h"
#include "protocol/snell/snelltest.h"
#include "protocol/snell/snellv4/client.h"

namespace zantor::protocol::snell::snellv4 {
namespace {

namespace st = reuse::streamtest;

std::shared_ptr<Client> v4ContractClient() {
  ClientOptions o;
  o.psk = snelltest::B("v4-contract-psk");
  return *Client::New(std::move(o));
}

Result<net::nettest::ConnPair> v4StreamPair() {
  auto client = v4ContractClient();
  return st::StreamPair(*client, [&](net::ConnPtr c) -> Result<net::ConnPtr> {
    return net::ConnPtr(std::make_shared<clientConn>(c, client, Destination::FromFqdn("contract.test", 443)));
  });
}

Result<net::nettest::PacketPair> v4UdpPair() {
  auto client = v4ContractClient();
  return st::PacketPair(*client, [&](net::ConnPtr c) { return client->DialPacketConn(c); });
}

ZANTOR_CONN_CONTRACT(SnellV4Stream, v4StreamPair);
ZANTOR_PACKET_CONTRACT(SnellV4Udp, v4UdpPair);

}  // namespace
}  // namespace zantor::protocol::snell::snellv4
