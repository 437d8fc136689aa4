// What the stack's files share: the lwIP headers, the core lock, address
// conversions and the interface record. Only this package includes it.
#pragma once

// The packaged options header declares the core-lock functions without C
// linkage of its own.
extern "C" {
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "platform/netstack/stack.h"
#include "runtime/clock.h"

namespace zantor::platform::netstack {

// Starts the process's one lwIP core on first use; fails (and the next call
// tries again) when its thread cannot start.
Error ensureCore();

// Holds the core lock for a scope. Every call into lwIP is made under it.
class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

inline ip_addr_t toLwip(const IP& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  if (ip.Is4()) {
    std::memcpy(&ip_2_ip4(&a)->addr, ip.Bytes().data(), 4);
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
  } else if (ip.Is6()) {
    std::memcpy(ip_2_ip6(&a)->addr, ip.Bytes().data(), 16);
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
  }
  return a;
}

inline IP fromLwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    return IP::FromBytes(std::span(reinterpret_cast<const uint8_t*>(ip_2_ip6(&a)->addr), 16));
  }
  return IP::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&ip_2_ip4(&a)->addr), 4));
}

// A socket the interface aborts when it closes. abortLocked runs with the
// core lock held and returns the socket's hold on itself, which the caller
// lets go of after the lock: the last reference may destroy the socket.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual std::shared_ptr<void> abortLocked() = 0;
  // Wakes the socket's waiters (any lock).
  virtual void wake() = 0;
};

struct Stack::Impl {
  struct netif nif;
  OutputFunc output;
  uint32_t mtu = 0;
  std::vector<IP> local4, local6;  // every address the interface owns
  // Under the core lock.
  bool closed = false;
  bool added = false;
  std::unordered_set<Socket*> sockets;
  // While a run of packets goes in, the sockets that got data wait here to
  // be woken once at its end (core lock held).
  bool deferWakes = false;
  std::vector<std::shared_ptr<Socket>> toWake;

  // Core lock held: wakes s now, or at the end of the run under way.
  void wakeLocked(Socket& s, const std::shared_ptr<Socket>& ref) {
    if (!deferWakes) {
      s.wake();
      return;
    }
    for (const auto& w : toWake)
      if (w.get() == &s) return;
    toWake.push_back(ref);
  }

  // The address a socket of family v6 binds to when its local address is
  // left open.
  IP defaultLocal(bool v6) const {
    const auto& l = v6 ? local6 : local4;
    return l.empty() ? IP() : l.back();
  }
  // Where a socket of family v6 asking for local binds: that address, else
  // the default one above, else (the interface has none) lwIP's any-address.
  struct BindAddr {
    IP ip;
    ip_addr_t lwip;
  };
  BindAddr bindAddr(const IP& local, bool v6) const {
    IP ip = local.IsValid() ? local : defaultLocal(v6);
    return {ip, ip.IsValid() ? toLwip(ip) : *(v6 ? IP6_ADDR_ANY : IP4_ADDR_ANY)};
  }
};

// The "closed" error of a socket whose interface went away.
Error errStackClosed();

// Waits on cv until ready() holds or the deadline (re-read through
// deadline() on every wake, so that a moved deadline takes effect at once)
// passes. True when ready.
template <class Ready, class Deadline>
bool waitWithDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Ready ready,
                      Deadline deadline) {
  while (!ready()) {
    runtime::TimePoint d = deadline();
    if (d == runtime::kNoDeadline) {
      cv.wait(lk);
      continue;
    }
    if (runtime::Now() >= d) return ready();
    runtime::detail::WaitUntil(cv, lk, d, [&] { return ready() || deadline() != d; });
  }
  return true;
}

}  // namespace zantor::platform::netstack
