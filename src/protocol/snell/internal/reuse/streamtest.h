// Test helpers of the library's streams: a loopback TCP pair, and the
// server's side of a stream or UDP association made of a version's record
// reader and writer, for the connection contract suite. The server end
// answers the reply at once and takes the request off the front of the
// client's bytes when it first reads.
#pragma once

#include <cstring>

#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "protocol/shadowsocks/method.h"
#include "protocol/snell/internal/reuse/stream.h"

namespace zantor::protocol::snell::reuse::streamtest {

inline Result<std::pair<net::ConnPtr, net::ConnPtr>> TcpPair() {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto a = net::DialTcp(runtime::Background(), (*ln)->Addr());
  if (!a) return a.error();
  auto b = (*ln)->Accept();
  if (!b) return b.error();
  (*ln)->Close();
  return std::pair<net::ConnPtr, net::ConnPtr>{*a, *b};
}

// The server's side of a stream.
class ServerEnd final : public platform::bufio::ForwardingConn<> {
 public:
  ServerEnd(net::ConnPtr tcp, std::unique_ptr<RecordReader> r, std::unique_ptr<RecordWriter> w)
      : ForwardingConn(std::move(tcp)), r_(std::move(r)), w_(std::move(w)) {}
  Error Reply() {
    const uint8_t ok = ReplySuccess;
    return w_->Write(std::span(&ok, 1)).err;
  }
  IoResult Read(std::span<uint8_t> p) override {
    if (!requestRead_) {
      uint8_t h[3], len;
      if (auto x = runtime::ReadFull(*r_, h); x.err) return {0, x.err};
      Bytes skip(h[2]);
      if (auto x = runtime::ReadFull(*r_, skip); x.err) return {0, x.err};
      if (h[1] == CommandConnect) {
        if (auto x = runtime::ReadFull(*r_, std::span(&len, 1)); x.err) return {0, x.err};
        skip.resize(len + 2);
        if (auto x = runtime::ReadFull(*r_, skip); x.err) return {0, x.err};
      }
      requestRead_ = true;
    }
    if (ended_) return {0, runtime::ErrEOF};
    IoResult r = r_->Read(p);
    ended_ = runtime::Is(r.err, runtime::ErrEOF);
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    return w_->Write(p);
  }
  Error CloseWrite() override { return w_->WriteZeroChunk(); }
  RecordReader& reader() { return *r_; }
  RecordWriter& writer() { return *w_; }

 private:
  std::unique_ptr<RecordReader> r_;
  std::unique_ptr<RecordWriter> w_;
  bool requestRead_ = false, ended_ = false;
};

// The server's side of an association: client records (1, address,
// datagram) in, server records (family, address, datagram) out.
class UdpServer final : public net::PacketConn {
 public:
  explicit UdpServer(std::shared_ptr<ServerEnd> s) : s_(std::move(s)) {}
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
    if (Error e = s_->writer().WritePacketBuffer(f)) return {0, e};
    return {p.size(), {}};
  }
  Error Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<ServerEnd> s_;
  bool requestRead_ = false;
};

// A stream pair and an association pair of a codec's client, dialled by
// dialStream / dialPacket over the client end of a loopback pair.
inline Result<net::nettest::ConnPair> StreamPair(
    const Codec& codec, const std::function<Result<net::ConnPtr>(net::ConnPtr)>& dialStream) {
  auto p = TcpPair();
  if (!p) return p.error();
  auto s = std::make_shared<ServerEnd>(p->second, codec.NewReader(p->second), codec.NewWriter(p->second));
  if (Error e = s->Reply()) return e;
  auto c = dialStream(p->first);
  if (!c) return c.error();
  return net::nettest::ConnPair{*c, s, nullptr};
}

inline Result<net::nettest::PacketPair> PacketPair(
    const Codec& codec, const std::function<net::PacketConnPtr(net::ConnPtr)>& dialPacket) {
  auto p = TcpPair();
  if (!p) return p.error();
  auto s = std::make_shared<ServerEnd>(p->second, codec.NewReader(p->second), codec.NewWriter(p->second));
  if (Error e = s->Reply()) return e;
  return net::nettest::PacketPair{dialPacket(p->first), std::make_shared<UdpServer>(s),
                                  net::Addr::Udp(*net::AddrPort::Parse("192.0.2.53:53")), nullptr};
}

}  // namespace zantor::protocol::snell::reuse::streamtest
