// The Kestrav version 3 adapter: its checks of the option record and the
// construction of the carriers' settings; the carriers, the opening and
// the flows are transport/kestrav's (v3.h, v3_udp.h). The `Kestrav` record
// holds it and forwards the dial operations to it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "adapter/outbound/kestrav.h"
#include "transport/kestrav/v3.h"

namespace zantor::adapter::outbound {

Error validateKestravV3Option(std::string_view sharedKey, const KestravOption& o);

class KestravV3 final : public Base {
 public:
  KestravV3(const BaseSettings& s, KestravOption option, transport::kestrav::KestravV3Core core);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override;
  constant::ProxyInfo ProxyInfo() const override;

  const KestravOption& option() const { return option_; }
  const std::array<uint8_t, 32>& authKey() const { return core_.authKey; }
  const transport::kestrav::KestravV3Core& core() const { return core_; }

 private:
  KestravOption option_;
  transport::kestrav::KestravV3Core core_;
};

Result<std::shared_ptr<KestravV3>> NewKestravV3(const KestravOption& option,
                                                const transport::kestrav::KestravConstants* constants);

}  // namespace zantor::adapter::outbound
