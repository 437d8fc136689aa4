// The control channel: the reliable layer that numbers, acknowledges,
// orders and retransmits control messages over the link, and ControlConn,
// which presents it as a stream connection for the TLS client.
//
// A message that is not acknowledged is written again, first after one
// second and then at doubling intervals (up to eight seconds), also while
// packets keep coming (a flood must not hold it back); at most
// kSendWindow messages are in flight, and on UDP TLS data is cut into
// messages that fit one datagram. The server's messages are held (and
// acknowledged) for one session only, and of those only the ones within
// kRecvWindow ids of the next expected, so a hostile server or anyone on
// the path cannot make the client hold more than one window.
//
// Without tls-crypt anyone on the path can answer the client's reset from a
// session of its own, and the server's own answer may come after any
// number of such answers. So until a session speaks beyond its reset the
// channel listens to all that may be the server's:
// - the first session heard from, whatever it sends, in full: its messages
//   in order, the acknowledgements owed to it, its replay window;
// - each later session that answers the reset (a
//   P_CONTROL_HARD_RESET_SERVER_V2 as its message 0 that acknowledges the
//   client's reset, which only one who saw the reset can send), by its id
//   alone. Its reset is acknowledged as it comes, repeats too; the first
//   such reset is kept for Read while no server reset has been read (the
//   handshake needs one); of its later messages only the one right after
//   the reset is taken, once the client's TLS has begun: the server's
//   first TLS data, which binds the channel to it.
// The first session binds the channel when its first message other than a
// reset is read. From then on the others are dropped. The client's own
// messages are one stream, whoever answers them: the server knows the
// client by its session id alone.
//
// Up to kMaxCandidates ids are remembered (8 bytes each): the first
// kFirstCandidates sessions that answered, for good, and of the later ones
// those heard from last (a repeat counts as heard again). A newcomer past
// the bound, which only someone who saw the client's reset can bring
// about, takes the place of the later one heard from longest ago, and from
// then on every session is taken as one that answered: such a sender can
// bind the channel with forged TLS data anyway, so it gains nothing, and
// the server's answer is never the one left out. The server's session is
// remembered however many answered before it (forgers that raced its
// answer) while fewer than kMaxCandidates - kFirstCandidates answer after
// it, and however many answer after it while fewer than kFirstCandidates
// answered before it.
//
// A server may keep no state until its reset is acknowledged, and so never
// sends that reset again: it drops whatever else comes first, and one lost
// acknowledgement would stall the handshake. So until the channel is bound
// the answers to the reset are acknowledged again:
// - the reset of the session heard in full on each message of ours while no
//   other session answered (acknowledgements ride on messages only then);
// - that reset and those of the remembered sessions in acknowledgement
//   packets of their own, in a round with each retransmission of our
//   messages (one a second at most); the messages go after its last batch.
//   An answer of a session not remembered brings the next retransmission
//   within a second: the backoff of our messages began before it answered,
//   and its acknowledgement as it came may be the one lost.
//   A round writes kReackBatch packets every kReackSpacing: a flood of
//   forged resets must not make it a burst that fills the server's socket
//   buffer ahead of the one that matters.
// So a forged reset costs one acknowledgement as it comes and one per
// round while it is remembered, 8 bytes (16 during a round), and no task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/conn.h"
#include "transport/openvpn/link.h"
#include "transport/openvpn/packet.h"

namespace zantor::transport::openvpn {

class ControlChannel {
 public:
  static constexpr size_t kSendWindow = 6;
  // Sessions that answered the reset, remembered by id before the channel
  // is bound, and of those the first ones, kept however many come later.
  static constexpr size_t kMaxCandidates = 1024;
  static constexpr size_t kFirstCandidates = kMaxCandidates / 2;
  static constexpr uint32_t kRecvWindow = 32;
  // Acknowledgements per packet: the server refuses packets with more.
  static constexpr size_t kMaxAcksPerPacket = 8;
  static constexpr size_t kMaxAckPending = 64;
  // TLS bytes per control message on a datagram link.
  static constexpr size_t kMaxDatagramPayload = 1250;
  static constexpr runtime::Duration kInitialRetransmit = std::chrono::seconds(1);
  static constexpr runtime::Duration kMaxRetransmit = std::chrono::seconds(8);
  // Acknowledgements of answers to the reset sent again at a time, and the
  // time between two such batches.
  static constexpr size_t kReackBatch = 32;
  static constexpr runtime::Duration kReackSpacing = std::chrono::milliseconds(10);

  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // datagram: split messages to fit a datagram (a UDP link).
  ControlChannel(PacketIOPtr io, std::optional<TLSCrypt> crypt, WallClock clock, SessionID local, bool datagram);

