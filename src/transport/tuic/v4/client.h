// The version 4 client: the structure of version 5's, with a Response read
// on each relay stream (at once, or on the first read with fast-open) and
// packets that always travel whole, read (by a UDP client only) in its
// relay mode's carrier.
#pragma once

#include <array>

#include "transport/tuic/types/types.h"
#include "transport/tuic/v4/protocol.h"

namespace zantor::transport::tuic::v4 {

struct ClientOption {
  std::array<uint8_t, 32> Token{};
  types::UdpRelayMode UdpRelayMode = types::UdpRelayMode::Native;
  runtime::Duration RequestTimeout = std::chrono::seconds(8);
  size_t MaxUdpRelayPacketSize = 1252;
  bool FastOpen = false;
  int64_t MaxOpenStreams = 90;
};

class Client final : public types::ClientCore {
 public:
  Client(std::shared_ptr<const ClientOption> opt, bool udp, types::DialFunc dial);
  ~Client() override;

  Result<types::net::ConnPtr> DialContext(const types::Context& ctx, const constant::Metadata& m) override;
  Result<types::net::PacketConnPtr> ListenPacket(const types::Context& ctx, const constant::Metadata& m) override;

 private:
  Error onNewConnection(const types::QuicConnPtr& conn) override;
  void onDatagram(const types::QuicConnPtr& conn, Bytes d) override;
  Error onUniCommand(const types::QuicConnPtr& conn, runtime::Reader& r) override;

  std::shared_ptr<const ClientOption> opt_;
};

class PacketConn final : public types::PacketConnCore {
 public:
  PacketConn(uint32_t id, types::QuicConnPtr conn, std::shared_ptr<runtime::Chan<Bytes>> input,
             types::UdpRelayMode mode, size_t maxPacketSize,
             std::function<void(const types::QuicConnPtr&, const Error&)> failureHook,
             std::function<void()> closeDefer);
  ~PacketConn() override { Close(); }
  uint32_t AssocId() const { return id_; }

 protected:
  Error send(std::span<const uint8_t> p, const Address& dst) override;
  Result<std::optional<Received>> receive(const Bytes& raw) override;
  Bytes dissociate() const override { return EncodeDissociate(id_); }
  size_t maxPayload() const override;

 private:
  uint32_t id_;
  types::UdpRelayMode mode_;
  size_t maxPacketSize_;
};

}  // namespace zantor::transport::tuic::v4
