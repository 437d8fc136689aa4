#pragma once

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/net/udp.h"
#include "platform/quic/connection.h"
#include "platform/quic/frame.h"
#include "platform/quic/packet.h"
#include "platform/quic/protection.h"

namespace zantor::platform::quic::quictest {

// Hex to bytes; spaces and line breaks in the text are skipped so that
// vectors can be pasted as they are printed.
inline std::vector<uint8_t> Unhex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (std::isxdigit(static_cast<unsigned char>(c))) clean.push_back(c);
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < clean.size(); i += 2)
    out.push_back(uint8_t(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes Random(size_t n) {
  Bytes b(n);
  crypto::RandomBytes(b);
  return b;
}

// A client packet as the test server opened it: its number and frames
// (which view the payload, kept here).
struct Opened {
  PacketNumber pn = 0;
  bool keyPhase = false;
  std::unique_ptr<Bytes> payload;
  std::vector<Frame> frames;

  bool Has(FrameType t) const {
    for (const auto& f : frames)
      if (f.type == t) return true;
    return false;
  }
  // Only ACK (and padding) frames: a packet that elicits nothing.
  bool AckOnly() const {
    for (const auto& f : frames)
      if (f.AckEliciting()) return false;
    return true;
  }
};

// An ACK frame for every packet number in seen (empty when none).
inline Bytes AckFrameFor(const std::set<PacketNumber>& seen) {
  std::vector<AckRange> ranges;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (!ranges.empty() && ranges.back().smallest == *it + 1) {
      ranges.back().smallest = *it;
    } else {
      ranges.push_back({*it, *it});
    }
  }
  Bytes f;
  if (!ranges.empty()) AppendAck(f, ranges, 0);
  return f;
}

// The server's side of a connection made with
// Connection::EstablishedForTesting: the same secrets and connection IDs,
// and 1-RTT packets built and opened with them. The test plays the server
// frame by frame, with no TLS and no server implementation.
class ServerKeys {
 public:
  ServerKeys() : ServerKeys(Random(8), Random(8), Random(32), Random(32)) {}
  // Fixed keys, for inputs that must replay the same way (fuzzing).
  explicit ServerKeys(uint8_t seed)
      : ServerKeys(Bytes(8, seed), Bytes(8, uint8_t(seed + 1)), Bytes(32, uint8_t(seed + 2)),
                   Bytes(32, uint8_t(seed + 3))) {}
  ServerKeys(Bytes clientCid, Bytes serverCid, Bytes clientSecret, Bytes serverSecret)
      : clientCid_(std::move(clientCid)),
        serverCid_(std::move(serverCid)),
        clientSecret_(std::move(clientSecret)),
        serverSecret_(std::move(serverSecret)),
        write_(*PacketProtection::FromSecret(Suite::Aes128GcmSha256, serverSecret_)),
        read_(*PacketProtection::FromSecret(Suite::Aes128GcmSha256, clientSecret_)) {}

  // Generous limits, as a server gives them.
  static TransportParameters DefaultParams() {
    TransportParameters p;
    p.maxIdleTimeout = std::chrono::seconds(30);
    p.initialMaxData = 16 << 20;
    p.initialMaxStreamDataBidiLocal = p.initialMaxStreamDataBidiRemote = p.initialMaxStreamDataUni = 4 << 20;
    p.initialMaxStreamsBidi = p.initialMaxStreamsUni = 100;
    p.maxDatagramFrameSize = 65535;
    p.maxUdpPayloadSize = 1452;
    return p;
  }

  Connection::TestingSetup Setup(TransportParameters params = DefaultParams()) const {
    return {clientCid_, serverCid_, clientSecret_, serverSecret_, std::move(params)};
  }

  // One short-header packet to the client carrying frames (padded for the
  // header protection sample when short).
  Bytes Packet(ByteView frames) {
    PacketNumber pn = nextPn_++;
    Bytes pkt;
    size_t pnOffset = AppendShortHeader(pkt, clientCid_, pn, 4, keyPhase_);
    AppendBytes(pkt, frames);
    if (frames.size() < 4) AppendPadding(pkt, 4 - frames.size());
    (void)write_.Protect(pkt, pnOffset, 4, pn);
    return pkt;
  }

  // Opens a datagram from the client (one short-header packet); nullopt
  // for anything else.
  std::optional<Opened> Open(ByteView datagram) {
    Bytes copy(datagram.begin(), datagram.end());
    auto h = ParseHeader(copy, serverCid_.size());
    if (!h || h->type != PacketType::OneRTT) return std::nullopt;
    auto r = read_.Unprotect(std::span<uint8_t>(copy).first(h->packetLen), h->pnOffset, largest_);
    if (!r) return std::nullopt;
    largest_ = std::max(largest_, r->pn);
    seen_.insert(r->pn);
    Opened o;
    o.pn = r->pn;
    o.keyPhase = (r->firstByte & 0x04) != 0;
    o.payload = std::make_unique<Bytes>(r->payload.begin(), r->payload.end());
    Reader rd(*o.payload);
    while (!rd.Empty()) {
      auto f = ParseFrame(rd, PacketType::OneRTT);
      if (!f) return std::nullopt;
      o.frames.push_back(std::move(*f));
    }
    return o;
  }

  // One Handshake packet to the client carrying frames, for a core set up
  // with handshake keys (TestingSetup::handshakeKeys: the same secrets).
  Bytes HandshakePacket(ByteView frames, PacketNumber pn = 0) {
    Bytes pkt;
    size_t pnOffset = AppendLongHeader(pkt, PacketType::Handshake, clientCid_, serverCid_, {}, pn, 4);
    AppendBytes(pkt, frames);
    if (frames.size() < 4) AppendPadding(pkt, 4 - frames.size());
    FinishLongHeader(pkt, pnOffset, write_.Overhead());
    (void)write_.Protect(pkt, pnOffset, 4, pn);
    return pkt;
  }

  PacketNumber NextPacketNumber() const { return nextPn_; }

  // A key update (RFC 9001 section 6): the next secrets both ways, and the
  // other key phase on the packets built from now on.
  void UpdateKeys() {
    clientSecret_ = *NextTrafficSecret(Suite::Aes128GcmSha256, clientSecret_);
    serverSecret_ = *NextTrafficSecret(Suite::Aes128GcmSha256, serverSecret_);
    write_ = std::move(*write_.WithSecret(serverSecret_));
    read_ = std::move(*read_.WithSecret(clientSecret_));
    keyPhase_ = !keyPhase_;
  }

  // An ACK frame for every client packet opened so far.
  Bytes AckAll() const { return AckFrameFor(seen_); }

 private:
  Bytes clientCid_, serverCid_, clientSecret_, serverSecret_;
  PacketProtection write_, read_;
  PacketNumber nextPn_ = 0, largest_ = kInvalidPacketNumber;
  std::set<PacketNumber> seen_;
  bool keyPhase_ = false;
};

// A core driven without any socket: the test's ServerKeys play the server,
// packet by packet, on a clock of the test's own.
class CoreBed {
 public:
  explicit CoreBed(Config cfg = {}, TransportParameters params = ServerKeys::DefaultParams(),
                   ServerKeys keys = ServerKeys())
      : srv(std::move(keys)), core(std::move(cfg), *net::AddrPort::Parse("192.0.2.1:443")) {
    (void)core.StartEstablished(srv.Setup(std::move(params)), now);
  }
  // One packet from the server carrying frames.
  void Deliver(ByteView frames) {
    Bytes p = srv.Packet(frames);
    core.Receive(p, now);
  }
  // What the core sends now, opened.
  std::vector<Opened> Flush() {
    batch.Clear();
    core.Send(now, batch);
    std::vector<Opened> sent;
    for (size_t i = 0; i < batch.Count(); i++) {
      if (auto o = srv.Open(batch.Datagram(i))) sent.push_back(std::move(*o));
    }
    return sent;
  }

  ServerKeys srv;
  ConnectionCore core;
  runtime::TimePoint now = runtime::TimePoint{} + std::chrono::hours(1);
  SendBatch batch;
};

// ServerKeys on a UDP socket of 127.0.0.1, with the client connection it
// made: the test sends the server's packets and reads the client's.
class TestServer : public ServerKeys {
 public:
  TestServer() : sock_(*net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"))) {}
  ~TestServer() {
    if (conn_) conn_->CloseWithError(0, "");
    sock_->Close();
  }

  // wrap, when given, puts a socket of the test's own between the
  // connection and its UDP socket.
  using Wrap = std::function<net::PacketConnPtr(net::PacketConnPtr)>;
  runtime::Result<std::shared_ptr<Connection>> Connect(Config cfg = {},
                                                       TransportParameters params = DefaultParams(),
                                                       const Wrap& wrap = nullptr) {
    auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!pc) return pc.error();
    client_ = (*pc)->LocalAddr().addrPort;
    net::PacketConnPtr used = *pc;
    if (wrap) used = wrap(used);
    auto c =
        Connection::EstablishedForTesting(used, sock_->LocalAddr().addrPort, std::move(cfg), Setup(params));
    if (c) conn_ = *c;
    return c;
  }

  void Send(ByteView frames) {
    Bytes p = Packet(frames);
    (void)sock_->WriteTo(p, net::Addr::Udp(client_));
  }

  // The next client packet, or nullopt at the deadline (or on the
  // socket's end).
  std::optional<Opened> Receive(runtime::TimePoint deadline) {
    Bytes buf(65536);
    for (;;) {
      sock_->SetReadDeadline(deadline);
      auto r = sock_->ReadFrom(buf);
      if (r.err) return std::nullopt;
      received_++;
      if (auto o = Open(ByteView(buf).first(r.n))) return o;
    }
  }
  // Reads client packets until one holds a frame of type t; nullopt at
  // the deadline. The frame's views point into *packet when one is given
  // (and dangle otherwise: read only its numbers then).
  std::optional<Frame> ReceiveFrame(FrameType t, runtime::TimePoint deadline, Opened* packet = nullptr) {
    for (;;) {
      auto o = Receive(deadline);
      if (!o) return std::nullopt;
      for (const auto& f : o->frames) {
        if (f.type != t) continue;
        Frame copy = f;
        if (packet) *packet = std::move(*o);
        return copy;
      }
    }
  }
  // Datagrams read from the client so far.
  size_t Received() const { return received_; }
  const std::shared_ptr<net::UdpConn>& Socket() const { return sock_; }

 private:
  std::shared_ptr<net::UdpConn> sock_;
  net::AddrPort client_;
  std::shared_ptr<Connection> conn_;
  size_t received_ = 0;
};

}  // namespace zantor::platform::quic::quictest
