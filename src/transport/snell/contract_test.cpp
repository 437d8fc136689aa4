// The Snell connection, a pooled connection and the version 3 UDP
// association in the connection contract suite, each over loopback TCP
// against the server's side of the AEAD stream (which has read the
// request's header and answered the reply byte).
#include "platform/net/nettest/contract.h"

#include "transport/snell/pool.h"
#include "transport/snell/snelltest.h"
#include "transport/snell/v4.h"

namespace zantor::transport::snell {
namespace {

const Bytes kContractPsk = snelltest::B("contract-psk");

// The server's end: reads the header the client wrote (of headerLen
// bytes) and answers the tunnel reply.
Result<net::ConnPtr> serverEnd(net::ConnPtr tcp, int version, size_t headerLen) {
  net::ConnPtr s;
  if (version > 3) {
    s = std::make_shared<v4Conn>(std::move(tcp), kContractPsk);
  } else {
    s = std::make_shared<shadowaead::Conn>(std::move(tcp), NewCipher(kContractPsk, version));
  }
  Bytes head(headerLen);
  if (auto r = runtime::ReadFull(*s, head); r.err) return r.err;
  const uint8_t ok = ResponseTunnel;
  if (auto w = s->Write(std::span(&ok, 1)); w.err) return w.err;
  return s;
}

Result<net::nettest::ConnPair> snellPair(int version) {
  auto p = snelltest::TcpPair();
  if (!p) return p.error();
  auto c = NewStreamConn(p->first, kContractPsk, version);
  if (Error e = WriteHeaderWithReuse(*c, "contract.test", 443, version, false)) return e;
  auto s = serverEnd(p->second, version, 4 + 13 + 2);
  if (!s) return s.error();
  return net::nettest::ConnPair{c, *s, nullptr};
}

Result<net::nettest::ConnPair> poolPair() {
  auto p = snelltest::TcpPair();
  if (!p) return p.error();
  auto pool = std::make_shared<Pool>([tcp = p->first](const runtime::Context&) -> Result<std::shared_ptr<Snell>> {
    return std::make_shared<Snell>(std::make_shared<shadowaead::Conn>(tcp, NewCipher(kContractPsk, 2)));
  });
  auto c = pool->Get();
  if (!c) return c.error();
  if (Error e = WriteHeaderWithReuse(**c, "contract.test", 443, 2, false)) return e;
  auto s = serverEnd(p->second, 2, 4 + 13 + 2);
  if (!s) return s.error();
  return net::nettest::ConnPair{*c, *s, pool};
}

// The server's side of an association: reads client frames (01, the
// address, the datagram) and answers with server frames (4 or 6, the
// address, the datagram), one chunk each.
class udpServer final : public net::PacketConn {
 public:
  explicit udpServer(net::ConnPtr s) : s_(std::move(s)) {}
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    uint8_t f[kMaxFrame + 1];
    auto r = s_->Read(f);
    if (r.err) return {0, {}, r.err};
    if (r.n < 9 || f[0] != 1 || f[1] != 0 || f[2] != 4) return {0, {}, Error::New("udp server: bad frame")};
    net::AddrPort from{net::IP::FromBytes(std::span(f + 3, 4)), uint16_t(f[7] << 8 | f[8])};
    size_t n = std::min(p.size(), r.n - 9);
    std::memcpy(p.data(), f + 9, n);
    return {n, net::Addr::Udp(from), {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& a) override {
    Bytes f = {4};
    auto ip = a.addrPort.ip.Bytes();
    f.insert(f.end(), ip.begin(), ip.end());
    f.push_back(uint8_t(a.addrPort.port >> 8));
    f.push_back(uint8_t(a.addrPort.port));
    f.insert(f.end(), p.begin(), p.end());
    auto w = s_->Write(f);
    return {w.err ? 0 : p.size(), w.err};
  }
  Error Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  net::ConnPtr s_;
};

Result<net::nettest::PacketPair> udpPair() {
  auto p = snelltest::TcpPair();
  if (!p) return p.error();
  auto c = std::make_shared<Snell>(std::make_shared<shadowaead::Conn>(p->first, NewCipher(kContractPsk, 3)));
  if (Error e = WriteUDPHeader(*c, 3)) return e;
  auto s = serverEnd(p->second, 3, 3);
  if (!s) return s.error();
  return net::nettest::PacketPair{std::make_shared<packetConn>(c), std::make_shared<udpServer>(*s),
                                  net::Addr::Udp(*net::AddrPort::Parse("192.0.2.53:53")), nullptr};
}

ZANTOR_CONN_CONTRACT(SnellV1, [] { return snellPair(1); });
ZANTOR_CONN_CONTRACT(SnellV3, [] { return snellPair(3); });
// The engine's version 4 framing under the same Snell connection.
ZANTOR_CONN_CONTRACT(SnellV4Frames, [] { return snellPair(4); });
ZANTOR_CONN_CONTRACT(SnellPoolConn, poolPair);
ZANTOR_PACKET_CONTRACT(SnellUdp, udpPair);

}  // namespace
}  // namespace zantor::transport::snell
