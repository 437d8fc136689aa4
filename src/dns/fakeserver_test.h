// A DNS server on 127.0.0.1 for the client tests: one UDP socket and one TCP
// listener on the same port, answering through a handler that can return
// any bytes (or nothing) so tests can send malformed and mismatched replies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dnsmsg/msg.h"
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
    tcpThread_ = std::thread([this] { serveTcp(); });
  }
  ~FakeServer() {
    udp_->Close();
    tcp_->Close();
    udpThread_.join();
    tcpThread_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : threads_) t.join();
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
  void serveTcp() {
    for (;;) {
      auto c = tcp_->Accept();
      if (!c.ok()) return;
      ++tcpConns_;
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      threads_.emplace_back([this, c = *c] { serveConn(c); });
    }
  }
  void serveConn(std::shared_ptr<net::TcpConn> c) {
    for (;;) {
      uint8_t len[2];
      if (runtime::ReadFull(*c, len).err) return;
      std::vector<uint8_t> buf((size_t(len[0]) << 8) | len[1]);
      if (runtime::ReadFull(*c, buf).err) return;
      auto q = Msg::Unpack(buf);
      if (!q.ok()) return;
      ++tcpQueries_;
      for (auto& out : handler_(*q, false)) {
        Bytes framed{uint8_t(out.size() >> 8), uint8_t(out.size())};
        framed.insert(framed.end(), out.begin(), out.end());
        if (c->Write(framed).err) return;
      }
    }
  }

  Handler handler_;
  std::shared_ptr<net::UdpConn> udp_;
  std::shared_ptr<net::TcpListener> tcp_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::TcpConn>> conns_;
  std::thread udpThread_, tcpThread_;
  std::vector<std::thread> threads_;  // one per TCP connection, under mu_
  std::atomic<int> udpQueries_{0}, tcpQueries_{0}, tcpConns_{0};
};

}  // namespace zantor::dns::dnstest
