// The OpenVPN control channel's sessions, driven step by step: a few server
// sessions (and packets that reflect the client's own) answer the client's
// reset or not, send messages in and out of order, acknowledge the client's
// messages, while the client reads, acknowledges and sends TLS data; and
// forged answers to the reset, up to four times as many sessions as the
// channel remembers. The packets are built from the input, so that session
// ids, message ids and acknowledgements meet far more often than in raw
// bytes.
//
// Checked: each session's messages come out in order, once, from 0 (or from
// 1 for a session bound by its first message after an answer to the
// reset); the channel binds only to a session that sent a server's reset,
// unless more sessions answered the reset than it remembers (then it takes
// any as one that answered); once bound only that session is heard; every
// acknowledgement the client writes names a session that sent a message of
// that id, at most eight to a packet, and once the channel is bound only
// the bound session; the acknowledgement packets that name a session's
// message 0 are no more than the packets with a message 0 it sent, plus one
// for each round of acknowledging the answers to the reset again; until the
// channel is bound, the sessions it remembers as answers to the reset (but
// the first one heard from) are, within and past its bound, the first ones
// that answered and, of the others, the ones that answered last; what the
// channel holds stays within its bounds.
//
// The runtime's clock is a manual one, moved by the input: retransmissions
// and the rounds' batches come when it says.
//
// Input: one byte of flags (bit 0: a datagram link; bit 1: tls-crypt, the
// server's packets wrapped here under packet ids from the input), then
// steps, each a byte that picks one:
//   0-4: a packet: bytes for its session, opcode, message id (below 0xF0
//        a small id, else 4 more bytes), acknowledgement count, each id, a
//        byte whose low bit says whether they name the client's session,
//        payload length (opcodes with a message id only), packet id (used
//        with tls-crypt);
//   5: Read;  6: SendAck;  7: Send of TLS data (a byte: its length / 16);
//   8: forged answers to the reset from 16 (n + 1) sessions never heard
//      from before (a byte: n), 4,096 in all at most;
//   9: the clock moves on (a byte: tens of milliseconds);
//   10: a forged answer to the reset from one of 256 more sessions (a
//       byte picks it), so that a round takes more than one batch.
// Taken modulo the step count, the table sizes and the small ranges.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "../common/check.h"
#include "../common/openvpn_link.h"
#include "runtime/clock.h"
#include "transport/openvpn/control.h"

namespace {

namespace ovpn = zantor::transport::openvpn;

const ovpn::SessionID kOurSession = {1, 1, 1, 1, 1, 1, 1, 1};
// The sessions a step may send from; the last is the client's own.
const ovpn::SessionID kSessions[] = {
    {2, 2, 2, 2, 2, 2, 2, 2}, {3, 3, 3, 3, 3, 3, 3, 3}, {4, 4, 4, 4, 4, 4, 4, 4},
    {5, 5, 5, 5, 5, 5, 5, 5}, {0, 0, 0, 0, 0, 0, 0, 9}, kOurSession,
};
const uint8_t kOpcodes[] = {
    ovpn::P_CONTROL_HARD_RESET_SERVER_V2,
    ovpn::P_CONTROL_V1,
    ovpn::P_ACK_V1,
    ovpn::P_CONTROL_HARD_RESET_SERVER_V1,
    ovpn::P_CONTROL_SOFT_RESET_V1,
    ovpn::P_CONTROL_HARD_RESET_CLIENT_V2,
};

// A key made here for fuzzing, not a secret of anything.
std::vector<uint8_t> sessionsKey() {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 53 + 7);
  return k;
}

const ovpn::TLSCrypt& clientCrypt() {
  static const auto c = *ovpn::TLSCrypt::New(sessionsKey(), true);
  return c;
}
const ovpn::TLSCrypt& serverCrypt() {
  static const auto c = *ovpn::TLSCrypt::New(sessionsKey(), false);
  return c;
}

struct Input {
  const uint8_t* d;
  size_t n, pos = 0;
  bool more() const { return pos < n; }
  uint8_t byte() { return pos < n ? d[pos++] : 0; }
  uint32_t be32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
};

// A forged answer to the client's reset, from session.
ovpn::ControlPacket forgedAnswer(const ovpn::SessionID& session) {
  ovpn::ControlPacket p;
  p.Opcode = ovpn::P_CONTROL_HARD_RESET_SERVER_V2;
  p.LocalSession = session;
  p.AckIDs = {0};
  p.AckRemoteSession = kOurSession;
  return p;
}

