// The version 4 stream and UDP association in the connection contract
// suite, each over loopback TCP against a server end made of the record
// layer: it answers the reply at once and takes the request off the front
// of the client's bytes when it first reads.
#include "platform/net/nettest/contract.h"

#include "platform/net/tcp.h"
#include "protocol/shadowsocks/method.h"
#include "protocol/snell/snelltest.h"
#include "protocol/snell/snellv4/client.h"

namespace zantor::protocol::snell::snellv4 {
namespace {

const Bytes kV4ContractPsk = snelltest::B("v4-contract-psk");

Result<std::pair<net::ConnPtr, net::ConnPtr>> v4TcpPair() {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto a = net::DialTcp(runtime::Background(), (*ln)->Addr());
  if (!a) return a.error();
  auto b = (*ln)->Accept();
  if (!b) return b.error();
  (*ln)->Close();
  return std::pair<net::ConnPtr, net::ConnPtr>{*a, *b};
}

std::shared_ptr<Client> v4ContractClient() {
  ClientOptions o;
  o.psk = kV4ContractPsk;
  return *Client::New(std::move(o));
}

// The server's side of a stream.
class v4ServerEnd final : public platform::bufio::ForwardingConn<> {
 public:
  explicit v4ServerEnd(net::ConnPtr tcp)
      : ForwardingConn(tcp), r_(tcp, kV4ContractPsk), w_(tcp, kV4ContractPsk) {}
  Error Reply() {
    const uint8_t ok = ReplySuccess;
    return w_.Write(std::span(&ok, 1)).err;
  }
  IoResult Read(std::span<uint8_t> p) override {
    if (!requestRead_) {
      uint8_t h[3], len;
      if (auto x = runtime::ReadFull(r_, h); x.err) return {0, x.err};
      Bytes skip(h[2]);
      if (auto x = runtime::ReadFull(r_, skip); x.err) return {0, x.err};
      if (h[1] == CommandConnect) {
        if (auto x = runtime::ReadFull(r_, std::span(&len, 1)); x.err) return {0, x.err};
        skip.resize(len + 2);
        if (auto x = runtime::ReadFull(r_, skip); x.err) return {0, x.err};
      }
      requestRead_ = true;
    }
    if (ended_) return {0, runtime::ErrEOF};
    IoResult r = r_.Read(p);
    ended_ = runtime::Is(r.err, runtime::ErrEOF);
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    return w_.Write(p);
  }
  Error CloseWrite() override { return w_.WriteZeroChunk(); }
  RecordReader& reader() { return r_; }
  RecordWriter& writer() { return w_; }

 private:
  RecordReader r_;
  RecordWriter w_;
  bool requestRead_ = false, ended_ = false;
};

Result<net::nettest::ConnPair> v4StreamPair() {
  auto p = v4TcpPair();
  if (!p) return p.error();
  auto s = std::make_shared<v4ServerEnd>(p->second);
  if (Error e = s->Reply()) return e;
  auto c = std::make_shared<clientConn>(p->first, v4ContractClient(), Destination::FromFqdn("contract.test", 443));
  return net::nettest::ConnPair{c, s, nullptr};
}

// The server's side of an association: client records (1, address,
// datagram) in, server records (family, address, datagram) out.
class v4UdpServer final : public net::PacketConn {
 public:
  explicit v4UdpServer(std::shared_ptr<v4ServerEnd> s) : s_(std::move(s)) {}
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    if (!requestRead_) {
      uint8_t h[3];
      if (auto x = runtime::ReadFull(s_->reader(), h); x.err) return {0, {}, x.err};
      requestRead_ = true;
    }
    auto rec = s_->reader().NextRecord();
    if (!rec) return {0, {}, rec.error()};
    if (rec->size() < 9 || (*rec)[0] != 1 || (*rec)[1] != 0) return {0, {}, Error::New("udp server: bad record")};
    shadowsocks::SpanReader r(rec->subspan(2));
    auto d = AddressSerializer.Read(r);
    if (!d) return {0, {}, d.error()};
    ByteView data = rec->subspan(2 + r.Consumed());
    size_t n = std::min(p.size(), data.size());
    std::memcpy(p.data(), data.data(), n);
    return {n, shadowsocks::AddrOf(*d), {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& a) override {
    Bytes f = {4};
    auto ip = a.addrPort.ip.Bytes();
    f.insert(f.end(), ip.begin(), ip.end());
    f.push_back(uint8_t(a.addrPort.port >> 8));
    f.push_back(uint8_t(a.addrPort.port));
    f.insert(f.end(), p.begin(), p.end());
    if (Error e = s_->writer().WritePacket(f)) return {0, e};
    return {p.size(), {}};
  }
  Error Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<v4ServerEnd> s_;
  bool requestRead_ = false;
};

Result<net::nettest::PacketPair> v4UdpPair() {
  auto p = v4TcpPair();
  if (!p) return p.error();
  auto s = std::make_shared<v4ServerEnd>(p->second);
  if (Error e = s->Reply()) return e;
  auto c = v4ContractClient()->DialPacketConn(p->first);
  return net::nettest::PacketPair{c, std::make_shared<v4UdpServer>(s),
                                  net::Addr::Udp(*net::AddrPort::Parse("192.0.2.53:53")), nullptr};
}

ZANTOR_CONN_CONTRACT(SnellV4Stream, v4StreamPair);
ZANTOR_PACKET_CONTRACT(SnellV4Udp, v4UdpPair);

}  // namespace
}  // namespace zantor::protocol::snell::snellv4
