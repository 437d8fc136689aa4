// The version 6 stream (both modes), the stream on a reused session and
// the UDP tunnel in the connection contract suite, each over loopback TCP
// against a server end made of the record layer of the same mode
// (internal/reuse/streamtest.h).
#include "protocol/snell/internal/reuse/streamtest.h"
#include "protocol/snell/snelltest.h"
#include "protocol/snell/snellv6/client.h"

namespace zantor::protocol::snell::snellv6 {
namespace {

namespace st = reuse::streamtest;

std::shared_ptr<Client> v6ContractClient(Mode m, bool reuse = false) {
  ClientOptions o;
  o.psk = snelltest::B("v6-contract-psk");
  o.mode = m;
  o.reuse = reuse;
  return *Client::New(std::move(o));
}

const Destination kContractDestination = Destination::FromFqdn("contract.test", 443);

Result<net::nettest::ConnPair> v6StreamPair(Mode m) {
  auto client = v6ContractClient(m);
  return st::StreamPair(*client, [&](net::ConnPtr c) -> Result<net::ConnPtr> {
    return net::ConnPtr(std::make_shared<clientConn>(c, client, kContractDestination));
  });
}

// A stream on a new session of a client with reuse; the client stays with
// the pair.
Result<net::nettest::ConnPair> v6SessionPair() {
  auto client = v6ContractClient(Mode::Default, true);
  auto pair = st::StreamPair(*client, [&](net::ConnPtr c) {
    return reuse::DialOnSession(client, [c] { return Result<net::ConnPtr>(c); }, kContractDestination);
  });
  if (pair) pair->keep = client;
  return pair;
}

Result<net::nettest::PacketPair> v6UdpPair() {
  auto client = v6ContractClient(Mode::Default);
  return st::PacketPair(*client, [&](net::ConnPtr c) { return client->DialPacketConn(c); });
}

ZANTOR_CONN_CONTRACT(SnellV6Stream, [] { return v6StreamPair(Mode::Default); });
ZANTOR_CONN_CONTRACT(SnellV6StreamUnshaped, [] { return v6StreamPair(Mode::Unshaped); });
ZANTOR_CONN_CONTRACT(SnellV6Session, v6SessionPair);
ZANTOR_PACKET_CONTRACT(SnellV6Udp, v6UdpPair);

}  // namespace
}  // namespace zantor::protocol::snell::snellv6
