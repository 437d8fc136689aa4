// The DNS adapter answers DNS inside the process: a stream to it is DNS over
// TCP and a datagram a DNS query, whatever the destination, answered by the
// resolver front's DNS relay. It never opens a network connection.
#pragma once

#include "adapter/outbound/base.h"

namespace zantor::adapter::outbound {

struct DnsOption {
  BasicOption Basic;
  std::string Name;
  static auto Fields() {
    return common::structure::FieldList<DnsOption>{
        common::structure::Squash(&DnsOption::Basic),
        common::structure::Field("name", &DnsOption::Name),
    };
  }
};

class Dns final : public Base {
 public:
  explicit Dns(const BaseSettings& s) : Base(s) {}
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Error ResolveUDP(const Context& ctx, Metadata& m) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

// Limits of the datagram side: the largest query answered, the answer size
// limit, the time each answer may take, and how many queries may be in
// flight at once (past it a query is dropped, as a lost datagram).
inline constexpr size_t kDnsMaxQuery = 2048;
inline constexpr size_t kDnsAnswerLimit = 2048;
inline constexpr std::chrono::seconds kDnsAnswerTimeout{5};
inline constexpr int kDnsMaxInFlight = 16;

}  // namespace zantor::adapter::outbound
