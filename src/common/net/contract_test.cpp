// The buffered and the early connection in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include "common/net/bufconn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/early.h"
#include "platform/net/tcp.h"

namespace zantor::common::net {
namespace {

namespace pnet = platform::net;

runtime::Result<pnet::nettest::ConnPair> tcpPair() {
  auto ln = pnet::ListenTcp(*pnet::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto c = pnet::DialTcp(runtime::Background(), (*ln)->Addr());
  if (!c) return c.error();
  auto s = (*ln)->Accept();
  if (!s) return s.error();
  (*ln)->Close();
  return pnet::nettest::ConnPair{*c, *s, nullptr};
}

// Buffered on both ends, so every read goes through the read-ahead.
runtime::Result<pnet::nettest::ConnPair> bufferedPair() {
  auto p = tcpPair();
  if (!p) return p;
  return pnet::nettest::ConnPair{NewBufferedConn(p->a), NewBufferedConn(p->b), nullptr};
}

// The early end's answer is taken lazily, on its first read, as in use. It
// comes over a side channel: an answer byte left unread in the socket would
// make a close reset the connection and drop what was sent.
runtime::Result<pnet::nettest::ConnPair> earlyPair() {
  auto p = tcpPair();
  if (!p) return p;
  auto [answerIn, answerOut] = deadline::Pipe();
  std::thread([w = answerOut] { w->Write(runtime::AsBytes("!")); }).detach();
  auto early = NewEarlyConn(p->a, [in = answerIn]() -> runtime::Error {
    uint8_t answer;
    if (auto r = runtime::ReadFull(*in, std::span(&answer, 1)); r.err) return r.err;
    return answer == '!' ? runtime::Error{} : runtime::Error::New("bad answer");
  });
  return pnet::nettest::ConnPair{early, p->b, nullptr};
}

ZANTOR_CONN_CONTRACT(BufferedConn, bufferedPair);
ZANTOR_CONN_CONTRACT(EarlyConn, earlyPair);

}  // namespace
}  // namespace zantor::common::net
