// The QUIC version 1 client connection as a state machine: datagrams in
// (Receive), datagrams out (Send), and the time at which Send must run
// again with nothing received (NextTimeout). It holds the whole protocol:
// packet protection, the TLS handshake in QUIC mode, loss recovery and
// congestion control, acknowledgements, flow control and the streams'
// buffers; but no socket, lock, task or clock of its own, in the shape of
// the TLS handshake (platform/utls/handshake.h). Connection (connection.h)
// drives it from one owner task and gives it a lock; tests and fuzzing
// drive it packet by packet.
//
// Everything a peer sends is bounded before it is kept: stream and CRYPTO
// data by the windows this side advertised and by a bound on the pieces
// they arrive in, received datagrams and incoming streams by queue limits,
// undecryptable packets by a small buffer.
//
// Not thread-safe: one caller at a time.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net/addr.h"
#include "platform/quic/ack_tracker.h"
#include "platform/quic/congestion.h"
#include "platform/quic/protection.h"
#include "platform/quic/recovery.h"
#include "platform/quic/stream_buffer.h"
#include "platform/quic/transport_params.h"
#include "platform/utls/handshake.h"

namespace zantor::platform::quic {

struct Config {
  utls::Config tls;  // serverName, nextProtos, verification
  utls::HelloID helloId;
  runtime::Duration handshakeTimeout = std::chrono::seconds(5);
  runtime::Duration idleTimeout = std::chrono::seconds(30);
  runtime::Duration keepAlive{};  // zero: none
  uint64_t streamReceiveWindow = 4 << 20;
  uint64_t connectionReceiveWindow = 16 << 20;
  // The streams the server may open: none unless the protocol on top takes
  // them (HTTP/3 its control and QPACK streams, TUIC its packets, both
  // unidirectional). Credit for a kind nobody reads would only let a server
  // park data and state here.
  uint64_t maxIncomingStreams = 0;
  uint64_t maxIncomingUniStreams = 0;
  bool enableDatagrams = false;
  // The largest DATAGRAM frame this side takes (advertised with datagrams on).
  uint64_t maxDatagramFrameSize = 65535;
  size_t initialPacketSize = 1280;  // kept within 1200..1452
  // With a ticket in tls.clientSessionCache that allows early data, Dial
  // returns as soon as the 0-RTT keys are in place: streams opened then
  // send in 0-RTT packets within the limits the server gave on the
  // ticket's connection. A server that rejects the early data gets it all
  // again under 1-RTT keys. TLSState and ExportKeyingMaterial are only
  // meaningful after WaitHandshake then.
  bool enable0RTT = false;
};

// The error a stream reports when it was cancelled.
struct StreamErrorDetail : runtime::ErrorDetail {
  uint64_t streamId = 0;
  uint64_t code = 0;
  bool remote = false;
};
// The error of a connection closed by an application error code.
struct ApplicationErrorDetail : runtime::ErrorDetail {
  uint64_t code = 0;
  bool remote = false;
  std::string reason;
};
// How a connection ended without a close frame from either side.
struct ConnectionEndDetail : runtime::ErrorDetail {
  enum Kind { IdleTimeout, HandshakeTimeout, StatelessReset } kind;
  explicit ConnectionEndDetail(Kind k) : kind(k) {}
};
bool IsIdleTimeout(const runtime::Error& err);
bool IsStatelessReset(const runtime::Error& err);

// The error of sending a datagram larger than the peer takes.
struct DatagramTooLargeDetail : runtime::ErrorDetail {
  uint64_t maxPayload = 0;
};

// The datagrams of one Send, back to back in one buffer that is reused
// from turn to turn (no allocation per datagram).
class SendBatch {
 public:
  SendBatch() { buf_.reserve(kMaxDatagrams * 1452); }
  static constexpr size_t kMaxDatagrams = 64;
  void Clear() {
    buf_.clear();
    ends_.clear();
  }
  size_t Count() const { return ends_.size(); }
  bool Full() const { return ends_.size() >= kMaxDatagrams; }
  ByteView Datagram(size_t i) const {
    size_t start = i == 0 ? 0 : ends_[i - 1];
    return ByteView(buf_).subspan(start, ends_[i] - start);
  }

