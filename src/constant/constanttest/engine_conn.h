// The engine's Conn and PacketConn over plain connections, for the tests of
// the wrappers that take them (close callbacks, trackers, the loopback
// detector): the adapter chain is kept, every other call goes to the
// connection underneath.
#pragma once

#include <memory>
#include <string>

#include "constant/constant.h"
#include "platform/buf/buf.h"
#include "platform/bufio/forward.h"

namespace zantor::constant::constanttest {

class EngineConn final : public platform::bufio::ForwardingConn<Conn> {
 public:
  explicit EngineConn(platform::net::ConnPtr c) : ForwardingConn(std::move(c)) {}

  void AppendToChains(const ProxyAdapter&) override {}
  const Chain& Chains() const override { return chain_; }
  const Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return inner_->RemoteAddr().String(); }

 private:
  Chain chain_{"test"};
};

class EnginePacketConn final : public platform::bufio::ForwardingPacketConn<PacketConn> {
 public:
  explicit EnginePacketConn(platform::net::PacketConnPtr c) : ForwardingPacketConn(std::move(c)) {}

  void AppendToChains(const ProxyAdapter&) override {}
  const Chain& Chains() const override { return chain_; }
  const Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }
  Error ResolveUDP(const Context&, Metadata&) override { return {}; }
  WaitReadResult WaitReadFrom() override {
    auto b = std::make_shared<platform::buf::Buffer>(platform::buf::NewSize(65535));
    auto r = inner_->ReadFrom(b->FreeBytes());
    if (r.err) return {{}, [] {}, r.addr, r.err};
    b->Extend(r.n);
    return {b->Bytes(), [b] { b->Release(); }, r.addr, {}};
  }

 private:
  Chain chain_{"test"};
};

inline ConnPtr NewEngineConn(platform::net::ConnPtr c) {
  return std::make_shared<EngineConn>(std::move(c));
}
inline PacketConnPtr NewEnginePacketConn(platform::net::PacketConnPtr c) {
  return std::make_shared<EnginePacketConn>(std::move(c));
}

}  // namespace zantor::constant::constanttest
