#include "component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace zantor::component::keepalive {

namespace {

std::atomic<int64_t> idleNs{0};
std::atomic<int64_t> intervalNs{0};
std::atomic<bool> disabled{false};

int seconds(runtime::Duration d, runtime::Duration fallback) {
  if (d <= runtime::Duration::zero()) d = fallback;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

void apply(KeepAliveSettings& s) {
  if (DisableKeepAlive()) {
    s.KeepAlive = runtime::Duration(-1);
    s.KeepAliveConfig.Enable = false;
    return;
  }
  s.KeepAliveConfig = keepAliveConfig();
}

}  // namespace

runtime::Duration KeepAliveIdle() {
  return std::chrono::nanoseconds(idleNs.load(std::memory_order_relaxed));
}
runtime::Duration KeepAliveInterval() {
  return std::chrono::nanoseconds(intervalNs.load(std::memory_order_relaxed));
}
bool DisableKeepAlive() {
  return disabled.load(std::memory_order_relaxed);
}
void SetKeepAliveIdle(runtime::Duration d) {
  idleNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
void SetKeepAliveInterval(runtime::Duration d) {
  intervalNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
void SetDisableKeepAlive(bool off) {
  disabled.store(off);
  SetDisableKeepAliveCallback().Emit(off);
}

common::utils::Callback<bool>& SetDisableKeepAliveCallback() {
  // Built on first use: other packages register from their own load-time
  // initialisers, whose order against this file's is not fixed.
  static auto* list = new common::utils::Callback<bool>();
  return *list;
}

KeepAliveConfig keepAliveConfig() {
  return KeepAliveConfig{true, KeepAliveIdle(), KeepAliveInterval(), 0};
}

void SetNetDialer(KeepAliveSettings& dialer) {
  apply(dialer);
}

void SetNetListenConfig(KeepAliveSettings& listenConfig) {
  apply(listenConfig);
}

runtime::Error ApplyToSocket(int fd, const KeepAliveSettings& s) {
  // The record wins when enabled; otherwise the older period decides: off
  // when negative, else on with that period for both idle time and interval.
  KeepAliveConfig c = s.KeepAliveConfig;
  if (!c.Enable && s.KeepAlive >= runtime::Duration::zero()) c = {true, s.KeepAlive, s.KeepAlive, 0};
  int on = c.Enable ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
    return runtime::ErrnoError("setsockopt", errno);
  if (!on) return {};
  // Linux would otherwise start probing after two hours; the values are set
  // explicitly so every connection gets the same 15 s / 15 s / 9 probes.
  int idle = seconds(c.Idle, kDefaultIdle);
  int interval = seconds(c.Interval, kDefaultInterval);
  int count = c.Count > 0 ? c.Count : kDefaultCount;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) < 0)
    return runtime::ErrnoError("setsockopt", errno);
  return {};
}

}  // namespace zantor::component::keepalive