// What the sessions sent, what the client took in and what it wrote back.
struct Server {
  bool crypt = false;
  const ovpn::ControlChannel* channel = nullptr;
  std::shared_ptr<fuzzing::OpenVPNLink> link = std::make_shared<fuzzing::OpenVPNLink>();
  // Message ids each session sent, the sessions that sent a server's reset
  // as message 0, and how many packets with a message 0 each sent.
  std::map<ovpn::SessionID, std::set<uint32_t>> sent;
  std::set<ovpn::SessionID> sentReset;
  std::map<ovpn::SessionID, uint64_t> sentZero;
  // The client's acknowledgement packets that name a session's message 0.
  std::map<ovpn::SessionID, uint64_t> ackedZero;
  // The answers to the reset that the client took in before it was bound,
  // but the first session's: the first kFirstCandidates sessions that
  // answered, and each session by its last answer (numbered in the order
  // they came).
  std::optional<ovpn::SessionID> firstHeard;
  std::set<ovpn::SessionID> firstAnswered;
  std::map<ovpn::SessionID, uint64_t> lastAnswer;
  std::map<uint64_t, ovpn::SessionID> byLastAnswer;
  uint64_t answers = 0;

  Server() {
    link->onRead = [this](const ovpn::Bytes& b) { Taken(b); };
    link->onWrite = [this](ovpn::ByteView b) { Written(b); };
  }

  void Queue(const ovpn::ControlPacket& p, uint8_t packetID) {
    auto bytes = crypt ? ovpn::Encode(p, &serverCrypt(), packetID, 0) : ovpn::Encode(p, nullptr, 0, 0);
    fuzzing::Check(bytes.ok());
    if (ovpn::HasMessageID(p.Opcode) && p.LocalSession != kOurSession) {
      sent[p.LocalSession].insert(p.MessageID);
      if (p.MessageID == 0) {
        ++sentZero[p.LocalSession];
        if (p.Opcode == ovpn::P_CONTROL_HARD_RESET_SERVER_V2 ||
            p.Opcode == ovpn::P_CONTROL_HARD_RESET_SERVER_V1)
          sentReset.insert(p.LocalSession);
      }
    }
    link->toClient.push_back(std::move(bytes).value());
  }

  // A packet as the client takes it in. Called outside the channel's lock.
  void Taken(const ovpn::Bytes& b) {
    auto d = ovpn::DecodeControlPacket(crypt ? &clientCrypt() : nullptr, b);
    fuzzing::Check(d.ok());
    const ovpn::ControlPacket& p = d->packet;
    if (p.LocalSession == kOurSession || channel->BoundForTesting()) return;
    if (!firstHeard) firstHeard = p.LocalSession;
    const bool answer = p.LocalSession != *firstHeard && p.Opcode == ovpn::P_CONTROL_HARD_RESET_SERVER_V2 &&
                        p.MessageID == 0 && p.AckRemoteSession == kOurSession &&
                        std::count(p.AckIDs.begin(), p.AckIDs.end(), 0u) > 0;
    if (!answer) return;
    auto [at, fresh] = lastAnswer.try_emplace(p.LocalSession, ++answers);
    if (!fresh) {
      byLastAnswer.erase(at->second);
      at->second = answers;
    } else if (firstAnswered.size() < ovpn::ControlChannel::kFirstCandidates) {
      firstAnswered.insert(p.LocalSession);
    }
    byLastAnswer[answers] = p.LocalSession;
  }

  // More sessions answered than the channel remembers.
  bool PastTheBound() const { return lastAnswer.size() > ovpn::ControlChannel::kMaxCandidates; }

  void CheckRemembered() const {
    auto list = channel->RememberedForTesting();
    const std::set<ovpn::SessionID> kept(list.begin(), list.end());
    fuzzing::Check(kept.size() == list.size());
    fuzzing::Check(kept.size() == std::min(lastAnswer.size(), ovpn::ControlChannel::kMaxCandidates));
    for (const auto& s : firstAnswered) fuzzing::Check(kept.count(s));
    size_t later = 0;
    for (auto it = byLastAnswer.rbegin();
         it != byLastAnswer.rend() &&
         later < ovpn::ControlChannel::kMaxCandidates - ovpn::ControlChannel::kFirstCandidates;
         ++it) {
      if (firstAnswered.count(it->second)) continue;
      fuzzing::Check(kept.count(it->second));
      ++later;
    }
  }

