// Close callbacks: wrappers of the engine's Conn and PacketConn that run a
// function once, when the connection is first closed, before the wrapped
// connection closes. The loopback detector forgets a connection's local
// address this way.
#pragma once

#include <functional>
#include <mutex>

#include "platform/buf/buf.h"
#include "constant/constant.h"
#include "platform/bufio/conn.h"

namespace zantor::common::callback {

using constant::Chain;
using platform::bufio::Layer;
using platform::net::Addr;
using runtime::Error;
using runtime::IoResult;
using runtime::TimePoint;

class closeCallbackConn final : public constant::Conn,
                                public platform::bufio::WithUpstream,
                                public platform::bufio::ReaderWithUpstream,
                                public platform::bufio::WriterWithUpstream {
 public:
  closeCallbackConn(constant::ConnPtr c, std::function<void()> closeFunc)
      : conn_(std::move(c)), closeFunc_(std::move(closeFunc)) {}

  // The callback runs on the first Close only (a concurrent first Close
  // waits for it); the wrapped connection is closed on every call.
  Error Close() override;

  IoResult Read(std::span<uint8_t> p) override { return conn_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  Error ReadBuffer(platform::buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return conn_->WriteBuffer(b); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  const Chain& Chains() const override { return conn_->Chains(); }
  const Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  Layer Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  constant::ConnPtr conn_;
  std::function<void()> closeFunc_;
  std::once_flag closeOnce_;
};

class closeCallbackPacketConn final : public constant::PacketConn,
                                      public platform::bufio::WithUpstream,
                                      public platform::bufio::ReaderWithUpstream,
                                      public platform::bufio::WriterWithUpstream {
 public:
  closeCallbackPacketConn(constant::PacketConnPtr c, std::function<void()> closeFunc)
      : conn_(std::move(c)), closeFunc_(std::move(closeFunc)) {}

  Error Close() override;

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override { return conn_->ReadFrom(p); }
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) override { return conn_->WriteTo(p, addr); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  const Chain& Chains() const override { return conn_->Chains(); }
  const Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  Error ResolveUDP(const constant::Context& ctx, constant::Metadata& m) override {
    return conn_->ResolveUDP(ctx, m);
  }
  constant::WaitReadResult WaitReadFrom() override { return conn_->WaitReadFrom(); }

  Layer Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  constant::PacketConnPtr conn_;
  std::function<void()> closeFunc_;
  std::once_flag closeOnce_;
};

std::shared_ptr<closeCallbackConn> NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> closeFunc);
std::shared_ptr<closeCallbackPacketConn> NewCloseCallbackPacketConn(constant::PacketConnPtr c,
                                                                    std::function<void()> closeFunc);

}  // namespace zantor::common::callback
