// Test helpers shared by the dialer's tests.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "component/dialer/dialer.h"
#include "platform/net/tcp.h"

namespace zantor::component::dialer::testing {

namespace net = platform::net;

// A system resolver stand-in: fixed answers per name, counting calls.
class StubResolver : public resolver::Resolver {
 public:
  std::map<std::string, std::vector<IP>> v4, v6;
  std::atomic<int> v4Calls{0}, bothCalls{0};

  void ClearCache() override {}
  Result<resolver::Bytes> ExchangeContext(const Context&, std::span<const uint8_t>) override {
    return Error::New("not here");
  }
  bool Invalid() const override { return true; }
  Result<std::vector<IP>> LookupIP(const Context& ctx, const std::string& host) override {
    ++bothCalls;
    auto a = LookupIPv4(ctx, host);
    --v4Calls;
    auto b = LookupIPv6(ctx, host);
    std::vector<IP> all = a ? *a : std::vector<IP>{};
    if (b) all.insert(all.end(), b->begin(), b->end());
    return all;
  }
  Result<std::vector<IP>> LookupIPv4(const Context&, const std::string& host) override {
    ++v4Calls;
    auto it = v4.find(host);
    return it == v4.end() ? std::vector<IP>{} : it->second;
  }
  Result<std::vector<IP>> LookupIPv6(const Context&, const std::string& host) override {
    auto it = v6.find(host);
    return it == v6.end() ? std::vector<IP>{} : it->second;
  }
  void ResetConnection() override {}
  Result<resolver::Bytes> ResolveECH(const Context&, const std::string&) override {
    return Error::New("none");
  }
};

inline IP ip(const char* s) {
  return *IP::Parse(s);
}

inline int fdOf(const ConnPtr& c) {
  auto* s = dynamic_cast<net::SyscallConn*>(c.get());
  return s ? s->Fd() : -1;
}

inline std::string boundDevice(int fd) {
  char name[64] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) < 0) return "<error>";
  return std::string(name, strnlen(name, len));
}

// A listener that never answers a new connection: its accept queue (backlog
// 0) holds one completed connection nobody accepts, so further SYNs are
// dropped until that one is taken.
struct FullListener {
  std::shared_ptr<net::TcpListener> ln;
  std::shared_ptr<net::TcpConn> filler;
  explicit FullListener(const char* addr) {
    ln = *net::ListenTcp(*net::AddrPort::Parse(addr), 0);
    filler = *net::DialTcp(runtime::Background(), ln->Addr());
  }
  // Frees the queue, so a retried SYN is answered.
  std::shared_ptr<net::TcpConn> Drain() { return *ln->Accept(); }
};

}  // namespace zantor::component::dialer::testing
