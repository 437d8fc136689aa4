// Test support: a connected pair of yamux streams over a loopback TCP
// connection (a client session on one end, an answering session on the
// other), for stream tests and the Conn contract suite. Header-only so the
// product libraries never carry it.
#pragma once

#include <memory>
#include <utility>

#include "platform/net/tcp.h"
#include "protocol/yamux/session.h"

namespace zantor::protocol::yamux::testing {

inline std::pair<ConnPtr, ConnPtr> TcpPair() {
  using namespace platform::net;
  auto ln = *ListenTcp(*AddrPort::Parse("127.0.0.1:0"));
  auto a = DialTcp(runtime::Background(), ln->Addr());
  auto b = ln->Accept();
  ln->Close();
  return {a.value(), b.value()};
}

// Defaults without log output.
inline std::shared_ptr<Config> QuietConfig() {
  auto c = std::make_shared<Config>();
  c->LogOutput = nullptr;
  return c;
}

struct StreamPair {
  std::shared_ptr<Session> client, server;
  StreamPtr a;  // opened by the client
  StreamPtr b;  // accepted by the server
  ~StreamPair() {
    // The sessions' tasks end before the pair goes, so none outlives a test.
    for (auto& s : {client, server}) {
      if (!s) continue;
      s->Close();
      s->Done()->Wait(runtime::DeadlineAfter(std::chrono::seconds(10)));
    }
  }
};

inline std::unique_ptr<StreamPair> MakeStreamPair(std::shared_ptr<Config> cfg = QuietConfig()) {
  auto [x, y] = TcpPair();
  auto p = std::make_unique<StreamPair>();
  p->client = Session::Client(x, cfg).value();
  p->server = Session::Server(y, cfg).value();
  p->a = p->client->OpenStream().value();
  p->b = p->server->AcceptStream().value();
  return p;
}

}  // namespace zantor::protocol::yamux::testing
