// The OpenVPN control channel before the handshake, against a server that
// sends arbitrary packets: the client sends its hard reset, waits for the
// server's reset, then reads the TLS stream over the control channel, as the
// handshake does. No crash, no hang; what the channel holds stays within its
// windows (those of the one session it holds messages for), each session's
// messages come out in order, once the channel is bound only its session
// is heard, and a packet that does not decode ends nothing.
//
// Input: one byte of flags (bit 0: tls-crypt; bit 1: a datagram link; bit 2:
// the records below are wrapped with the server's tls-crypt key here, so
// that packets get past authentication), then records of a 16-bit length and
// that many bytes, each one packet from the server.
#include <map>

#include "../common/check.h"
#include "../common/openvpn_link.h"
#include "transport/openvpn/control.h"

namespace {

namespace ovpn = zantor::transport::openvpn;

const ovpn::SessionID kClient = {1, 1, 1, 1, 1, 1, 1, 1};

// A key made here for fuzzing, not a secret of anything.
std::vector<uint8_t> fuzzKey() {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 37 + 11);
  return k;
}

void checkBounds(const ovpn::ControlChannel& ch) {
  auto [held, owed] = ch.HeldForTesting();
  fuzzing::Check(held <= ovpn::ControlChannel::kRecvWindow);
  fuzzing::Check(owed <= ovpn::ControlChannel::kMaxAckPending);
  fuzzing::Check(ch.PendingForTesting() <= ovpn::ControlChannel::kSendWindow);
  fuzzing::Check(ch.CandidatesForTesting() <= ovpn::ControlChannel::kMaxCandidates);
}

// What the channel hands out, message by message: each session's ids in
// order without gaps, from 0, or from 1 for a session that answered the
// reset and was bound by its first message after it; never our own
// session; once bound, only the bound session, which never changes.
struct Order {
  std::map<ovpn::SessionID, uint32_t> next;
  std::optional<ovpn::SessionID> bound;
  void Delivered(const ovpn::ControlChannel& ch, const ovpn::ControlPacket& m) {
    fuzzing::Check(m.LocalSession != kClient);
    if (bound) fuzzing::Check(m.LocalSession == *bound && ch.RemoteSessionID() == *bound);
    auto it = next.find(m.LocalSession);
    if (it == next.end()) {
      fuzzing::Check(m.MessageID == 0 ||
                     (m.MessageID == 1 && ch.BoundForTesting() && ch.RemoteSessionID() == m.LocalSession));
      next[m.LocalSession] = m.MessageID + 1;
    } else {
      fuzzing::Check(m.MessageID == it->second);
      ++it->second;
    }
    if (ch.BoundForTesting()) bound = ch.RemoteSessionID();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto client = *ovpn::TLSCrypt::New(fuzzKey(), true);
  static const auto server = *ovpn::TLSCrypt::New(fuzzKey(), false);
  const uint8_t flags = data[0];
  const bool crypt = flags & 1, datagram = flags & 2, wrap = flags & 4;
  auto link = std::make_shared<fuzzing::OpenVPNLink>();
  uint32_t packetID = 0;
  for (size_t pos = 1; pos + 2 <= size;) {
    size_t len = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    len = std::min(len, size - pos);
    ovpn::Bytes p(data + pos, data + pos + len);
    pos += len;
    if (crypt && wrap && p.size() >= 9) {
      auto w = server.Wrap(ovpn::ByteView(p).first(9), ++packetID, 0, ovpn::ByteView(p).subspan(9));
      fuzzing::Check(w.ok());
      p = std::move(w).value();
    }
    link->toClient.push_back(std::move(p));
  }

  auto ch = std::make_shared<ovpn::ControlChannel>(
      link, crypt ? std::optional<ovpn::TLSCrypt>(client) : std::nullopt,
      [] { return std::chrono::system_clock::from_time_t(1000); }, kClient, datagram);
  auto ctx = zantor::runtime::Background();
  fuzzing::Check(ch->SendReset(ctx).ok());
  // The reset wait: messages until a server's reset (a key method 1 reset
  // does not end it: anyone on the path may have sent it).
  Order order;
  bool reset = false;
  while (!reset) {
    auto m = ch->Read(ctx);
    checkBounds(*ch);
    if (!m) break;
    order.Delivered(*ch, *m);
    reset = m->Opcode == ovpn::P_CONTROL_HARD_RESET_SERVER_V2;
  }
  if (!reset) return 0;
  (void)ch->SendAck(ctx);
  // The TLS client's side: a flight out, then the stream in.
  ovpn::ControlConn conn(ch);
  std::vector<uint8_t> hello(3000, 0x16);
  (void)conn.Write(hello);
  checkBounds(*ch);
  uint8_t buf[512];
  size_t total = 0;
  for (;;) {
    auto r = conn.Read(buf);
    checkBounds(*ch);
    if (r.err) break;
    fuzzing::Check(r.n > 0 && r.n <= sizeof buf);
    total += r.n;
    fuzzing::Check(total <= size);
  }
  return 0;
}
