// The stream underlay: Mieru segments over one TCP connection. Each
// direction has its own cipher with an implicit nonce: the first segment of
// a direction carries the 24-byte nonce in clear, later sealed units count
// it up. Segment layout: [nonce] sealed metadata (48), prefix padding (data
// and acks), payload (sealed, or its low-entropy form), suffix padding.
#pragma once

#include "protocol/mieru/apis/common/common.h"
#include "protocol/mieru/protocol/underlay.h"
#include "protocol/mieru/stderror/stderror.h"

namespace zantor::protocol::mieru::protocol {

class StreamUnderlay final : public baseUnderlay, public std::enable_shared_from_this<StreamUnderlay> {
 public:
  // Client side: dials addr through dialer (resolving it through resolver
  // unless dnsConfig bypasses the dialer's DNS).
  static runtime::Result<std::shared_ptr<StreamUnderlay>> NewStreamUnderlay(
      const runtime::Context& ctx, apis::common::Dialer& dialer, apis::common::DNSResolver& resolver,
      const apis::common::ClientDNSConfig* dnsConfig, std::string_view network, std::string_view addr, int mtu,
      cipher::BlockCipherPtr block, std::shared_ptr<const appctl::TrafficPattern> pattern);
  // Over an existing connection (client when block is set).
  StreamUnderlay(net::ConnPtr conn, bool isClient, int mtu, cipher::BlockCipherPtr block,
                 std::shared_ptr<const appctl::TrafficPattern> pattern);
  // Server side, over an accepted connection: the user is found from the
  // first segment through users; source is the client's address.
  static std::shared_ptr<StreamUnderlay> NewServerStreamUnderlay(net::ConnPtr conn, int mtu,
                                                                std::shared_ptr<const appctl::TrafficPattern> pattern,
                                                                std::shared_ptr<Registry> users);
  // Server: an empty underlay closes after this long (default: the
  // per-host idle timeout).
  void SetServerIdleTimeout(runtime::Duration d) { serverIdleTimeout_ = d; }
  // Server maintenance at tick time now: closes the underlay once it has
  // been empty for the idle timeout.
  void closeIdleServer(runtime::TimePoint now);

  runtime::Error AddSession(const SessionPtr& s, const net::Addr& remote) override;
  runtime::Error Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  runtime::Error RunEventLoop(const runtime::Context& ctx) override;
  TransportProtocol Transport() const override { return TransportProtocol::TCPTransport; }
  std::string String() const override;
  runtime::Error writeOneSegment(segment& s, const net::Addr* peer) override;

  // One segment from the connection: none (and no error) after a read
  // timeout with nothing read; every error carries its class.
  runtime::Result<segmentPtr> readOneSegment();

 protected:
  UnderlayPtr selfPtr() override { return shared_from_this(); }
  std::shared_ptr<const Policy> policyForNewSession(const segment& openRequest) override;

 private:
  runtime::Error closeLocked();
  runtime::Error writeWithPossibleFragment(std::span<const uint8_t> b);
  runtime::Result<segmentPtr> readSessionSegment(std::unique_ptr<sessionStruct> m);
  runtime::Result<segmentPtr> readDataAckSegment(std::unique_ptr<dataAckStruct> m);
  runtime::Error readExact(std::span<uint8_t> b, const char* what);
  runtime::Result<Bytes> openPayload(std::span<const uint8_t> sealed);
  void countIn(size_t n);
  void drainAfterError();
  void runMaintenance(runtime::Context ctx);
  runtime::Result<Bytes> serverInitRecvBlockCipherAndDecryptMetadata(std::span<const uint8_t> first,
                                                                      Authentication& auth);
  void commitServerUserAuthentication(const segment& s);

  net::ConnPtr conn_;
  cipher::BlockCipherPtr send_;
  cipher::BlockCipherPtr recv_;
  cipher::BlockCipherPtr block_;
  // Server only.
  std::shared_ptr<Registry> serverUsers_;
  Source serverUserSource_;
  std::mutex policyMu_;
  std::shared_ptr<const Policy> serverUserPolicy_;
  runtime::TimePoint idleSince_{};
  runtime::Duration serverIdleTimeout_{0};
};

}  // namespace zantor::protocol::mieru::protocol
