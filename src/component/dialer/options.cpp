/*
 * Builds the option values that shape a dial and holds the dialer's process-wide defaults. Each
 * With function returns a closure that writes what it captured into an option once applied, so
 * when two write the same field the later one wins. The defaults live apart from the options,
 * shared between threads through atomics, or a mutex for the interface name.
 */
#include <atomic>
#include <mutex>

#include "component/dialer/dialer.h"

namespace zantor::component::dialer {

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](option& o) { o.addrReuse = reuse; };
}
Option WithRoutingMark(int mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
// False does not lift the restriction: it stores 6, just as true stores 4.
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](option& o) { o.tfo = tfo; };
}
Option WithMPTCP(bool mpTcp) {
  return [mpTcp](option& o) { o.mpTcp = mpTcp; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
// Replaces the whole option, so whatever was applied before it is lost: WithRoutingMark(5)
// survives only when it comes after this one.
Option WithOption(option opt) {
  return [opt = std::move(opt)](option& o) { o = opt; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](option& o) {
    for (const Option& f : options) f(o);
  };
}

namespace {

std::atomic<bool> tcpConcurrent{false};
std::mutex interfaceMu;
// Allocated once and never freed, so code that still runs during static destruction can use it.
// The reference is to the shared string itself, so callers hold interfaceMu.
std::string& defaultInterface() {
  static auto* s = new std::string();
  return *s;
}
std::atomic<std::shared_ptr<InterfaceFinder>> interfaceFinder;
std::atomic<int32_t> routingMark{0};
std::atomic<std::shared_ptr<SocketHook>> socketHook;
std::atomic<bool> disableTFO{false};

}  // namespace

bool GetTcpConcurrent() {
  return tcpConcurrent.load(std::memory_order_relaxed);
}
void SetTcpConcurrent(bool on) {
  tcpConcurrent.store(on);
}
std::string DefaultInterface() {
  std::lock_guard lk(interfaceMu);
  return defaultInterface();
}
void SetDefaultInterface(std::string name) {
  std::lock_guard lk(interfaceMu);
  defaultInterface() = std::move(name);
}
// The returned pointer shares ownership, so the finder stays alive for the caller even if a setter
// replaces it meanwhile.
std::shared_ptr<InterfaceFinder> DefaultInterfaceFinder() {
  return interfaceFinder.load();
}
void SetDefaultInterfaceFinder(std::shared_ptr<InterfaceFinder> f) {
  interfaceFinder.store(std::move(f));
}
int32_t DefaultRoutingMark() {
  return routingMark.load(std::memory_order_relaxed);
}
void SetDefaultRoutingMark(int32_t mark) {
  routingMark.store(mark);
}
std::shared_ptr<SocketHook> DefaultSocketHook() {
  return socketHook.load();
}
void SetDefaultSocketHook(std::shared_ptr<SocketHook> hook) {
  socketHook.store(std::move(hook));
}
bool DisableTFO() {
  return disableTFO.load(std::memory_order_relaxed);
}
void SetDisableTFO(bool off) {
  disableTFO.store(off);
}

}  // namespace zantor::component::dialer
