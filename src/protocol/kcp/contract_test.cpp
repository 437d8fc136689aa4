// The KCP session in the connection contract suite, bare and with a packet
// cipher and forward error correction. KCP itself has no end of stream (a
// multiplexer above it says where a stream ends), which the kind declares.
#include "platform/net/nettest/contract.h"

#include "platform/net/udp.h"
#include "protocol/kcp/session.h"

namespace zantor::protocol::kcp {
namespace {

namespace net = platform::net;

runtime::Result<net::nettest::ConnPair> sessionPair(std::shared_ptr<BlockCrypt> crypt, int d, int p) {
  auto sa = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!sa) return sa.error();
  auto sb = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!sb) return sb.error();
  Addr aAddr = (*sa)->LocalAddr(), bAddr = (*sb)->LocalAddr();
  auto a = UDPSession::New(7, d, p, *sa, bAddr, crypt);
  if (!a) return a.error();
  auto b = UDPSession::New(7, d, p, *sb, aAddr, crypt);
  if (!b) return b.error();
  for (auto& s : {*a, *b}) {
    s->SetStreamMode(true);
    s->SetNoDelay(1, 10, 2, 1);
    s->SetWindowSize(256, 256);
  }
  return net::nettest::ConnPair{*a, *b, nullptr};
}

// The cipher lives as long as the binary: the sessions' tasks may outlive
// the pair, and a cipher freed on such a task's thread hides the library's
// own locking from ThreadSanitizer.
std::shared_ptr<BlockCrypt> contractAes() {
  static auto* kept = new std::shared_ptr<BlockCrypt>(
      *NewBlockCrypt(platform::crypto::CfbCipher::Aes, std::vector<uint8_t>(32, 4)));
  return *kept;
}

constexpr net::nettest::ConnTraits kNoEnd{.endOfStream = false};

ZANTOR_CONN_CONTRACT(KcpSession, [] { return sessionPair(nullptr, 0, 0); }, kNoEnd);
ZANTOR_CONN_CONTRACT(KcpSessionAesFec, [] { return sessionPair(contractAes(), 10, 3); }, kNoEnd);

}  // namespace
}  // namespace zantor::protocol::kcp
