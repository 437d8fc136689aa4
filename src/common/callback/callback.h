// Close callbacks: wrappers of the engine's Conn and PacketConn that run a
// function once, when the connection is first closed, before the wrapped
// connection closes. The loopback detector forgets a connection's local
// address this way.
//
// Callers: the loopback detector (component/loopback), for the connections
// and packet sockets of the direct adapter. It is the only one.
#pragma once

#include <functional>
#include <mutex>

#include "platform/buf/buf.h"
#include "constant/constant.h"
#include "platform/bufio/conn.h"
#include "platform/bufio/forward.h"

namespace zantor::common::callback {

using constant::Chain;
using platform::bufio::Layer;
using platform::net::Addr;
using runtime::Error;
using runtime::IoResult;
using runtime::TimePoint;

class closeCallbackConn final : public platform::bufio::ForwardingConn<constant::Conn, constant::Conn>,
                                public platform::bufio::ReaderWithUpstream,
                                public platform::bufio::WriterWithUpstream {
 public:
  closeCallbackConn(constant::ConnPtr c, std::function<void()> closeFunc)
      : ForwardingConn(std::move(c)), closeFunc_(std::move(closeFunc)) {}

  // The callback runs on the first Close only (a concurrent first Close
  // waits for it); the wrapped connection is closed on every call.
  Error Close() override;

  Error ReadBuffer(platform::buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return inner_->WriteBuffer(b); }
  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  const Chain& Chains() const override { return inner_->Chains(); }
  const Chain& ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::function<void()> closeFunc_;
  std::once_flag closeOnce_;
};

class closeCallbackPacketConn final
    : public platform::bufio::ForwardingPacketConn<constant::PacketConn, constant::PacketConn>,
      public platform::bufio::ReaderWithUpstream,
      public platform::bufio::WriterWithUpstream {
 public:
  closeCallbackPacketConn(constant::PacketConnPtr c, std::function<void()> closeFunc)
      : ForwardingPacketConn(std::move(c)), closeFunc_(std::move(closeFunc)) {}

  Error Close() override;

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  const Chain& Chains() const override { return inner_->Chains(); }
  const Chain& ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  Error ResolveUDP(const constant::Context& ctx, constant::Metadata& m) override {
    return inner_->ResolveUDP(ctx, m);
  }
  constant::WaitReadResult WaitReadFrom() override { return inner_->WaitReadFrom(); }

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::function<void()> closeFunc_;
  std::once_flag closeOnce_;
};

std::shared_ptr<closeCallbackConn> NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> closeFunc);
std::shared_ptr<closeCallbackPacketConn> NewCloseCallbackPacketConn(constant::PacketConnPtr c,
                                                                    std::function<void()> closeFunc);

}  // namespace zantor::common::callback
