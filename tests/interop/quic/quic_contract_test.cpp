// The QUIC stream and the HTTP/3 request stream in the connection contract
// suite, against the quic-go test peer. This binary runs with the unit
// tests: the kinds' contract is checked on every run, not only with the
// interop suites.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "peers.h"
#include "platform/h3/client.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "qpeer.h"

namespace zantor::platform::quic {
namespace {

// One peer of each mode for the binary, stopped at exit.
QuicPeer& peerOf(bool h3) {
  static QuicPeer quicPeer(false), h3Peer(false, true);
  return h3 ? h3Peer : quicPeer;
}

// Two of our streams joined by the peer form a connected pair.
runtime::Result<net::nettest::ConnPair> streamPair() {
  static std::atomic<int> token{0};
  QuicPeer& peer = peerOf(false);
  if (!peer.Error().empty()) return runtime::Error::New(peer.Error());
  auto c = DialPeer(peer.Port());
  if (!c) return c.error();
  std::shared_ptr<Connection> conn = *c;
  std::shared_ptr<void> keep(nullptr, [conn](void*) { conn->CloseWithError(0, ""); });
  auto a = conn->OpenStream();
  auto b = conn->OpenStream();
  if (!a) return a.error();
  if (!b) return b.error();
  std::string cmd = "PAIR " + std::to_string(token++) + "\n";
  if (auto e = (*a)->Write(runtime::AsBytes(cmd)).err) return e;
  if (auto e = (*b)->Write(runtime::AsBytes(cmd)).err) return e;
  return net::nettest::ConnPair{*a, *b, keep};
}

// A request stream whose body the peer relays to a TCP listener here: the
// accepted connection is the other end.
runtime::Result<net::nettest::ConnPair> requestStreamPair() {
  QuicPeer& peer = peerOf(true);
  if (!peer.Error().empty()) return runtime::Error::New(peer.Error());
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto h = DialH3(peer.Port(), false);
  if (!h) return h.error();
  std::shared_ptr<h3::ClientConn> conn = *h;
  std::shared_ptr<void> keep(nullptr, [conn](void*) { conn->Close(); });
  auto st = conn->OpenRequestStream();
  if (!st) return st.error();
  h3::Fields f = {{":method", "POST"},
                  {":scheme", "https"},
                  {":path", "/relay/" + std::to_string((*ln)->Addr().port)},
                  {":authority", "localhost"}};
  if (auto e = (*st)->WriteHeaders(f)) return e;
  auto head = (*st)->ReadHeaders();
  if (!head) return head.error();
  bool ok = false;
  for (const auto& f : *head) ok |= f.name == ":status" && f.value == "200";
  if (!ok) return runtime::Error::New("the relay was refused");
  auto b = (*ln)->Accept();
  if (!b) return b.error();
  (*ln)->Close();
  return net::nettest::ConnPair{*st, *b, keep};
}

ZANTOR_CONN_CONTRACT(QuicStream, streamPair);
ZANTOR_CONN_CONTRACT(H3RequestStream, requestStreamPair);

}  // namespace
}  // namespace zantor::platform::quic

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
