// The control channel: the reliable layer that numbers, acknowledges,
// orders and retransmits control messages over the link, and ControlConn,
// which presents it as a stream connection for the TLS client.
//
// A message that is not acknowledged is written again, first after one
// second and then at doubling intervals (up to eight seconds); at most
// kSendWindow messages are in flight, and on UDP TLS data is cut into
// messages that fit one datagram. Of the server's messages only those
// within kRecvWindow ids of the next one expected are kept (and
// acknowledged), so a hostile server cannot make it hold more.
//
// Without tls-crypt anyone on the path can answer the client's reset from a
// session of its own, and the server's own answer may come second. So the
// channel listens to more than one server session until one of them speaks
// beyond its reset: the first session heard from, and each later one that
// answers the reset (a P_CONTROL_HARD_RESET_SERVER_V2 as its message 0
// that acknowledges the client's reset, which only one who saw the reset
// can send). Their messages are read in the order they come; the first
// message other than a reset (the server's TLS data) binds the channel to
// its session, and the others are dropped from then on. The client's own
// messages are one stream, whoever answers them: the server knows the
// client by its session id alone. The first kMaxSessions sessions are kept
// and later ones dropped, so a flood of forged resets costs nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/net/conn.h"
#include "transport/openvpn/link.h"
#include "transport/openvpn/packet.h"

namespace zantor::transport::openvpn {

class ControlChannel {
 public:
  static constexpr size_t kSendWindow = 6;
  // Server sessions listened to before the channel is bound to one.
  static constexpr size_t kMaxSessions = 4;
  static constexpr uint32_t kRecvWindow = 32;
  // Acknowledgements per packet: the server refuses packets with more.
  static constexpr size_t kMaxAcksPerPacket = 8;
  static constexpr size_t kMaxAckPending = 64;
  // TLS bytes per control message on a datagram link.
  static constexpr size_t kMaxDatagramPayload = 1250;
  static constexpr runtime::Duration kInitialRetransmit = std::chrono::seconds(1);
  static constexpr runtime::Duration kMaxRetransmit = std::chrono::seconds(8);

  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // datagram: split messages to fit a datagram (a UDP link).
  ControlChannel(PacketIOPtr io, std::optional<TLSCrypt> crypt, WallClock clock, SessionID local, bool datagram);

  Result<uint32_t> Send(const Context& ctx, uint8_t opcode, ByteView payload);
  Result<uint32_t> SendReset(const Context& ctx) { return Send(ctx, P_CONTROL_HARD_RESET_CLIENT_V2, {}); }
  Error SendAck(const Context& ctx);
  // The next reliable message in order.
  Result<ControlPacket> Read(const Context& ctx);
  // Writes every unacknowledged message again.
  Error RetransmitPending(const Context& ctx);
  // Reads and acknowledges whatever the server sends until ctx ends or the
  // link closes, dropping the messages: the session's control traffic after
  // the handshake, which must never fill the control queue. Nothing else
  // stops it: a failed acknowledgement is left to the server's
  // retransmission. (Packets that do not decode or fail tls-crypt
  // authentication never reach a reader: Read drops them.)
  Error Drain(const Context& ctx);

  SessionID LocalSessionID() const { return local_; }
  // The session the channel is bound to, else the first one heard from.
  SessionID RemoteSessionID() const;
  // Server sessions listened to so far (at most kMaxSessions).
  size_t SessionsForTesting() const;
  const PacketIOPtr& IO() const { return io_; }
  bool Datagram() const { return datagram_; }
  size_t PendingForTesting() const;
  // Early messages held and acknowledgements owed, over all sessions.
  std::pair<size_t, size_t> HeldForTesting() const;
  // Messages written again after going unacknowledged.
  uint64_t Retransmits() const { return retransmits_.load(); }
  // Received packets dropped because they did not decode or failed tls-crypt
  // authentication.
  uint64_t Dropped() const { return dropped_.load(); }

  Error SetDeadline(runtime::TimePoint t);
  Error SetReadDeadline(runtime::TimePoint t);
  Error SetWriteDeadline(runtime::TimePoint t);
  runtime::TimePoint ReadDeadline() const;
  runtime::TimePoint WriteDeadline() const;

 private:
  struct Pending {
    ControlPacket packet;
    runtime::TimePoint due;
    runtime::Duration backoff;
  };
  // What the channel keeps of one server session: its messages in order,
  // and the acknowledgements owed to it.
  struct Inbound {
    SessionID id{};
    uint32_t recvMessage = 0;
    std::deque<uint32_t> ackPending;
    std::map<uint32_t, ControlPacket> recvPending;
    ReplayWindow cryptReplay;
    bool reset = false;  // its message 0 is a server's hard reset
  };
  Error writeControlPacket(const Context& ctx, ControlPacket p);
  // Reads one packet from the link (waiting at most until the next
  // retransmission is due) and takes it in; false when nothing came.
  // ackAll: acknowledge every message at once (a writer waiting for room
  // reads; its peer may be waiting for room too).
  Result<bool> readOne(const Context& ctx, bool ackAll = false);
  // The session p comes from, taken in where the rules above allow; null to
  // drop p. mu_ held.
  Inbound* inboundForLocked(const ControlPacket& p);
  // The session whose next message is held: the bound one, else the first
  // in order of arrival. mu_ held.
  Inbound* deliverableLocked();
  // Waits until done() holds (false) or this caller may read the link
  // (true); one caller reads at a time and the others wait for what it
  // takes in. Called and returns without mu_ held.
  Result<bool> becomeReader(const Context& ctx, const std::function<bool()>& done);
  void endReading();
  Error retransmitDue(const Context& ctx);
  // The acknowledgements a message of ours carries: those of the one
  // session they can name, unless more than one session is still listened
  // to (each then gets an acknowledgement packet of its own).
  std::vector<uint32_t> takeAcksLocked(SessionID& to);
  static std::vector<uint32_t> takeAcks(Inbound& in);

  const PacketIOPtr io_;
  const std::optional<TLSCrypt> crypt_;
  const WallClock clock_;
  const uint8_t keyID_ = 0;
  const SessionID local_;
  const bool datagram_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // a reader finished taking in a packet
  bool reading_ = false;        // someone reads the link
  uint32_t sendPacketID_ = 0;
  uint32_t sendMessage_ = 0;
  std::map<uint32_t, Pending> pending_;
  // The server sessions in order of arrival; once bound, the one left.
  std::vector<Inbound> sessions_;
  bool resetHeard_ = false;  // a session's reset was read
  bool bound_ = false;
  std::atomic<uint64_t> retransmits_{0};
  std::atomic<uint64_t> dropped_{0};
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline;
  runtime::TimePoint writeDeadline_ = runtime::kNoDeadline;
};

// The control channel as a stream: each Write is one or more P_CONTROL_V1
// messages, each Read returns bytes of their payloads in order.
class ControlConn final : public platform::net::Conn {
 public:
  explicit ControlConn(std::shared_ptr<ControlChannel> channel) : channel_(std::move(channel)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  platform::net::Addr LocalAddr() const override { return channel_->IO()->LocalAddr(); }
  platform::net::Addr RemoteAddr() const override { return channel_->IO()->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return channel_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override;
  Error SetWriteDeadline(runtime::TimePoint t) override { return channel_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<ControlChannel> channel_;
  std::mutex mu_;
  Bytes readBuf_;
  size_t readOff_ = 0;
  bool closed_ = false;
  // Cancels the read that waits, so that a new read deadline takes effect.
  runtime::CancelFunc wake_;
};

}  // namespace zantor::transport::openvpn
