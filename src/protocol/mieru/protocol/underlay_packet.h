// The packet underlay: Mieru segments over one UDP socket, one segment per
// datagram. Every datagram carries its own nonce, so the cipher is
// stateless and datagrams may be lost, repeated or reordered (the sessions
// make their streams reliable). Datagram layout: nonce (24), sealed
// metadata (48), prefix padding (data and acks), payload sealed under the
// same nonce (or its low-entropy form), suffix padding; nothing after it.
// A client talks to one server; a server serves every peer through its
// listening socket, finding each new peer's user through the registry.
#pragma once

#include "protocol/mieru/apis/common/common.h"
#include "protocol/mieru/protocol/underlay.h"

namespace zantor::protocol::mieru::protocol {

// The smallest datagram: nonce and sealed metadata.
inline constexpr size_t kMinDatagramLen = 72;
// A session that has received nothing for longer is removed.
inline constexpr int64_t kPacketSessionIdleMicros = 60'000'000;
// A client underlay takes no new session after this long.
inline constexpr auto kClientPacketUnderlayLifetime = std::chrono::seconds(60);

// Two packet addresses name the same peer (an IPv4 address equals its
// IPv4-mapped IPv6 form); other kinds compare by text.
bool isSamePacketAddr(const net::Addr& a, const net::Addr& b);

class PacketUnderlay final : public baseUnderlay, public std::enable_shared_from_this<PacketUnderlay> {
 public:
  // Client side: resolves addr through resolver and opens a socket through
  // dialer.
  static runtime::Result<std::shared_ptr<PacketUnderlay>> NewPacketUnderlay(
      const runtime::Context& ctx, apis::common::PacketDialer& dialer, apis::common::DNSResolver& resolver,
      std::string_view network, std::string_view addr, int mtu, cipher::BlockCipherPtr block,
      std::shared_ptr<const appctl::TrafficPattern> pattern);
  // Client over an open socket talking to server.
  PacketUnderlay(net::PacketConnPtr conn, int mtu, net::Addr server, cipher::BlockCipherPtr block,
                 std::shared_ptr<const appctl::TrafficPattern> pattern);
  // Server side, over its listening socket.
  static std::shared_ptr<PacketUnderlay> NewServerPacketUnderlay(net::PacketConnPtr conn, int mtu,
                                                                std::shared_ptr<const appctl::TrafficPattern> pattern,
                                                                std::shared_ptr<Registry> users);

  runtime::Error AddSession(const SessionPtr& s, const net::Addr& remote) override;
  runtime::Error Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  runtime::Error RunEventLoop(const runtime::Context& ctx) override;
  TransportProtocol Transport() const override { return TransportProtocol::UDPTransport; }
  std::string String() const override;
  runtime::Error writeOneSegment(segment& s, const net::Addr* peer) override;

  struct Received {
    segmentPtr seg;  // none after a read timeout
    net::Addr peer;
  };
  // The next segment from the socket; bad datagrams are dropped (counted
  // and logged) and the read goes on.
  runtime::Result<Received> readOneSegment();
  // The segment one datagram from peer carries, or none when the datagram
  // is dropped.
  segmentPtr handleDatagram(std::span<const uint8_t> d, const net::Addr& peer);
  // Removes closed sessions and sessions idle past the limit at now (Unix
  // microseconds).
  void cleanSessionsAt(int64_t nowMicro);

 private:
  PacketUnderlay(net::PacketConnPtr conn, bool isClient, int mtu, std::shared_ptr<const appctl::TrafficPattern> pattern);
  UnderlayPtr selfPtr() override { return shared_from_this(); }
  runtime::Result<segmentPtr> parseSessionSegment(std::unique_ptr<sessionStruct> m, std::span<const uint8_t> nonce,
                                                  std::span<const uint8_t> rest, cipher::BlockCipher& c);
  runtime::Result<segmentPtr> parseDataAckSegment(std::unique_ptr<dataAckStruct> m, std::span<const uint8_t> nonce,
                                                  std::span<const uint8_t> rest, cipher::BlockCipher& c);
  runtime::Result<Bytes> openPayload(cipher::BlockCipher& c, std::span<const uint8_t> sealed,
                                     std::span<const uint8_t> nonce);
  struct opened {
    Bytes metadata;
    cipher::BlockCipherPtr cipher;
    std::shared_ptr<const Policy> policy;
    std::shared_ptr<Authentication> auth;  // set when the registry found the user
  };
  std::optional<opened> tryDecryptExistingSession(std::span<const uint8_t> head, const net::Addr& peer);
  runtime::Error answerUnknownSession(const segment& received, const net::Addr& peer);

  net::PacketConnPtr conn_;
  net::Addr serverAddr_;
  cipher::BlockCipherPtr block_;
  std::shared_ptr<Registry> serverUsers_;
  runtime::TimePoint nextClean_ = runtime::kNoDeadline;  // the event loop's next clean pass
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline;  // the reader's, as last set
};

}  // namespace zantor::protocol::mieru::protocol
