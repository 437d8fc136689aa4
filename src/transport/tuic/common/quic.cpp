#include "transport/tuic/common/quic.h"

#include "runtime/errorf.h"
#include "transport/tuic/congestion_choice/congestion_choice.h"

namespace zantor::transport::tuic::common {

namespace {

// Passes a freshly dialled QUIC connection through the engine dialer,
// whose result is a stream connection. Only Close and the addresses are
// meaningful; the stream operations report a misuse as an error instead of
// stopping the process, so the request still gets its answer.
class quicNetConn final : public platform::net::Conn {
 public:
  quicNetConn(std::shared_ptr<platform::quic::Connection> c, PacketConnPtr pc) : conn(std::move(c)), pc(std::move(pc)) {}
  runtime::IoResult Read(std::span<uint8_t>) override {
    return {0, runtime::Error::New("should not call Read on quicNetConn")};
  }
  runtime::IoResult Write(std::span<const uint8_t>) override {
    return {0, runtime::Error::New("should not call Write on quicNetConn")};
  }
  runtime::Error Close() override {
    runtime::Error err = conn->CloseWithError(0, "");
    pc->Close();
    return err;
  }
  platform::net::Addr LocalAddr() const override { return conn->LocalAddr(); }
  platform::net::Addr RemoteAddr() const override { return conn->RemoteAddr(); }
  runtime::Error SetDeadline(runtime::TimePoint) override {
    return runtime::Error::New("should not call SetDeadline on quicNetConn");
  }
  runtime::Error SetReadDeadline(runtime::TimePoint) override {
    return runtime::Error::New("should not call SetReadDeadline on quicNetConn");
  }
  runtime::Error SetWriteDeadline(runtime::TimePoint) override {
    return runtime::Error::New("should not call SetWriteDeadline on quicNetConn");
  }

  std::shared_ptr<platform::quic::Connection> conn;
  PacketConnPtr pc;
};

}  // namespace

runtime::Result<DialQuicResult> DialQuic(const runtime::Context& ctx, std::string_view address,
                                         const std::vector<component::dialer::Option>& options,
                                         std::shared_ptr<PacketDialer> packetDialer, platform::quic::Config config,
                                         bool early) {
  // With a ticket that allows early data the connection comes back as
  // soon as 0-RTT packets can go; without one the handshake completes.
  if (early) config.enable0RTT = true;
  auto step = std::make_shared<component::dialer::NetDialerFunc>(
      [packetDialer, config](const runtime::Context& c, std::string_view, std::string_view addr)
          -> runtime::Result<platform::net::ConnPtr> {
        auto ap = AddrPort::Parse(addr);
        if (!ap) return runtime::Errorf("invalid address {}", addr);
        // An address where nothing listens answers the first flight with a
        // port unreachable: the handshake fails on it at once, and the
        // dialer moves on to the next address instead of waiting out the
        // handshake's timeout.
        auto watch = std::make_shared<component::dialer::RefusalWatch>();
        auto pc = packetDialer->ListenPacket(component::dialer::WithRefusalWatch(c, watch), "udp", "", *ap);
        if (!pc) return pc.error();
        // Dial closes the socket itself when the handshake fails.
        auto qc = platform::quic::Connection::Dial(c, *pc, *ap, config);
        watch->End();
        if (!qc) return qc.error();
        return platform::net::ConnPtr(std::make_shared<quicNetConn>(*qc, *pc));
      });
  auto d = component::dialer::NewDialer(
      {component::dialer::WithOptions(options), component::dialer::WithNetDialer(step)});
  auto conn = d.DialContext(ctx, "udp", address);
  if (!conn) return conn.error();
  auto* q = dynamic_cast<quicNetConn*>(conn->get());
  if (!q) {
    (*conn)->Close();
    return runtime::Error::New("quic: the dialer returned a connection of another kind");
  }
  return DialQuicResult{q->pc, q->conn};
}

platform::quic::SendAlgorithmPtr NewCongestionController(std::string_view name, int cwnd,
                                                         std::string_view bbrProfile, size_t packetSize) {
  return congestion_choice::NewCongestionController(name, cwnd, bbrProfile, static_cast<int64_t>(packetSize));
}

void SetCongestionController(platform::quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbrProfile) {
  auto cc = NewCongestionController(name, cwnd, bbrProfile, conn.InitialPacketSize());
  if (cc) conn.SetCongestionControl(std::move(cc));
}

}  // namespace zantor::transport::tuic::common
