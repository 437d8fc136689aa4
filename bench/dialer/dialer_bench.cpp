// Loopback dial latency: a dial through the engine dialer (literal address,
// keep-alive settings, non-blocking connect with poll) against a bare
// blocking socket()+connect() to the same listener in the same run. Both
// close with a reset (SO_LINGER 0), so no TIME_WAIT state piles up and
// runs out the ephemeral ports.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "component/dialer/dialer.h"
#include "platform/net/tcp.h"

namespace net = zantor::platform::net;
namespace rt = zantor::runtime;
namespace dialer = zantor::component::dialer;

namespace {

void resetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A listener whose accept loop closes every connection at once.
struct Server {
  Server() {
    ln = *net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"), 4096);
    port = ln->Addr().port;
    accepter = std::thread([l = ln] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        (*c)->Close();
      }
    });
  }
  ~Server() {
    ln->Close();
    accepter.join();
  }
  std::shared_ptr<net::TcpListener> ln;
  uint16_t port = 0;
  std::thread accepter;
};

Server& server() {
  static Server* s = new Server();
  return *s;
}

void BM_BareConnect(benchmark::State& state) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server().port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) state.SkipWithError("connect failed");
    resetOnClose(fd);
    ::close(fd);
  }
}
BENCHMARK(BM_BareConnect)->UseRealTime();

// The bare connect plus the keep-alive settings every engine dial makes
// (four setsockopt calls): the floor for any dial with those settings.
void BM_BareConnectKeepAlive(benchmark::State& state) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server().port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1, idle = 15, intvl = 15, cnt = 9;
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) state.SkipWithError("connect failed");
    resetOnClose(fd);
    ::close(fd);
  }
}
BENCHMARK(BM_BareConnectKeepAlive)->UseRealTime();

// The platform's TCP connection made from a connected socket: the
// connection object's own cost (wake-up descriptors, addresses, Nagle off)
// on top of the bare connect.
void BM_BareConnectTcpConn(benchmark::State& state) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server().port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) state.SkipWithError("connect failed");
    auto c = net::TcpConn::FromFd(fd);
    resetOnClose(fd);
    (*c)->Close();
  }
}
BENCHMARK(BM_BareConnectTcpConn)->UseRealTime();

void BM_EngineDial(benchmark::State& state) {
  std::string address = "127.0.0.1:" + std::to_string(server().port);
  rt::Context ctx;
  for (auto _ : state) {
    auto c = dialer::DialContext(ctx, "tcp", address);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    resetOnClose(dynamic_cast<net::SyscallConn&>(**c).Fd());
    (*c)->Close();
  }
}
BENCHMARK(BM_EngineDial)->UseRealTime();

}  // namespace
