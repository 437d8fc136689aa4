// The direct adapter dials destinations itself through the engine dialer;
// the reject adapter accepts every request and returns connections that
// carry nothing.
#pragma once

#include "adapter/outbound/base.h"
#include "component/loopback/detector.h"

namespace zantor::adapter::outbound {

struct DirectOption {
  BasicOption Basic;
  std::string Name;
  static auto Fields() {
    return common::structure::FieldList<DirectOption>{
        common::structure::Squash(&DirectOption::Basic),
        common::structure::Field("name", &DirectOption::Name),
    };
  }
};

class Direct final : public Base {
 public:
  explicit Direct(const BaseSettings& s) : Base(s), loopBack_(component::loopback::NewDetector()) {}
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Error ResolveUDP(const Context& ctx, Metadata& m) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }

 private:
  // Refuses a request that is one of this adapter's own connections coming
  // back; empty when DISABLE_LOOPBACK_DETECTOR was set at start. A fetch's
  // Metadata carries no source, so it never fires here; it stays for the
  // proxy parser's other callers, whose requests do come with one.
  component::loopback::Detector loopBack_;
};

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);

struct RejectOption {
  BasicOption Basic;
  std::string Name;
  static auto Fields() {
    return common::structure::FieldList<RejectOption>{
        common::structure::Squash(&RejectOption::Basic),
        common::structure::Field("name", &RejectOption::Name),
    };
  }
};

class Reject final : public Base {
 public:
  Reject(const BaseSettings& s, bool drop) : Base(s), drop_(drop) {}
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Error ResolveUDP(const Context& ctx, Metadata& m) override;

 private:
  bool drop_;
};

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

}  // namespace zantor::adapter::outbound
