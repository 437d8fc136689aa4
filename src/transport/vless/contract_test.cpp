// The VLESS stream and packet connection in the connection contract suite:
// each end of a TCP connection wrapped as a VLESS client whose peer plays
// the server (reads the request header, answers with the response header).
#include "platform/net/nettest/contract.h"

#include "platform/net/tcp.h"
#include "transport/vless/vless.h"

namespace zantor::transport::vless {
namespace {

namespace pnet = platform::net;

// A server end that takes the request header off the stream before the
// test reads and puts the response header in front of what it writes.
class serverEnd final : public platform::bufio::ForwardingConn<> {
 public:
  serverEnd(pnet::ConnPtr c, size_t headerLen) : ForwardingConn(std::move(c)), headerLen_(headerLen) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    {
      std::lock_guard lk(mu_);
      if (!headerRead_) {
        std::vector<uint8_t> h(headerLen_);
        if (auto r = runtime::ReadFull(*inner_, h); r.err) return {0, r.err};
        headerRead_ = true;
      }
    }
    return inner_->Read(p);
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(wmu_);
    if (!headerSent_) {
      std::vector<uint8_t> b{0, 0};
      b.insert(b.end(), p.begin(), p.end());
      auto w = inner_->Write(b);
      if (w.err) return {w.n > 2 ? w.n - 2 : 0, w.err};
      headerSent_ = true;
      return {p.size(), {}};
    }
    return inner_->Write(p);
  }

 private:
  size_t headerLen_;
  std::mutex mu_, wmu_;
  bool headerRead_ = false, headerSent_ = false;
};

runtime::Result<pnet::nettest::ConnPair> vlessPair(bool udp) {
  auto tcp = pnet::nettest::TcpPair();
  if (!tcp) return tcp.error();
  auto dst = DomainAddr("example.test", 443, udp, false);
  if (!dst) return dst.error();
  Client client;
  client.uuid[0] = 1;
  size_t headerLen = EncodeRequest(client.uuid, std::nullopt, *dst, {}).size();
  auto conn = NewConn(tcp->a, client, *dst);
  if (!conn) return conn.error();
  // The client's request header only goes out with its first write; the
  // contract writes from both ends in any order, so it is sent up front.
  if (auto w = (*conn)->Write({}); w.err) return w.err;
  return pnet::nettest::ConnPair{*conn, std::make_shared<serverEnd>(tcp->b, headerLen), nullptr};
}

runtime::Result<pnet::nettest::PacketPair> vlessPacketPair() {
  auto pair = vlessPair(true);
  if (!pair) return pair.error();
  auto peerAddr = pnet::Addr::Udp(*pnet::AddrPort::Parse("192.0.2.7:53"));
  // The server side frames the same way; it reports the client as source.
  auto conn = std::make_shared<PacketConn>(pair->a, peerAddr);
  auto peer = std::make_shared<PacketConn>(pair->b, pnet::Addr::Udp(*pnet::AddrPort::Parse("192.0.2.8:5353")));
  return pnet::nettest::PacketPair{conn, peer, peerAddr, nullptr};
}

ZANTOR_CONN_CONTRACT(VlessConn, [] { return vlessPair(false); });
ZANTOR_PACKET_CONTRACT(VlessPacketConn, vlessPacketPair);

}  // namespace
}  // namespace zantor::transport::vless