 private:
  friend class ConnectionCore;
  Bytes buf_;
  std::vector<size_t> ends_;
};

// The connection's figures, for tests and statistics.
struct ConnectionStats {
  uint64_t packetsSent = 0, packetsReceived = 0, packetsLost = 0, packetsDropped = 0;
  uint64_t datagramsSent = 0, datagramsReceived = 0;
  // Packets that carried only ACK frames.
  uint64_t ackOnlyPacketsSent = 0;
  // Of those, the ones that acknowledged fewer than two ack-eliciting
  // packets of the application space: sent because the delayed-ACK timer
  // ran out or a packet came out of order.
  uint64_t loneAcksSent = 0;
  // Turns of the owner task's loop: each is a datagram batch, a wake-up
  // from a caller or a timer, so a loop that spins shows here.
  uint64_t wakeups = 0;
  uint64_t zeroRttPacketsSent = 0;
  // Datagrams the socket refused to send (counted as lost).
  uint64_t writeErrors = 0;
};

class ConnectionCore {
 public:
  // remote names the server for the TLS session cache.
  ConnectionCore(Config cfg, net::AddrPort remote);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Builds the ClientHello (0-RTT keys too, with a ticket that allows it);
  // Send then gives the first flight.
  runtime::Error Start(runtime::TimePoint now);
  // Tests and fuzzing: the handshake taken as done, with 1-RTT keys from
  // the two traffic secrets (TLS_AES_128_GCM_SHA256) and the server's
  // transport parameters; the server's packets carry clientCid, ours
  // serverCid.
  struct TestingSetup {
    Bytes clientCid, serverCid;
    Bytes clientSecret, serverSecret;
    TransportParameters server;
    // Handshake keys too (from the same secrets), with the handshake not
    // yet confirmed: a client between its handshake's end and the server's
    // HANDSHAKE_DONE.
    bool handshakeKeys = false;
  };
  runtime::Error StartEstablished(TestingSetup setup, runtime::TimePoint now);

  // One datagram from the network (decrypted in place). Whatever it
  // brings, a protocol error included, takes effect here; Send sends the
  // answer.
  void Receive(std::span<uint8_t> datagram, runtime::TimePoint now);
  // Runs the timers due by now (loss, probe, idle, handshake and keep-alive
  // timers), then appends to out the datagrams that are due: data within
  // the congestion window and the pacer's budget, ACK frames on those, and
  // an ACK-only packet only when an acknowledgement is due.
  void Send(runtime::TimePoint now, SendBatch& out);
  // When Send must run again though nothing arrives (kNoDeadline: never).
  runtime::TimePoint NextTimeout() const;

  // The connection ended (or is ending): its error, and the datagram that
  // says so to the peer, if any, taken once.
  bool Closed() const { return closed_; }
  const runtime::Error& Err() const { return closeErr_; }
  Bytes TakeCloseDatagram() { return std::move(closeDatagram_); }
  // Closes: with sendClose a CONNECTION_CLOSE (an application close with
  // application, else a transport one) goes in the close datagram.
  void Close(runtime::Error err, bool sendClose, bool application, uint64_t code, std::string reason);
  // Nothing queued is unsent, and every stream byte sent is acknowledged.
  bool Flushed() const;

  // The handshake has progressed far enough for streams (done, or 0-RTT
  // keys in place when enabled).
  bool Ready() const;
  bool HandshakeComplete() const { return handshakeComplete_; }
  utls::ConnectionState TLSState() const;
  runtime::Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t len);

  // What changed for the driver's waiters since it last asked: a stream's
  // data, window, end or error, the handshake or the connection's end
  // (streams); an incoming stream or datagram (queues); something to send
  // that a caller queued (send).
  struct Events {
    bool streams = false, queues = false, send = false;
  };
  Events TakeEvents() { return std::exchange(events_, Events{}); }

