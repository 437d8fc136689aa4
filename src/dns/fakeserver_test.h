// A DNS server on 127.0.0.1 for the client tests: one UDP socket and one TCP
// listener on the same port, answering through a handler that can return
// any bytes (or nothing) so tests can send malformed and mismatched replies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dnsmsg/msg.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "runtime/io.h"

namespace zantor::dns::dnstest {

namespace net = platform::net;
using platform::dnsmsg::Msg;

using Bytes = std::vector<uint8_t>;
// Returns the datagrams (UDP) or messages (TCP) to send back.
using Handler = std::function<std::vector<Bytes>(const Msg& query, bool udp)>;

inline Bytes pack(const Msg& m) {
  return *m.Pack();
}

// The usual answer: one A record 192.0.2.1 with TTL 60.
inline Msg answerA(const Msg& q, uint8_t last = 1) {
  Msg r;
  r.SetReply(q);
  r.answer.push_back(platform::dnsmsg::NewA(q.question[0].name, 60, {192, 0, 2, last}));
  return r;
}

class FakeServer {
 public:
  explicit FakeServer(Handler h) : handler_(std::move(h)) {
    auto lo = net::IP::V4(127, 0, 0, 1);
    for (int i = 0; i < 20 && !tcp_; ++i) {
      auto u = net::ListenUdp(net::AddrPort{lo, 0});
      if (!u.ok()) continue;
      auto t = net::ListenTcp(net::AddrPort{lo, (*u)->LocalAddr().addrPort.port});
      if (!t.ok()) continue;
      udp_ = *u;
      tcp_ = *t;
    }
    udpThread_ = std::thread([this] { serveUdp(); });
    tcpPeer_ = std::make_unique<platform::net::nettest::ScriptedPeer>(
        tcp_, [this](platform::net::nettest::PeerSession& s) { serveConn(s); });
  }
  ~FakeServer() {
    udp_->Close();
    udpThread_.join();
    tcpPeer_.reset();
  }

  std::string Addr() const { return tcp_->Addr().String(); }
  uint16_t Port() const { return tcp_->Addr().port; }
  int UdpQueries() const { return udpQueries_; }
  int TcpQueries() const { return tcpQueries_; }
  int TcpConns() const { return tcpConns_; }

 private:
  void serveUdp() {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto r = udp_->ReadFrom(buf);
      if (r.err) return;
      auto q = Msg::Unpack(std::span<const uint8_t>(buf.data(), r.n));
      if (!q.ok()) continue;
      ++udpQueries_;
      for (auto& out : handler_(*q, true)) udp_->WriteTo(out, r.addr);
    }
  }
  // One TCP connection: length-prefixed queries until the client ends it.
  void serveConn(platform::net::nettest::PeerSession& s) {
    ++tcpConns_;
    for (;;) {
      auto len = s.ReadN(2);
      if (!len) return;
      auto body = s.ReadN((size_t(uint8_t((*len)[0])) << 8) | uint8_t((*len)[1]));
      if (!body) return;
      auto q = Msg::Unpack(runtime::AsBytes(*body));
      if (!q.ok()) return;
      ++tcpQueries_;
      for (auto& out : handler_(*q, false)) {
        std::string framed{char(out.size() >> 8), char(out.size())};
        framed.append(out.begin(), out.end());
        if (!s.Send(framed)) return;
      }
    }
  }

  Handler handler_;
  std::shared_ptr<net::UdpConn> udp_;
  std::shared_ptr<net::TcpListener> tcp_;
  std::thread udpThread_;
  std::unique_ptr<platform::net::nettest::ScriptedPeer> tcpPeer_;
  std::atomic<int> udpQueries_{0}, tcpQueries_{0}, tcpConns_{0};
};

}  // namespace zantor::dns::dnstest
