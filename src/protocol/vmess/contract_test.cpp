// VMess connections in the connection contract suite: the client's stream
// (after an immediate header) and its one-destination packet connection,
// each against the test server's side of the same TCP connection; XUDP's
// many-destination packets over a stream; packet addresses over datagrams.
#include "platform/net/nettest/contract.h"

#include "platform/net/tcp.h"
#include "platform/socksaddr/socksaddr.h"
#include "protocol/vmess/packetaddr.h"
#include "protocol/vmess/server_test_util.h"
#include "protocol/vmess/vmess.h"
#include "protocol/vmess/xudp.h"

namespace zantor::protocol::vmess {
namespace {

namespace pnet = platform::net;

// The server's end: the request header was read when it was made; the
// response header leaves with its first write.
class serverConn final : public platform::bufio::ForwardingConn<> {
 public:
  serverConn(pnet::ConnPtr c, testing::ServerRequest req)
      : ForwardingConn(std::move(c)),
        req_(std::move(req)),
        reader_(testing::ServerBodyReader(*inner_, req_)),
        writer_(testing::ServerBodyWriter(req_)),
        head_(testing::AEADResponse(req_)) {}

  IoResult Read(std::span<uint8_t> p) override { return reader_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (p.empty()) return {0, {}};
    out_.clear();
    if (!headSent_) out_ = head_;
    if (Error e = writer_->Encode(p, out_)) return {0, e};
    if (auto r = inner_->Write(out_); r.err) return {0, r.err};
    headSent_ = true;
    return {p.size(), {}};
  }
  Result<std::span<uint8_t>> ReadChunk() { return reader_->ReadChunk(); }