  // Streams. Every call returns at once; the driver waits on Events.
  struct IoStatus {
    size_t n = 0;
    runtime::Error err;
    bool wait = false;  // nothing yet: wait for an event
  };
  // Opens a stream of ours: fails with a temporary error at the peer's
  // limit.
  runtime::Result<uint64_t> OpenStream(bool bidi);
  bool CanOpenStream(bool bidi) const;
  // The next stream the peer opened (queued unless a handler takes them).
  std::optional<uint64_t> TakeAccepted(bool bidi);
  IoStatus StreamRead(uint64_t id, std::span<uint8_t> p);
  // Takes what fits the stream's send buffer: wait when it is full.
  IoStatus StreamWrite(uint64_t id, std::span<const uint8_t> p);
  void StreamCloseWrite(uint64_t id);
  // Ends the sending side, stops reading, and forgets the stream once
  // both sides are done.
  void StreamClose(uint64_t id);
  void StreamCancelWrite(uint64_t id, uint64_t code);
  void StreamCancelRead(uint64_t id, uint64_t code);
  bool StreamExists(uint64_t id) const { return streams_.count(id) > 0; }
  // Streams still tracked, and whether one has bytes or an end written
  // and not yet sent (for tests).
  size_t TrackedStreams() const { return streams_.size(); }
  bool StreamDataPending() const;

  // The peer's unidirectional streams go to a handler instead of the
  // accept queue: those with something new since the last call.
  void HandleUniStreams();
  std::vector<uint64_t> TakeUniNews();

  // Datagrams.
  runtime::Error QueueDatagram(ByteView payload);
  std::optional<Bytes> TakeDatagram();
  // All received datagrams at once (a handler takes them each turn, so the
  // queue may hold more than for a reader).
  std::deque<Bytes> TakeDatagrams();
  void HandleDatagrams() { datagramsHandled_ = true; }
  // The largest datagram payload the peer takes in one packet (0: none).
  uint64_t MaxDatagramPayload() const;

  void SetCongestionControl(SendAlgorithmPtr cc);
  const RTTStats& RTT() const { return rtt_; }
  ConnectionStats& Stats() { return stats_; }
  const ConnectionStats& Stats() const { return stats_; }
  // A datagram the socket refused: like a lost one, and remembered so that
  // a connection that ends for silence says why.
  void OnWriteError(const runtime::Error& err);
  void OnWriteOk() { lastWriteErr_ = {}; }
  const Config& Configuration() const { return cfg_; }

 private:
  struct StreamState;
  struct SentFrames;
  struct LevelState;