  Result<uint32_t> Send(const Context& ctx, uint8_t opcode, ByteView payload);
  Result<uint32_t> SendReset(const Context& ctx) { return Send(ctx, P_CONTROL_HARD_RESET_CLIENT_V2, {}); }
  Error SendAck(const Context& ctx);
  // The next reliable message in order.
  Result<ControlPacket> Read(const Context& ctx);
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
  // Sessions remembered by id as answers to the reset (at most
  // kMaxCandidates; none once the channel is bound): how many, and which:
  // the first ones in the order they came, then the later ones from the one
  // heard from longest ago.
  size_t CandidatesForTesting() const;
  std::vector<SessionID> RememberedForTesting() const;
  bool BoundForTesting() const;
  const PacketIOPtr& IO() const { return io_; }
  bool Datagram() const { return datagram_; }
  size_t PendingForTesting() const;
  // Early messages held and acknowledgements owed.
  std::pair<size_t, size_t> HeldForTesting() const;
  // Messages written again after going unacknowledged.
  uint64_t Retransmits() const { return retransmits_.load(); }
  // Rounds of acknowledging the answers to the reset again.
  uint64_t ReacknowledgeRounds() const { return reackRounds_.load(); }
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
  // What the channel keeps of the one server session it hears in full: its
  // messages in order, and the acknowledgements owed to it.
  struct Inbound {
    explicit Inbound(const SessionID& session) : id(session) {}
    SessionID id;
    uint32_t recvMessage = 0;
    std::deque<uint32_t> ackPending;
    std::map<uint32_t, ControlPacket> recvPending;
    ReplayWindow cryptReplay;
    bool reset = false;  // its message 0 is a server's hard reset
  };
  enum class Taken { Drop, Answer, Bind };
  Error writeControlPacket(const Context& ctx, ControlPacket p);
  // Reads one packet from the link (waiting at most until the next
  // retransmission is due) and takes it in; false when nothing came.
  // ackAll: acknowledge every message at once (a writer waiting for room
  // reads; its peer may be waiting for room too).
  Result<bool> readOne(const Context& ctx, bool ackAll = false);
  // A packet of a session other than the one heard in full, before the
  // channel is bound: an answer to the reset (to be acknowledged), the
  // message that binds the channel to its session (now in main_), or
  // nothing to take. mu_ held.
  Taken candidateLocked(const ControlPacket& p);
  // Remembers an answer of the session of key, at if it is remembered
  // already; mu_ held.
  void rememberLocked(uint64_t key, std::vector<uint64_t>::iterator at);
  // Our messages go again within a second, at the latest, and back off
  // from there; mu_ held.
  void hurryLocked();
  // Binds the channel to main_, which has spoken past its reset; mu_ held.
  void bindLocked();
  // Whether Read has a message to hand out; mu_ held.
  bool deliverableLocked() const;
  // Waits until done() holds (false) or this caller may read the link
  // (true); one caller reads at a time and the others wait for what it
  // takes in. Called and returns without mu_ held.
  Result<bool> becomeReader(const Context& ctx, const std::function<bool()>& done);
  void endReading();
  // Writes the messages due again, and what is due of a round of
  // acknowledgements; messages that come due during a round wait for its
  // end.
  Error retransmit(const Context& ctx);
  // When retransmit next has something to write; mu_ held.
  runtime::TimePoint nextDueLocked() const;
  // Begins a round of acknowledging the answers to the reset again, unless
  // one is under way or began less than a second ago; mu_ held.
  void startReacksLocked(runtime::TimePoint now);
  // The round's acknowledgements due now, a batch at most; mu_ held.
  void takeReacksLocked(runtime::TimePoint now, std::vector<ControlPacket>& out);
  // The acknowledgements a message of ours carries: those of the session
  // heard in full (its reset's among them until the channel is bound),
  // unless others are still listened to (they then go in acknowledgement
  // packets of their own, which name it).
  std::vector<uint32_t> takeAcksLocked(SessionID& to);
  // An acknowledgement packet of ids to the session to.
  ControlPacket ackPacket(const SessionID& to, std::vector<uint32_t> ids) const;
  // Whether acknowledgements to the session heard in full ride on our
  // messages; mu_ held.
  bool acksRideLocked() const;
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
  // The session heard in full: the first heard from until the channel is
  // bound, then the bound one. Empty before any, and once a reset has been
  // read from another while the first did not begin with one.
  std::optional<Inbound> main_;
  bool heard_ = false;  // a server session was heard from
  // The first session, once a reset of another was read while it had not
  // begun with one: its messages went out already and are not taken again.
  std::optional<SessionID> notServer_;
  bool bound_ = false;
  // The ids of the other sessions that answered the reset: the first
  // kFirstCandidates in the order they came, then the later ones in the
  // order they were last heard from.
  std::vector<uint64_t> candidates_;
  bool saturated_ = false;  // one that answered is no longer remembered
  // The first answer of another session, while no reset has been read.
  std::optional<ControlPacket> answer_;
  bool answerRead_ = false;  // a P_CONTROL_HARD_RESET_SERVER_V2 was read
  // The round of acknowledgements under way: the sessions, the next one's
  // place, when the next batch is due (kNoDeadline: no round), and when the
  // last round began.
  std::vector<SessionID> reacks_;
  size_t reackNext_ = 0;
  runtime::TimePoint reackDue_ = runtime::kNoDeadline;
  std::optional<runtime::TimePoint> lastRound_;
  bool resendAfterRound_ = false;  // our messages go again after the round
  std::atomic<uint64_t> retransmits_{0};
  std::atomic<uint64_t> reackRounds_{0};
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