  // A packet the client wrote.
  void Written(ovpn::ByteView b) {
    ovpn::ControlPacket p;
    if (crypt) {
      // The client's packets as the server unwraps them.
      auto u = serverCrypt().Unwrap(b);
      fuzzing::Check(u.ok() && u->header.size() == 9);
      p.Opcode = u->header[0] >> 3;
      std::copy_n(u->header.begin() + 1, 8, p.LocalSession.begin());
      fuzzing::Check(!ovpn::DecodeControlPlain(p.Opcode, u->body, p));
    } else {
      auto d = ovpn::DecodeControlPacket(nullptr, b);
      fuzzing::Check(d.ok());
      p = d->packet;
    }
    fuzzing::Check(p.LocalSession == kOurSession);
    fuzzing::Check(p.AckIDs.size() <= ovpn::ControlChannel::kMaxAcksPerPacket);
    if (!p.AckIDs.empty()) {
      auto s = sent.find(p.AckRemoteSession);
      fuzzing::Check(s != sent.end());
      for (uint32_t id : p.AckIDs) fuzzing::Check(s->second.count(id));
      // Written outside the channel's lock: it may be asked.
      if (channel->BoundForTesting()) fuzzing::Check(p.AckRemoteSession == channel->RemoteSessionID());
      if (p.Opcode == ovpn::P_ACK_V1 && std::count(p.AckIDs.begin(), p.AckIDs.end(), 0u) > 0) {
        uint64_t n = ++ackedZero[p.AckRemoteSession];
        fuzzing::Check(n <= sentZero[p.AckRemoteSession] + channel->ReacknowledgeRounds());
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in{data, size};
  const uint8_t flags = in.byte();
  Server server;
  server.crypt = flags & 2;
  zantor::runtime::ManualClock clock;
  auto ch = std::make_shared<ovpn::ControlChannel>(
      server.link, server.crypt ? std::optional<ovpn::TLSCrypt>(clientCrypt()) : std::nullopt,
      [] { return std::chrono::system_clock::from_time_t(1000); }, kOurSession, flags & 1);
  server.channel = ch.get();
  auto ctx = zantor::runtime::Background();
  fuzzing::Check(ch->SendReset(ctx).ok());

  std::map<ovpn::SessionID, uint32_t> next;  // each session's next message out
  std::optional<ovpn::SessionID> bound;
  uint32_t burst = 0;           // forged answers sent in bursts
  uint64_t answersChecked = 0;  // the answers taken in when last checked
  for (int steps = 0; in.more() && steps < 4096; ++steps) {
    switch (in.byte() % 11) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        ovpn::ControlPacket p;
        p.LocalSession = kSessions[in.byte() % std::size(kSessions)];
        p.Opcode = kOpcodes[in.byte() % std::size(kOpcodes)];
        uint8_t id = in.byte();
        p.MessageID = id < 0xF0 ? id % 40 : in.be32();
        size_t acks = in.byte() % 10;
        for (size_t i = 0; i < acks; ++i) p.AckIDs.push_back(in.byte() % 12);
        uint8_t to = in.byte();
        if (!p.AckIDs.empty())
          p.AckRemoteSession = to & 1 ? kOurSession : kSessions[(to >> 1) % std::size(kSessions)];
        if (!ovpn::HasMessageID(p.Opcode)) p.MessageID = 0;
        if (ovpn::HasMessageID(p.Opcode)) p.Payload.assign(in.byte() % 64, 0x16);
        server.Queue(p, in.byte());
        break;
      }
      case 5: {
        auto m = ch->Read(ctx);
        if (!m) break;
        fuzzing::Check(m->LocalSession != kOurSession);
        // Handed out once each, in order.
        auto& sent = server.sent[m->LocalSession];
        fuzzing::Check(sent.count(m->MessageID));
        auto n = next.find(m->LocalSession);
        if (n == next.end()) {
          fuzzing::Check(m->MessageID == 0 || (m->MessageID == 1 && ch->BoundForTesting() &&
                                               ch->RemoteSessionID() == m->LocalSession));
          next[m->LocalSession] = m->MessageID + 1;
        } else {
          fuzzing::Check(m->MessageID == n->second);
          ++n->second;
        }
        if (bound) fuzzing::Check(m->LocalSession == *bound);
        break;
      }
      case 6:
        (void)ch->SendAck(ctx);
        break;
      case 7:
        (void)ch->Send(ctx, ovpn::P_CONTROL_V1, ovpn::Bytes(size_t(in.byte()) * 16, 0x17));
        break;
      case 8:
        for (uint32_t n = 16 * (uint32_t(in.byte()) + 1);
             n > 0 && burst < 4 * ovpn::ControlChannel::kMaxCandidates; --n, ++burst)
          server.Queue(
              forgedAnswer({0xF1, 0, 0, 0, 0, uint8_t(burst >> 16), uint8_t(burst >> 8), uint8_t(burst)}),
              uint8_t(burst));
        break;
      case 9:
        clock.Advance(std::chrono::milliseconds(10) * in.byte());
        break;
      case 10: {
        const uint8_t session = in.byte();
        server.Queue(forgedAnswer({0xF0, 0, 0, 0, 0, 0, 0, session}), in.byte());
        break;
      }
    }
    if (ch->BoundForTesting()) {
      // Bound to a session that sent a server's reset (any past the bound),
      // for good.
      fuzzing::Check(server.sentReset.count(ch->RemoteSessionID()) || server.PastTheBound());
      if (bound) fuzzing::Check(ch->RemoteSessionID() == *bound);
      bound = ch->RemoteSessionID();
      fuzzing::Check(ch->CandidatesForTesting() == 0);
    } else if (server.answers != answersChecked) {
      server.CheckRemembered();
      answersChecked = server.answers;
    }
    auto [held, owed] = ch->HeldForTesting();
    fuzzing::Check(held <= ovpn::ControlChannel::kRecvWindow);
    fuzzing::Check(owed <= ovpn::ControlChannel::kMaxAckPending);
    fuzzing::Check(ch->PendingForTesting() <= ovpn::ControlChannel::kSendWindow);
    fuzzing::Check(ch->CandidatesForTesting() <= ovpn::ControlChannel::kMaxCandidates);
  }
  return 0;
}
