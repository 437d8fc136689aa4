// 16 MiB from a local origin, per iteration, read through:
// - one stream of the gRPC tunnel over TLS (the test server's TLS front,
//   then its HTTP/2 side relaying the call to the origin);
// - a plain TLS connection through the same kind of TLS front to the origin.
// The difference is the tunnel's cost: HTTP/2 framing, flow control and the
// message framing on both sides. Read the bytes per second (wall time).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/net/tcp.h"
#include "transport/gun/gun.h"
#include "platform/http/h2test/server.h"

namespace {

namespace net = zantor::platform::net;
namespace gun = zantor::transport::gun;
namespace runtime = zantor::runtime;

constexpr size_t kBody = 16 << 20;

// Writes kBody bytes to every connection, then closes it.
class Origin {
 public:
  Origin() {
    ln_ = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0")).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::thread([c = *c] {
          std::vector<uint8_t> chunk(64 << 10, 'o');
          for (size_t sent = 0; sent < kBody; sent += chunk.size()) {
            if (c->Write(chunk).err) break;
          }
          c->Close();
        }).detach();
      }
    });
  }
  ~Origin() {
    ln_->Close();
    thread_.join();
  }
  uint16_t Port() const { return ln_->Addr().port; }

 private:
  std::shared_ptr<net::TcpListener> ln_;
  std::thread thread_;
};

Origin& origin() {
  static Origin o;
  return o;
}

gun::DialFunc dialTo(uint16_t port) {
  return [port](const runtime::Context& ctx, const std::string&, const std::string&)
             -> runtime::Result<net::ConnPtr> {
    auto c = net::DialTcp(ctx, *net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
    if (!c) return c.error();
    return net::ConnPtr(*c);
  };
}

std::pair<std::shared_ptr<zantor::component::tls::TLSConfig>, std::shared_ptr<zantor::platform::tls::Config>> tlsFor(
    const zantor::platform::tls::Certificate& ca, std::vector<std::string> alpn) {
  auto cfg = std::make_shared<zantor::component::tls::TLSConfig>();
  cfg->Host = "localhost";
  cfg->NextProtos = std::move(alpn);
  auto std = cfg->ToStdConfig().value();
  std->rootCAs = zantor::platform::tls::CertPool::New();
  std->rootCAs->AddCert(ca);
  return {cfg, std};
}

bool drain(net::Conn& c) {
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  for (;;) {
    auto r = c.Read(buf);
    if (r.err) return got == kBody;
    got += r.n;
  }
}

void BM_GrpcTunnelOverTLS(benchmark::State& state) {
  zantor::platform::http::h2test::Options o;
  o.target = origin().Port();
  o.tls = true;
  zantor::platform::http::h2test::Server srv(o);
  auto [cfg, std] = tlsFor(srv.CA(), {"h2"});
  gun::Config gc;
  gc.Host = "localhost";
  auto t = gun::Transport::New(dialTo(srv.Port()), cfg, std, gc);
  for (auto _ : state) {
    auto c = t->Dial();
    if (!drain(*c)) {
      state.SkipWithError("short body");
      break;
    }
    c->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
  t->Close();
}

void BM_PlainTLS(benchmark::State& state) {
  zantor::platform::http::h2test::TLSFront front(origin().Port(), "");
  auto [cfg, std] = tlsFor(front.CA(), {});
  for (auto _ : state) {
    auto raw = dialTo(front.Port())(runtime::Background(), "tcp", "");
    auto c = zantor::component::tls::StreamTLSConn(runtime::Background(), *raw, *cfg, *std);
    if (!c || !drain(**c)) {
      state.SkipWithError("short body");
      break;
    }
    (*c)->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
}

BENCHMARK(BM_GrpcTunnelOverTLS)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainTLS)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
