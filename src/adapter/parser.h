// The proxy parser: one proxy configuration map in, a ready Proxy out.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/queue/queue.h"
#include "common/xsync/map.h"
#include "platform/json/value.h"

namespace zantor::adapter {

struct proxyOption {
  constant::DialerPtr DialerForAPI;
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;

// The proxy record: the auto-closing wrapper around the adapter, with its
// health data (alive flag and delay histories; nothing in this tool adds
// entries, so they stay empty).
class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(std::shared_ptr<outbound::AutoCloseProxyAdapter> adapter);

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  std::string Addr() const override { return adapter_->Addr(); }
  bool AliveForTestUrl(std::string_view url) const override;
  constant::Error Close() override { return adapter_->Close(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  constant::Result<constant::ConnPtr> DialContext(const constant::Context& ctx,
                                                  constant::Metadata& m) override {
    return adapter_->DialContext(ctx, m);
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  uint16_t LastDelayForTestUrl(std::string_view url) const override;
  constant::Result<constant::PacketConnPtr> ListenPacketContext(const constant::Context& ctx,
                                                                constant::Metadata& m) override {
    return adapter_->ListenPacketContext(ctx, m);
  }
  constant::Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

 private:
  struct extraProxyState {
    std::atomic<bool> alive{true};
    common::queue::Queue<constant::DelayHistory> history{10};
  };
  std::shared_ptr<outbound::AutoCloseProxyAdapter> adapter_;
  std::atomic<bool> alive_{true};
  common::queue::Queue<constant::DelayHistory> history_{10};
  mutable common::xsync::Map<std::string, std::shared_ptr<extraProxyState>> extra_;
};

// The types the parser knows, in the order of its table.
std::vector<std::string_view> ProxyTypes();

// Builds the proxy of one configuration map.
constant::Result<constant::ProxyPtr> ParseProxy(const platform::json::Map& mapping,
                                                const std::vector<ProxyOption>& options = {});

}  // namespace zantor::adapter
