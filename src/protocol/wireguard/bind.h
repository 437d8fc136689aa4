// The WireGuard client's UDP transport. It owns no socket of its own: it
// takes one from the engine's dialer on first need (so WireGuard traffic
// follows the adapter's dial settings and may itself run through another
// proxy), makes a new one after a failure, and writes the three reserved
// header bytes of every datagram it sends (and clears them in every
// datagram it receives), per endpoint or by default.
//
// Connected mode (one server): one connected socket; every datagram goes
// to and comes from the server. Listening mode (several peers): one
// unconnected socket; each datagram goes where the device says.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "component/dialer/view.h"
#include "platform/wireguard/tun.h"
#include "runtime/context.h"

namespace zantor::protocol::wireguard {

using Reserved = std::array<uint8_t, 3>;
using platform::net::AddrPort;

// The bind's endpoint: an address and a port.
class Endpoint final : public platform::wireguard::Endpoint {
 public:
  explicit Endpoint(AddrPort ap) : ap_(ap) {}
  void ClearSrc() override {}
  platform::net::IP DstIP() const override { return ap_.ip; }
  std::vector<uint8_t> DstToBytes() const override;
  std::string DstToString() const override { return ap_.String(); }
  platform::net::IP SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
  AddrPort Dst() const override { return ap_; }

 private:
  AddrPort ap_;
};

class ClientBind final : public platform::wireguard::Bind, public std::enable_shared_from_this<ClientBind> {
 public:
  struct Options {
    runtime::Context ctx;  // the parent of every Open's context
    // Receives the receive side's failures (they are retried, not
    // returned to the device).
    std::function<void(const runtime::Error&)> errorHandler;
    std::shared_ptr<component::dialer::DialAndListen> dialer;
    bool connect = true;
    AddrPort connectAddr;  // may be unset until the adapter resolves it
    Reserved reserved{};
    bool parseReserved = true;
  };
  explicit ClientBind(Options o);
  ~ClientBind() override;

  size_t BatchSize() override { return 1; }
  runtime::Error Close() override;
  runtime::Result<std::pair<std::vector<platform::wireguard::ReceiveFunc>, uint16_t>> Open(uint16_t port) override;
  runtime::Result<platform::wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  runtime::Error Send(std::span<const std::span<uint8_t>> packets,
                      const platform::wireguard::EndpointPtr& ep) override;
  runtime::Error SetMark(uint32_t) override { return {}; }

  // A new server address; in connected mode the next send dials it.
  void SetConnectAddr(const AddrPort& ap);
  // Replaces the per-endpoint reserved bytes.
  void ResetReservedForEndpoint();
  void SetReservedForEndpoint(const AddrPort& ap, const Reserved& r);

 private:
  struct WireConn;
  runtime::Result<std::shared_ptr<WireConn>> connect();
  runtime::Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<platform::wireguard::EndpointPtr> eps);

  Options opt_;
  std::mutex connAccess_;  // conn_, connectAddr, reservedForEndpoint_, bindCtx_
  std::shared_ptr<WireConn> conn_;
  std::map<AddrPort, Reserved> reservedForEndpoint_;
  runtime::Context bindCtx_;
  runtime::CancelFunc bindDone_;
  std::atomic<bool> closed_{false};
};

}  // namespace zantor::protocol::wireguard
