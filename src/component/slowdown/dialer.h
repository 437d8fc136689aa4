// A dialer that backs off after repeated failures: every dial and listen
// runs under one SlowDown record, so a peer that keeps failing is not
// hammered (the WireGuard bind redials from its receive loop).
#pragma once

#include <memory>

#include "component/slowdown/slowdown.h"
#include "constant/constant.h"

namespace zantor::component::slowdown {

class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(constant::DialerPtr dialer, std::shared_ptr<SlowDown> slowDown)
      : dialer_(std::move(dialer)), slowDown_(std::move(slowDown)) {}

  runtime::Result<platform::net::ConnPtr> DialContext(const runtime::Context& ctx, std::string_view network,
                                                      std::string_view address) override;
  runtime::Result<platform::net::PacketConnPtr> ListenPacket(const runtime::Context& ctx, std::string_view network,
                                                             std::string_view address,
                                                             const platform::net::AddrPort& rAddrPort) override;

 private:
  constant::DialerPtr dialer_;
  std::shared_ptr<SlowDown> slowDown_;
};

}  // namespace zantor::component::slowdown
