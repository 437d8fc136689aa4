#include "adapter/inbound/listen.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace zantor::adapter::inbound {

namespace {

std::shared_mutex& lock() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}

component::keepalive::KeepAliveSettings& listenConfig() {
  static auto* c = new component::keepalive::KeepAliveSettings();
  return *c;
}

// At load: follow every change of the keep-alive switch. The value passed
// is not needed: SetNetListenConfig reads the current settings itself.
const auto registered = component::keepalive::SetDisableKeepAliveCallback().Register([](const bool&) {
  std::unique_lock lk(lock());
  component::keepalive::SetNetListenConfig(listenConfig());
});

}  // namespace

component::keepalive::KeepAliveSettings ListenConfig() {
  (void)registered;
  std::shared_lock lk(lock());
  return listenConfig();
}

}  // namespace zantor::adapter::inbound
