// The library's HTTP and TLS obfuscation connections in the connection
// contract suite, over loopback TCP against small server ends: the HTTP
// one answers its head at once and strips the client's request head; the
// TLS one frames its writes as the client expects and unwraps the
// client's ClientHello ticket and records.
#include "platform/net/nettest/contract.h"

#include <cstring>

#include "platform/net/tcp.h"
#include "protocol/snell/obfs.h"

namespace zantor::protocol::snell {
namespace {

namespace net = platform::net;

Result<std::pair<net::ConnPtr, net::ConnPtr>> obfsTcpPair() {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto a = net::DialTcp(runtime::Background(), (*ln)->Addr());
  if (!a) return a.error();
  auto b = (*ln)->Accept();
  if (!b) return b.error();
  (*ln)->Close();
  return std::pair<net::ConnPtr, net::ConnPtr>{*a, *b};
}

class httpObfsServerEnd final : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  IoResult Read(std::span<uint8_t> p) override {
    // The request head ends at the first CR LF CR LF.
    for (uint32_t last = 0; !headRead_;) {
      uint8_t c;
      if (auto r = runtime::ReadFull(*inner_, std::span(&c, 1)); r.err) return {0, r.err};
      last = last << 8 | c;
      headRead_ = last == 0x0D0A0D0A;
    }
    return inner_->Read(p);
  }

 private:
  bool headRead_ = false;
};

Result<net::nettest::ConnPair> httpObfsPair() {
  auto p = obfsTcpPair();
  if (!p) return p.error();
  std::string_view head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  if (auto w = p->second->Write(runtime::AsBytes(head)); w.err) return w.err;
  return net::nettest::ConnPair{std::make_shared<HTTPObfsClientConn>(p->first, ObfsConfig{ObfsMode::HTTP, "", ""}),
                                std::make_shared<httpObfsServerEnd>(p->second), nullptr};
}

class tlsObfsServerEnd final : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  IoResult Read(std::span<uint8_t> p) override {
    while (off_ == body_.size()) {
      uint8_t h[5];
      if (auto r = runtime::ReadFull(*inner_, h); r.err) return {0, r.err};
      body_.resize(size_t(h[3]) << 8 | h[4]);
      if (auto r = runtime::ReadFull(*inner_, body_); r.err) return {0, r.err};
      off_ = 0;
      if (h[0] == 0x16) {  // the ClientHello: its ticket is the data
        size_t c = size_t(body_[135]) << 8 | body_[136];
        off_ = 137;
        body_.resize(137 + c);
      }
    }
    size_t n = std::min(p.size(), body_.size() - off_);
    std::memcpy(p.data(), body_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    Bytes out;
    for (size_t off = 0; off < p.size(); off += 16384) {
      size_t n = std::min<size_t>(16384, p.size() - off);
      if (first_) {
        out.assign(105, 0x16);  // the fake server hello, never looked at
        first_ = false;
      } else {
        out.insert(out.end(), {0x17, 3, 3});
      }
      out.insert(out.end(), {uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), p.begin() + off, p.begin() + off + n);
    }
    if (auto w = inner_->Write(out); w.err) return {0, w.err};
    return {p.size(), {}};
  }

 private:
  Bytes body_;
  size_t off_ = 0;
  bool first_ = true;
};

Result<net::nettest::ConnPair> tlsObfsPair() {
  auto p = obfsTcpPair();
  if (!p) return p.error();
  return net::nettest::ConnPair{std::make_shared<TLSObfsClientConn>(p->first, ObfsConfig{ObfsMode::TLS, "", ""}),
                                std::make_shared<tlsObfsServerEnd>(p->second), nullptr};
}

ZANTOR_CONN_CONTRACT(SnellHTTPObfs, httpObfsPair);
ZANTOR_CONN_CONTRACT(SnellTLSObfs, tlsObfsPair);

}  // namespace
}  // namespace zantor::protocol::snell