  void HandleDatagram(std::span<uint8_t> d, runtime::TimePoint now);
  void HandlePackets(std::span<uint8_t> d, runtime::TimePoint now);
  // After a received datagram: the handshake's progress and the packets
  // that new keys open.
  void AfterReceive(runtime::TimePoint now);
  runtime::Error HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h, runtime::TimePoint now, bool& retry);
  runtime::Error HandleFrames(Space s, ByteView payload, runtime::TimePoint now, bool& ackEliciting);
  runtime::Error HandleStreamFrame(const Frame& f);
  runtime::Error HandleRetry(std::span<uint8_t> pkt, const PacketHeader& h);
  runtime::Error InstallInitialKeys();
  StreamState* GetOrOpenPeerStream(uint64_t id, runtime::Error& err);
  void OnLost(const SentPacket& p);
  void OnAcked(const SentPacket& p);
  bool BuildPacket(Space s, Bytes& buf, size_t datagramStart, size_t maxSize, runtime::TimePoint now, bool probe,
                   bool& elicit);
  void OnTimers(runtime::TimePoint now);
  runtime::Duration IdleTimeout() const;
  void InstallSecret(utls::Level l, bool write, uint16_t suite, ByteView secret);
  void DropSpace(Space s);
  // The handshake completed after 0-RTT was offered.
  void FinishZeroRtt(bool accepted);
  uint64_t PeerStreamWindow(uint64_t id) const;
  // Forgets a stream both sides are done with.
  void MaybeForget(uint64_t id);
  void NoteUniNews(StreamState& st);
  // Hands the CRYPTO bytes that arrived to the TLS handshake (and, once it
  // is done, tickets to the TLS session).
  void DriveHandshake();
  // The TLS handshake completed: take the server's transport parameters.
  void OnHandshakeDone();
  void TakePeerParameters(TransportParameters params, bool earlyDataAccepted);
  size_t MaxDatagramSize() const;

  Config cfg_;
  net::AddrPort remote_;
  // The pieces of out-of-order data held over every receive buffer below
  // (declared before them, so it outlives them).
  SegmentBudget segments_;

  Bytes dcid_, scid_, originalDcid_, token_;
  bool retried_ = false;
  std::unique_ptr<utls::ClientHandshake> tls_;
  std::unique_ptr<LevelState> levels_[3];
  std::optional<PacketProtection> appRead_, appWrite_;
  Bytes appReadSecret_, appWriteSecret_;
  Suite appSuite_ = Suite::Aes128GcmSha256;
  int keyPhase_ = 0;
  std::deque<Bytes> undecryptable_;
  bool newKeys_ = false;
  // A packet of the datagram being handled opened (so it is no stateless
  // reset).
  bool openedInDatagram_ = false;

  RTTStatsImpl rtt_;
  SendAlgorithmPtr cc_;
  LossDetection recovery_;

  TransportParameters peer_;
  bool havePeerParams_ = false;
  bool handshakeComplete_ = false, handshakeConfirmed_ = false;
  runtime::Error closeErr_;
  bool closed_ = false;
  // The peer's bare APPLICATION_ERROR close, held to the end of its datagram.
  runtime::Error peerAppErrorClose_;
  Bytes closeDatagram_;
  runtime::TimePoint lastReceived_{}, handshakeDeadline_{};
  runtime::TimePoint lastAckElicitingSent_{};
  Bytes statelessResetToken_;
  runtime::Error lastWriteErr_;
  Events events_;

  // Streams.
  std::map<uint64_t, std::unique_ptr<StreamState>> streams_;
  uint64_t nextBidi_ = 0, nextUni_ = 2;
  uint64_t peerMaxBidi_ = 0, peerMaxUni_ = 0;
  uint64_t maxIncomingBidi_, maxIncomingUni_;  // what we allow (count)
  uint64_t openedIncomingBidi_ = 0, openedIncomingUni_ = 0;
  bool sendMaxStreamsBidi_ = false, sendMaxStreamsUni_ = false;
  std::deque<uint64_t> acceptBidi_, acceptUni_;
  bool uniHandled_ = false;
  std::vector<uint64_t> uniNews_;
  // Connection flow control.
  uint64_t peerMaxData_ = 0, sentData_ = 0;
  uint64_t maxData_, receivedData_ = 0, consumedData_ = 0;
  bool sendMaxData_ = false;
  // Datagrams.
  std::deque<Bytes> datagramsIn_, datagramsOut_;
  bool datagramsHandled_ = false;
  // Pending control frames.
  std::deque<Bytes> controlFrames_;
  bool pingPending_[3] = {false, false, false};
  int probesPending_ = 0;
  // The last Send stopped at the pacer with the window open.
  bool pacingHeld_ = false;
  // The last Send (at that time) stopped because its batch was full, with
  // more allowed to go: Send is due again at once.
  bool sendMore_ = false;
  runtime::TimePoint lastSend_{};
  // 0-RTT: offered with a ticket, and its keys until the handshake completes.
  bool zeroRtt_ = false;
  std::optional<PacketProtection> zeroRttWrite_;
  Space probeSpace_ = Space::Initial;
  ConnectionStats stats_;
  PacketNumber nextPn_[3] = {0, 0, 0};
  // An ACK frame built before the frames of its packet, so that it goes
  // only on a packet that leaves anyway or when one is due.
  Bytes ackScratch_;
};

}  // namespace zantor::platform::quic
