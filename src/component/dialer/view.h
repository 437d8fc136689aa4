// A dialer seen as "dial an address, listen towards an address", the form
// the WireGuard bind takes: a dial passes the destination as "host:port",
// a listen opens an unconnected UDP socket with the destination as the
// hint that steers interface binding.
#pragma once

#include <memory>

#include "constant/constant.h"

namespace zantor::component::dialer {

class DialAndListen {
 public:
  explicit DialAndListen(constant::DialerPtr d) : d_(std::move(d)) {}
  runtime::Result<platform::net::ConnPtr> Dial(const runtime::Context& ctx, std::string_view network,
                                               const platform::net::AddrPort& dst) {
    return d_->DialContext(ctx, network, dst.String());
  }
  runtime::Result<platform::net::PacketConnPtr> Listen(const runtime::Context& ctx,
                                                       const platform::net::AddrPort& dst) {
    return d_->ListenPacket(ctx, "udp", "", dst);
  }

 private:
  constant::DialerPtr d_;
};

}  // namespace zantor::component::dialer
