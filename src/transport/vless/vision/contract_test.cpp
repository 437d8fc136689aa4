// The Vision stream in the connection contract suite: our TLS 1.3 client
// against a libssl server whose plaintext goes to the peer end, which
// plays the VLESS server: it takes the request header and the client's
// padding frames off what it reads and answers with one frame that ends
// padding. The contract's data is no TLS, so padding ends on both sides
// and the stream stays inside the outer session.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "platform/net/nettest/contract.h"

#include "platform/tls/tlstest/ssl_relay.h"
#include "platform/tls/tlstest/tlstest.h"
#include "transport/vless/vision/vision.h"
#include "transport/vless/vless.h"

namespace zantor::transport::vless::vision {
namespace {

namespace pnet = platform::net;
namespace tlstest = platform::tls::tlstest;

class serverEnd final : public platform::bufio::ForwardingConn<> {
 public:
  serverEnd(pnet::ConnPtr c, std::array<uint8_t, 16> id) : ForwardingConn(std::move(c)), id_(id) {}

  runtime::IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard lk(rmu_);
    if (!headerRead_) {
      uint8_t h[1 + 16 + 1 + 18 + 1 + 2 + 1 + 4];
      if (auto r = runtime::ReadFull(*inner_, h); r.err) return {0, r.err};
      headerRead_ = true;
    }
    for (;;) {
      if (plain_) return inner_->Read(p);
      if (content_ > 0) {
        auto r = inner_->Read(p.first(std::min(p.size(), content_)));
        content_ -= r.n;
        return r;
      }
      while (padding_ > 0) {
        uint8_t scratch[512];
        size_t k = std::min(padding_, sizeof scratch);
        if (auto r = runtime::ReadFull(*inner_, std::span(scratch, k)); r.err) return {0, r.err};
        padding_ -= k;
      }
      if (command_ == CommandPaddingEnd) {
        plain_ = true;
        continue;
      }
      uint8_t h[21];
      size_t len = first_ ? 21 : 5;
      if (auto r = runtime::ReadFull(*inner_, std::span(h, len)); r.err) return {0, r.err};
      const uint8_t* f = first_ ? h + 16 : h;
      first_ = false;
      command_ = f[0];
      content_ = size_t(f[1]) << 8 | f[2];
      padding_ = size_t(f[3]) << 8 | f[4];
    }
  }

  runtime::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(wmu_);
    if (wrote_) return inner_->Write(p);
    // The response header and one frame that ends padding; the rest plain.
    size_t n = std::min(p.size(), size_t(65535));
    std::vector<uint8_t> b{0, 0};
    b.insert(b.end(), id_.begin(), id_.end());
    for (uint8_t x : std::initializer_list<uint8_t>{CommandPaddingEnd, uint8_t(n >> 8), uint8_t(n), 0, 0})
      b.push_back(x);
    size_t head = b.size();
    b.insert(b.end(), p.begin(), p.end());
    auto w = inner_->Write(b);
    if (w.err) return {w.n > head ? w.n - head : 0, w.err};
    wrote_ = true;
    return {p.size(), {}};
  }

 private:
  std::array<uint8_t, 16> id_;
  std::mutex rmu_, wmu_;
  bool headerRead_ = false, first_ = true, plain_ = false, wrote_ = false;
  uint8_t command_ = CommandPaddingContinue;
  size_t content_ = 0, padding_ = 0;
};

struct Fixture {
  tlstest::Issued leaf = tlstest::Make({.commonName = "localhost", .dnsNames = {"localhost"}});
  std::shared_ptr<SSL_CTX> ctx{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
  std::shared_ptr<tlstest::SslRelay> relay;
};

runtime::Result<pnet::nettest::ConnPair> visionPair() {
  auto f = std::make_shared<Fixture>();
  SSL_CTX_use_certificate(f->ctx.get(), f->leaf.cert.Raw());
  SSL_CTX_use_PrivateKey(f->ctx.get(), f->leaf.key.get());
  auto ends = tlstest::SslRelay::Start(f->ctx.get());
  if (!ends) return ends.error();
  f->relay = ends->relay;
  platform::utls::Config cfg;
  cfg.serverName = "localhost";
  cfg.insecureSkipVerify = true;  // the chain check has tests of its own
  auto outer = platform::utls::UConn::Client(ends->raw, cfg);
  if (Error e = outer->Handshake(runtime::Background())) return e;
  Client client;
  client.uuid.fill(0x42);
  client.addons = Addons{std::string(XRV), {}};
  auto dst = DomainAddr("a.b", 443, false, false);
  if (!dst) return dst.error();
  auto v = vless::NewConn(outer, client, *dst);
  if (!v) return v.error();
  // The request header and the first frame go out before the contract
  // writes from either end.
  if (auto w = (*v)->Write({}); w.err) return w.err;
  return pnet::nettest::ConnPair{*v, std::make_shared<serverEnd>(ends->plain, client.uuid), f};
}

ZANTOR_CONN_CONTRACT(VisionConn, visionPair);

}  // namespace
}  // namespace zantor::transport::vless::vision
