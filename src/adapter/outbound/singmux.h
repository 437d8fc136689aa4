// The multiplex wrapper: any adapter whose proxy map enables "smux" sends
// its TCP dials, and unless only-tcp is set its UDP flows, as streams of
// one multiplex client whose sessions the inner adapter dials. Everything
// else stays the inner adapter's.
#pragma once

#include "adapter/outbound/base.h"
#include "protocol/mux/client.h"

namespace zantor::adapter::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<BrutalOption>{
        Field("enabled,omitempty", &BrutalOption::Enabled),
        Field("up,omitempty", &BrutalOption::Up),
        Field("down,omitempty", &BrutalOption::Down),
    };
  }
};

struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<SingMuxOption>{
        Field("enabled,omitempty", &SingMuxOption::Enabled),
        Field("protocol,omitempty", &SingMuxOption::Protocol),
        Field("max-connections,omitempty", &SingMuxOption::MaxConnections),
        Field("min-streams,omitempty", &SingMuxOption::MinStreams),
        Field("max-streams,omitempty", &SingMuxOption::MaxStreams),
        Field("padding,omitempty", &SingMuxOption::Padding),
        Field("statistic,omitempty", &SingMuxOption::Statistic),
        Field("only-tcp,omitempty", &SingMuxOption::OnlyTcp),
        Field("brutal-opts,omitempty", &SingMuxOption::BrutalOpts),
    };
  }
};

class SingMux final : public ProxyAdapter, public std::enable_shared_from_this<SingMux> {
 public:
  SingMux(ProxyAdapterPtr inner, std::shared_ptr<protocol::mux::Client> client, bool onlyTcp)
      : inner_(std::move(inner)), client_(std::move(client)), onlyTcp_(onlyTcp) {}

  std::string Addr() const override { return inner_->Addr(); }
  Error Close() override;
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  bool IsL3Protocol(const Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return onlyTcp_ ? inner_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? inner_->SupportUOT() : true; }
  constant::AdapterType Type() const override { return inner_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const Metadata& m, bool touch) override {
    return inner_->Unwrap(m, touch);
  }
  std::vector<component::dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  Error ResolveUDP(const Context& ctx, Metadata& m) override { return inner_->ResolveUDP(ctx, m); }

  const std::shared_ptr<protocol::mux::Client>& client() const { return client_; }

 private:
  ProxyAdapterPtr inner_;
  std::shared_ptr<protocol::mux::Client> client_;
  bool onlyTcp_;
};

// Fails with the client's "unknown protocol: <name>". Dials nothing.
Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr inner);

// The mux stream's destination for a connection record: its host name,
// else its IP, else the text "<nil>" (which no write can carry).
protocol::mux::Destination MuxDestination(const Metadata& m);

}  // namespace zantor::adapter::outbound