 private:
  testing::ServerRequest req_;
  std::unique_ptr<BodyReader> reader_;
  std::unique_ptr<BodyWriter> writer_;
  std::vector<uint8_t> head_, out_;
  std::mutex mu_;
  bool headSent_ = false;
};

// The server's end of a UDP request: one chunk per datagram.
class serverPacketConn final : public pnet::PacketConn {
 public:
  explicit serverPacketConn(std::shared_ptr<serverConn> c) : c_(std::move(c)) {}
  pnet::PacketResult ReadFrom(std::span<uint8_t> p) override {
    auto ch = c_->ReadChunk();
    if (!ch) return {0, {}, ch.error()};
    if (ch->size() > p.size()) return {0, {}, runtime::ErrShortBuffer};
    std::memcpy(p.data(), ch->data(), ch->size());
    return {ch->size(), c_->RemoteAddr(), {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const pnet::Addr&) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  pnet::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<serverConn> c_;
};

const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

Result<pnet::nettest::ConnPair> vmessPair(const char* security, std::vector<ClientOption> opts) {
  auto p = pnet::nettest::TcpPair();
  if (!p) return p.error();
  auto client = NewClient(kUser, security, 0, opts);
  if (!client) return client.error();
  auto c = DialConn(*client, p->a, Destination::FromFqdn("example.com", 443));
  if (!c) return c.error();
  auto req = testing::ReadAEADRequest(*p->b, (*client)->key);
  if (!req) return req.error();
  return pnet::nettest::ConnPair{*c, std::make_shared<serverConn>(p->b, *req), nullptr};
}

Result<pnet::nettest::PacketPair> vmessPacketPair() {
  auto p = pnet::nettest::TcpPair();
  if (!p) return p.error();
  auto client = NewClient(kUser, "chacha20-poly1305", 0, {ClientWithAuthenticatedLength()});
  auto peerAddr = *pnet::AddrPort::Parse("192.0.2.7:53");
  auto c = DialPacketConn(*client, p->a, Destination::FromAddrPort(peerAddr));
  if (!c) return c.error();
  auto req = testing::ReadAEADRequest(*p->b, (*client)->key);
  if (!req) return req.error();
  auto peer = std::make_shared<serverPacketConn>(std::make_shared<serverConn>(p->b, *req));
  return pnet::nettest::PacketPair{*c, peer, pnet::Addr::Udp(peerAddr), nullptr};
}

// The server's end of XUDP: reads the client's frames (the first opens the
// session) and answers each datagram with a frame carrying its source.
class xudpServer final : public pnet::PacketConn {
 public:
  explicit xudpServer(pnet::ConnPtr c) : c_(std::move(c)) {}
  pnet::PacketResult ReadFrom(std::span<uint8_t> p) override {
    for (;;) {
      uint8_t head[6];
      if (auto r = runtime::ReadFull(*c_, head); r.err) return {0, {}, r.err};
      std::vector<uint8_t> meta(((size_t(head[0]) << 8) | head[1]) - 4);
      if (auto r = runtime::ReadFull(*c_, meta); r.err) return {0, {}, r.err};
      if (!(head[5] & 0x01)) continue;  // no data
      testing::detail::spanReader sr;
      sr.b = std::span<const uint8_t>(meta).subspan(1);  // after the network byte
      auto d = platform::socksaddr::VMessSerializer.Read(sr);
      if (!d) return {0, {}, d.error()};
      uint8_t len[2];
      if (auto r = runtime::ReadFull(*c_, len); r.err) return {0, {}, r.err};
      std::vector<uint8_t> data((size_t(len[0]) << 8) | len[1]);
      if (auto r = runtime::ReadFull(*c_, data); r.err) return {0, {}, r.err};
      size_t n = std::min(p.size(), data.size());
      std::memcpy(p.data(), data.data(), n);
      return {n, UDPAddrOf(*d), {}};
    }
  }
  IoResult WriteTo(std::span<const uint8_t> p, const pnet::Addr& addr) override {
    auto h = XUDPFrameHeader(false, {}, *DestinationOf(addr), p.size());
    if (!h) return {0, h.error()};
    h->insert(h->end(), p.begin(), p.end());
    if (auto w = c_->Write(*h); w.err) return {0, w.err};
    return {p.size(), {}};
  }
  Error Close() override { return c_->Close(); }
  pnet::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  pnet::ConnPtr c_;
};

Result<pnet::nettest::PacketPair> xudpPair() {
  auto p = pnet::nettest::TcpPair();
  if (!p) return p.error();
  auto peerAddr = *pnet::AddrPort::Parse("192.0.2.7:53");
  auto c = std::make_shared<XUDPConn>(p->a, Destination::FromAddrPort(peerAddr), GlobalID{1, 2, 3, 4, 5, 6, 7, 8});
  return pnet::nettest::PacketPair{c, std::make_shared<xudpServer>(p->b), pnet::Addr::Udp(peerAddr), nullptr};
}

// Packet addresses are the same both ways: the peer is the same kind over
// the other socket, and the destination named in front of each datagram
// comes back as the answer's source.
Result<pnet::nettest::PacketPair> packetAddrPair() {
  auto p = pnet::nettest::UdpPair();
  if (!p) return p;
  auto conn = std::make_shared<packetaddr::PacketConn>(p->conn, p->peerAddr);
  auto peer = std::make_shared<packetaddr::PacketConn>(p->peer, p->conn->LocalAddr());
  return pnet::nettest::PacketPair{conn, peer, pnet::Addr::Udp(*pnet::AddrPort::Parse("192.0.2.7:53")), nullptr};
}

ZANTOR_CONN_CONTRACT(VmessAES128GCM, [] { return vmessPair("aes-128-gcm", {ClientWithGlobalPadding()}); });
ZANTOR_CONN_CONTRACT(VmessNone, [] { return vmessPair("none", {}); });
ZANTOR_PACKET_CONTRACT(VmessPacketConn, vmessPacketPair);
ZANTOR_PACKET_CONTRACT(XUDPConn, xudpPair);
ZANTOR_PACKET_CONTRACT(PacketAddrConn, packetAddrPair);

}  // namespace
}  // namespace zantor::protocol::vmess
