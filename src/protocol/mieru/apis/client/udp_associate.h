// UDP through a Mieru session opened with the UDP-association command: the
// tunnel frames packets on the session stream (00, length, packet, FF) and
// the wrapper puts a SOCKS5-style UDP header with the peer's address in
// front of each packet.
#pragma once

#include <mutex>

#include "platform/net/conn.h"

namespace zantor::protocol::mieru::apis::client {

namespace net = platform::net;

class PacketOverStreamTunnel final : public net::PacketConn {
 public:
  explicit PacketOverStreamTunnel(net::ConnPtr conn) : conn_(std::move(conn)) {}
  runtime::IoResult Write(std::span<const uint8_t> p);
  runtime::IoResult Read(std::span<uint8_t> p);
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override { return Write(p); }
  runtime::Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return conn_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  net::ConnPtr conn_;
  std::mutex readMu_;  // one frame at a time
};

class UDPAssociateWrapper final : public net::PacketConn {
 public:
  explicit UDPAssociateWrapper(std::shared_ptr<PacketOverStreamTunnel> inner) : inner_(std::move(inner)) {}
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  runtime::Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<PacketOverStreamTunnel> inner_;
};

}  // namespace zantor::protocol::mieru::apis::client
