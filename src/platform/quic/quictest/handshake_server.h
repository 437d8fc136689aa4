// The server's side of a QUIC handshake, for tests and fuzzing that drive
// the connection core on virtual time (quictest::HandshakeBed): GnuTLS runs
// the TLS 1.3 server in its QUIC mode, an implementation independent of the
// client's, and this class carries its handshake bytes in Initial and
// Handshake packets, acknowledges the client's, and can answer with a Retry
// or a Version Negotiation packet instead. Once the handshake is done, App()
// plays the 1-RTT server as ServerKeys does for an established connection.
//
// Kept small on purpose: no loss recovery (a test that drops a flight asks
// for it again with Resend), no flow control, one connection ID per side.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/quic/core.h"
#include "platform/quic/test_util.h"

namespace zantor::platform::quic::quictest {

// A client packet the server opened, with its type.
struct ClientPacket : Opened {
  PacketType type = PacketType::Initial;
};

class HandshakeServer {
 public:
  struct Options {
    TransportParameters params = ServerKeys::DefaultParams();
    // Answer the first Initial with a Retry.
    bool retry = false;
    // Take the early data of a resumed hello (the ticket allows it either
    // way).
    bool acceptEarlyData = true;
  };
  explicit HandshakeServer(Options opt);
  ~HandshakeServer();
  HandshakeServer(const HandshakeServer&) = delete;
  HandshakeServer& operator=(const HandshakeServer&) = delete;

  // A datagram from the client: every packet the server has keys for is
  // opened and kept in received, CRYPTO data goes to TLS.
  void Receive(ByteView datagram);
  // What the server sends now: a Retry, or its handshake bytes and
  // acknowledgements per level (Initial and Handshake coalesced), then
  // HANDSHAKE_DONE and tickets in 1-RTT once the handshake is done.
  std::vector<Bytes> Flight();
  // The handshake bytes sent so far go again in the next Flight (a test
  // that dropped them).
  void Resend();

  // One Initial or Handshake packet (space Initial or Handshake) with the
  // frames given, under the server's keys of that level; empty without them.
  Bytes LongPacket(Space s, ByteView frames);
  // A Retry to the client, with the integrity tag for its first
  // destination connection ID (corrupted when badTag).
  Bytes Retry(ByteView token, ByteView newScid, bool badTag = false) const;
  // A Version Negotiation packet offering versions.
  Bytes VersionNegotiation(const std::vector<uint32_t>& versions) const;

  bool Complete() const { return complete_; }
  bool Failed() const { return failed_; }
  // The TLS server took the client's early data.
  bool EarlyDataAccepted() const;
  bool Resumed() const;
  bool HasKeys(Space s) const;
  // The 1-RTT side, once the handshake is done.
  ServerKeys& App() { return *app_; }
  bool HasApp() const { return app_.has_value(); }

  // Every client packet opened, in order (1-RTT ones too).
  std::vector<ClientPacket> received;
  // The client's first destination connection ID, and its own.
  Bytes odcid, clientScid;
  const Bytes& ServerCid() const { return scid_; }

 private:
  struct Level;
  struct Tls;
  void OnPacket(Space s, PacketType type, std::span<uint8_t> pkt, const PacketHeader& h);
  void InstallInitial(ByteView dcid);
  void SetSecret(int level, const void* read, const void* write, size_t n);
  void AddHandshakeOut(int level, ByteView data);
  void DriveTls();
  friend struct Tls;

  Options opt_;
  Bytes scid_, retryScid_, token_;
  bool retrySent_ = false, complete_ = false, failed_ = false, doneSent_ = false;
  std::unique_ptr<Level> levels_[3];
  std::optional<PacketProtection> earlyRead_;
  Bytes appClientSecret_, appServerSecret_;
  std::optional<ServerKeys> app_;
  std::unique_ptr<Tls> tls_;
};

// A core with its handshake server, on a clock of the test's own.
class HandshakeBed {
 public:
  static Config DefaultConfig() {
    Config cfg;
    cfg.tls.serverName = "localhost";
    cfg.tls.insecureSkipVerify = true;
    cfg.tls.nextProtos = {"qtest"};
    return cfg;
  }
  explicit HandshakeBed(Config cfg = DefaultConfig(), HandshakeServer::Options opt = {})
      : srv(std::move(opt)), core(std::move(cfg), *net::AddrPort::Parse("192.0.2.1:443")) {}

  // The core's datagrams now (its timers run first).
  std::vector<Bytes> ClientSend() {
    batch.Clear();
    core.Send(now, batch);
    std::vector<Bytes> out;
    for (size_t i = 0; i < batch.Count(); i++) out.emplace_back(batch.Datagram(i).begin(), batch.Datagram(i).end());
    return out;
  }
  void ToServer(const std::vector<Bytes>& ds) {
    for (const auto& d : ds) srv.Receive(d);
  }
  void ToClient(std::vector<Bytes> ds) {
    for (auto& d : ds) core.Receive(d, now);
  }
  // Both sides send until neither has anything (or the core closed), each
  // round trip taking rtt of the clock.
  void Exchange(runtime::Duration rtt = std::chrono::milliseconds(10), int maxRounds = 20) {
    for (int i = 0; i < maxRounds && !core.Closed(); i++) {
      auto c = ClientSend();
      ToServer(c);
      auto s = srv.Flight();
      now += rtt;
      ToClient(s);
      if (c.empty() && s.empty()) break;
    }
  }

  HandshakeServer srv;
  ConnectionCore core;
  runtime::TimePoint now = runtime::TimePoint{} + std::chrono::hours(1);
  SendBatch batch;
};

}  // namespace zantor::platform::quic::quictest
