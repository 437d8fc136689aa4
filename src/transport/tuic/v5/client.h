// The version 5 client: relay streams that carry a Connect in front of the
// relayed bytes (no reply awaited), authentication from a task of its own
// once the TLS exporter can answer, and UDP associations in the native
// (datagrams, fragmented when large) or the quic (one stream per packet)
// relay mode.
#pragma once

#include <array>
#include <string>

#include "transport/tuic/types/types.h"
#include "transport/tuic/v5/protocol.h"

namespace zantor::transport::tuic::v5 {

struct ClientOption {
  std::array<uint8_t, 16> Uuid{};
  std::string Password;
  types::UdpRelayMode UdpRelayMode = types::UdpRelayMode::Native;
  size_t MaxUdpRelayPacketSize = kFragmentPayloadLimit;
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
  void sendAuthentication(const types::QuicConnPtr& conn);

  // Hands a packet to its association: fragments go to the association's
  // reassembly first, and only whole packets enter its input queue, so
  // fragments that never complete cannot crowd the queue.
  void deliverPacket(Packet p);

  std::shared_ptr<const ClientOption> opt_;
  // Each association's reassembly, under its id.
  ::zantor::common::xsync::Map<uint16_t, std::shared_ptr<Defragger>> defrag_;
};

// The association (exposed for tests): sends each payload as Packet
// commands and reassembles what the client delivers to it.
class PacketConn final : public types::PacketConnCore {
 public:
  PacketConn(uint16_t id, types::QuicConnPtr conn, std::shared_ptr<runtime::Chan<Bytes>> input,
             std::shared_ptr<Defragger> defrag, types::UdpRelayMode mode, size_t maxPacketSize,
             std::function<void(const types::QuicConnPtr&, const Error&)> failureHook,
             std::function<void()> closeDefer);
  ~PacketConn() override { Close(); }
  uint16_t AssocId() const { return id_; }
  const Defragger& Reassembly() const { return *defrag_; }

 protected:
  Error send(std::span<const uint8_t> p, const Address& dst) override;
  Result<std::optional<Received>> receive(const Bytes& raw) override;
  Bytes dissociate() const override { return EncodeDissociate(id_); }

 private:
  Error sendFragments(Packet& pkt, std::span<const uint8_t> p, size_t fragSize);
  uint16_t id_;
  types::UdpRelayMode mode_;
  size_t maxPacketSize_;
  std::shared_ptr<Defragger> defrag_;
};

}  // namespace zantor::transport::tuic::v5
