/*
 * Turns each dial or listen into a closure and hands it to Do with the one shared SlowDown record.
 * Failures of both kinds therefore add to one count, and a success of either clears it.
 */
#include "component/slowdown/dialer.h"

namespace zantor::component::slowdown {

runtime::Result<platform::net::ConnPtr> SlowDownDialer::DialContext(const runtime::Context& ctx,
                                                                    std::string_view network,
                                                                    std::string_view address) {
  // Capturing by reference works because Do calls op before it returns, while the arguments are
  // still alive.
  std::function<runtime::Result<platform::net::ConnPtr>()> op = [&] {
    return dialer_->DialContext(ctx, network, address);
  };
  return Do(*slowDown_, ctx, op);
}

runtime::Result<platform::net::PacketConnPtr> SlowDownDialer::ListenPacket(const runtime::Context& ctx,
                                                                           std::string_view network,
                                                                           std::string_view address,
                                                                           const platform::net::AddrPort& r) {
  std::function<runtime::Result<platform::net::PacketConnPtr>()> op = [&] {
    return dialer_->ListenPacket(ctx, network, address, r);
  };
  return Do(*slowDown_, ctx, op);
}

}  // namespace zantor::component::slowdown
