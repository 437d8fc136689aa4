// Plays a server's first flights into the connection core, and the network
// between them. The handshake runs against GnuTLS's TLS server in QUIC mode
// (quictest::HandshakeServer), its bytes in Initial and Handshake packets
// under the keys both sides derive, and the input decides what reaches each
// side and when: the server's flights delivered, reordered, dropped or
// corrupted; the client's datagrams held back, delivered out of order or
// lost (so loss recovery and the probe timer run); packets of the input's
// own bytes sealed at the Initial, Handshake or 1-RTT level, raw datagrams,
// Retry and Version Negotiation packets, stateless resets with the token
// the server gave or a wrong one; the server's stream frames (data, resets,
// STOP_SENDING, credit) and the application's streams (opened, written,
// read, closed and cancelled either way); and the clock moving so that the
// probe, handshake, idle and keep-alive timers run.
//
// Byte 0 picks the setup (bit 0: the server asks for a Retry; bit 1: the
// client takes server streams; bit 2: datagrams; bit 3: keep-alive, its
// interval in the next byte; bit 4: 0-RTT with a ticket of an earlier
// connection; bit 5: the server refuses the early data; bit 6: the
// application keeps the server's streams for the input to drive, instead of
// reading and closing them at once). Then each byte is an operation, some
// with bytes of their own (see the switch). After each one the client sends
// what is due, to the server unless the input holds it back.
//
// Whatever comes, the core never makes its owner spin (after a Send it is
// due again only with a full batch), a closed core sends nothing more, what
// it tracks stays bounded, it sends outside its congestion window only the
// probes a probe timeout allows, a stateless reset ends it exactly when its
// token is the server's, and a stream it reset carries no data after the
// reset nor past its final size.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "../common/input.h"
#include "platform/quic/core.h"
#include "platform/quic/newreno.h"
#include "platform/quic/quictest/handshake_server.h"

namespace quic_handshake_fuzz {

namespace quic = zantor::platform::quic;
namespace utls = zantor::platform::utls;
using Bytes = quic::Bytes;
using ByteView = quic::ByteView;

using fuzzing::Input;

// The server's stateless reset token (its transport parameters carry it).
const Bytes kResetToken(16, 0x5a);

// NewReno, watched: an ack-eliciting packet that goes while the window is
// closed (or without asking it, as a probe does) counts as sent outside the
// window. The core asks CanSend once per packet it builds, probes excepted.
class WatchedReno final : public quic::SendAlgorithm {
 public:
  size_t outsideWindow = 0;

  zantor::runtime::TimePoint TimeUntilSend(quic::ByteCount b) override { return cc_.TimeUntilSend(b); }
  bool HasPacingBudget(zantor::runtime::TimePoint now) override { return cc_.HasPacingBudget(now); }
  void OnPacketSent(zantor::runtime::TimePoint t, quic::ByteCount inFlight, quic::PacketNumber pn,
                    quic::ByteCount bytes, bool retransmittable) override {
    if (retransmittable && asked_ != Asked::Open) outsideWindow++;
    asked_ = Asked::No;
    cc_.OnPacketSent(t, inFlight, pn, bytes, retransmittable);
  }
  bool CanSend(quic::ByteCount inFlight) override {
    bool ok = cc_.CanSend(inFlight);
    asked_ = ok ? Asked::Open : Asked::Closed;
    return ok;
  }
  void MaybeExitSlowStart() override { cc_.MaybeExitSlowStart(); }
  void OnPacketAcked(quic::PacketNumber n, quic::ByteCount acked, quic::ByteCount prior,
                     zantor::runtime::TimePoint t) override {
    cc_.OnPacketAcked(n, acked, prior, t);
  }
  void OnCongestionEvent(quic::PacketNumber n, quic::ByteCount lost, quic::ByteCount prior) override {
    cc_.OnCongestionEvent(n, lost, prior);
  }
  void OnRetransmissionTimeout(bool r) override { cc_.OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(quic::ByteCount s) override { cc_.SetMaxDatagramSize(s); }
  void SetRTTStatsProvider(const quic::RTTStats* p) override { cc_.SetRTTStatsProvider(p); }
  bool InSlowStart() const override { return cc_.InSlowStart(); }
  bool InRecovery() const override { return cc_.InRecovery(); }
  quic::ByteCount GetCongestionWindow() const override { return cc_.GetCongestionWindow(); }

 private:
  enum class Asked { No, Open, Closed };
  quic::NewReno cc_;
  Asked asked_ = Asked::No;
};

// A cache that offers the one ticket of an earlier connection to every
// hello and keeps nothing new, so each input starts from the same ticket.
class TicketCache final : public utls::ClientSessionCache {
 public:
  explicit TicketCache(std::shared_ptr<utls::ClientSessionState> s) : s_(std::move(s)) {}
  std::shared_ptr<utls::ClientSessionState> Get(const std::string&) override { return s_; }
  void Put(const std::string&, std::shared_ptr<utls::ClientSessionState>) override {}

 private:
  std::shared_ptr<utls::ClientSessionState> s_;
};

// The ticket of one full handshake against the test server, made once. It
// ages with the process: a long fuzzing run may outlive the server's window
// for early data, which it then refuses (as setup bit 5 has it refuse at
// once, for inputs that must replay the same way).
std::shared_ptr<utls::ClientSessionState> EarlierTicket() {
  static auto* ticket = [] {
    auto cfg = quic::quictest::HandshakeBed::DefaultConfig();
    auto cache = utls::NewLRUClientSessionCache();
    cfg.tls.clientSessionCache = cache;
    cfg.enable0RTT = true;
    quic::quictest::HandshakeBed bed(cfg);
    if (bed.core.Start(bed.now)) abort();
    bed.Exchange();
    return new std::shared_ptr<utls::ClientSessionState>(cache->Get(cfg.tls.serverName));
  }();
  return *ticket;
}

struct Harness {
  Harness(quic::quictest::HandshakeBed& b, WatchedReno* c, size_t max) : bed(b), cc(c), maxTracked(max) {}
  quic::quictest::HandshakeBed& bed;
  WatchedReno* cc;
  size_t maxTracked;
  // Client datagrams held back while hold is on, at most a batch of them.
  std::vector<Bytes> held;
  bool hold = false;
  // Probe timeouts allow two packets outside the window each: every Send
  // that ran with a timer due counts for two.
  size_t probeAllowance = 0;
  // What the server saw of the client's streams, by packet number: the
  // packet of each stream's first RESET_STREAM and its final size, and the
  // end of the stream's data.
  size_t seen = 0;
  struct Sent {
    quic::PacketNumber resetPn = quic::kInvalidPacketNumber;
    uint64_t finalSize = 0;
    uint64_t dataEnd = 0;
    quic::PacketNumber lastDataPn = quic::kInvalidPacketNumber;
  };
  std::map<uint64_t, Sent> streams;

  void ClientTurn() {
    if (bed.core.NextTimeout() <= bed.now) probeAllowance += 2;
    auto sent = bed.ClientSend();
    if (bed.core.Closed()) {
      if (!bed.ClientSend().empty()) abort();
      if (bed.core.NextTimeout() != zantor::runtime::kNoDeadline) abort();
      return;
    }
    if (!bed.batch.Full() && bed.core.NextTimeout() <= bed.now) abort();
    if (bed.core.TrackedStreams() > maxTracked) abort();
    if (cc->outsideWindow > probeAllowance) abort();
    if (hold) {
      for (auto& d : sent) {
        if (held.size() >= quic::SendBatch::kMaxDatagrams) held.erase(held.begin());  // lost
        held.push_back(std::move(d));
      }
    } else {
      bed.ToServer(sent);
    }
    CheckStreams();
  }

  // A stream the client reset carries nothing after the reset, and its
  // final size covers every byte it sent. Packet numbers give the order
  // the client sent them in, whatever order they arrived in.
  void CheckStreams() {
    auto& got = bed.srv.received;
    for (; seen < got.size(); seen++) {
      const auto& p = got[seen];
      if (p.type != quic::PacketType::OneRTT && p.type != quic::PacketType::ZeroRTT) continue;
      for (const auto& f : p.frames) {
        if (f.type == quic::FrameType::Stream) {
          auto& s = streams[f.streamId];
          s.dataEnd = std::max(s.dataEnd, f.offset + f.data.size());
          s.lastDataPn = std::max(s.lastDataPn, p.pn);
        } else if (f.type == quic::FrameType::ResetStream) {
          auto& s = streams[f.streamId];
          if (s.resetPn != quic::kInvalidPacketNumber && s.finalSize != f.finalSize) abort();
          if (s.resetPn == quic::kInvalidPacketNumber || p.pn < s.resetPn) s.resetPn = p.pn;
          s.finalSize = f.finalSize;
        }
      }
    }
    for (const auto& [id, s] : streams) {
      if (s.resetPn == quic::kInvalidPacketNumber) continue;
      if (s.lastDataPn > s.resetPn || s.dataEnd > s.finalSize) abort();
    }
  }
};

// The client's streams and the server's the application keeps.
struct App {
  static constexpr size_t kMaxOpens = 8;
  std::vector<uint64_t> streams;
  size_t opens = 0;
  bool requested = false;

  void Forget(quic::ConnectionCore& core) {
    std::erase_if(streams, [&](uint64_t id) { return !core.StreamExists(id); });
  }
  uint64_t* Pick(uint8_t k) { return streams.empty() ? nullptr : &streams[k % streams.size()]; }
};

void Write(quic::ConnectionCore& core, uint64_t id, size_t n) {
  static const Bytes data(255 * 256, 'd');
  core.StreamWrite(id, ByteView(data).first(std::min(n, data.size())));
}

}  // namespace quic_handshake_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  using namespace quic_handshake_fuzz;
  if (size == 0) return 0;
  Input in{ByteView(data + 1, size - 1)};
  const uint8_t setup = data[0];
  quic::quictest::HandshakeServer::Options opt;
  opt.retry = setup & 1;
  opt.params.statelessResetToken = kResetToken;
  opt.acceptEarlyData = !(setup & 32);
  quic::Config cfg = quic::quictest::HandshakeBed::DefaultConfig();
  cfg.maxIncomingStreams = cfg.maxIncomingUniStreams = (setup & 2) ? 3 : 0;
  cfg.enableDatagrams = (setup & 4) != 0;
  if (setup & 8) cfg.keepAlive = (in.U8() + 1) * 10ms;
  if (setup & 16) {
    cfg.enable0RTT = true;
    cfg.tls.clientSessionCache = std::make_shared<TicketCache>(EarlierTicket());
  }
  const bool manual = setup & 64;
  quic::quictest::HandshakeBed bed(cfg, opt);
  auto watched = std::make_unique<WatchedReno>();
  WatchedReno* cc = watched.get();
  bed.core.SetCongestionControl(std::move(watched));
  if (bed.core.Start(bed.now)) return 0;
  // The request, the application's own streams, and the server's streams
  // of both kinds (their credit comes back only once their state is gone).
  Harness h{bed, cc, 1 + App::kMaxOpens + 2 * cfg.maxIncomingStreams};
  h.ClientTurn();
  std::vector<Bytes> pending;  // server datagrams not delivered yet
  App app;
  // What the server sent on each stream so far, for frames that follow on.
  std::map<uint64_t, uint64_t> serverSent;
  Bytes buf(2048);
  while (!in.d.empty() && !bed.core.Closed()) {
    auto deliver = [&](Bytes d) { bed.core.Receive(d, bed.now); };
    switch (in.U8() % 13) {
      case 0:  // everything the server has, in order
        for (auto& d : bed.srv.Flight()) pending.push_back(std::move(d));
        for (auto& d : pending) deliver(std::move(d));
        pending.clear();
        break;
      case 1: {  // one datagram of the server's, out of order
        for (auto& d : bed.srv.Flight()) pending.push_back(std::move(d));
        if (pending.empty()) break;
        size_t i = in.U8() % pending.size();
        deliver(std::move(pending[i]));
        pending.erase(pending.begin() + long(i));
        break;
      }
      case 2:  // the server's datagrams lost
        bed.srv.Flight();
        pending.clear();
        break;
      case 3: {  // a packet of the input's frames at the Initial or Handshake level
        auto s = in.U8() & 1 ? quic::Space::Handshake : quic::Space::Initial;
        ByteView frames = in.Take(in.U8());
        Bytes p = bed.srv.LongPacket(s, frames);
        if (!p.empty()) deliver(std::move(p));
        break;
      }
      case 4: {  // a 1-RTT packet of the input's frames
        ByteView frames = in.Take(in.U8());
        if (bed.srv.HasApp()) deliver(bed.srv.App().Packet(frames));
        break;
      }
      case 5: {  // a raw datagram
        ByteView raw = in.Take(in.U8());
        deliver(Bytes(raw.begin(), raw.end()));
        break;
      }
      case 6: {  // a Retry or a Version Negotiation packet
        uint8_t k = in.U8();
        if (k & 1) {
          std::vector<uint32_t> versions;
          for (int i = 0; i < ((k >> 1) & 7); i++) {
            ByteView v = in.Take(4);
            uint32_t x = 0;
            for (uint8_t b : v) x = x << 8 | b;
            versions.push_back(x);
          }
          deliver(bed.srv.VersionNegotiation(versions));
        } else {
          ByteView token = in.Take((k >> 1) & 31);
          ByteView scid = in.Take(in.U8() % 21);
          deliver(bed.srv.Retry(token, scid, k & 0x80));
        }
        break;
      }
      case 7:  // time passes; the server sends its flight again
        bed.now += in.U8() * 8ms;
        bed.srv.Resend();
        break;
      case 8: {  // a server datagram with a byte changed
        for (auto& d : bed.srv.Flight()) pending.push_back(std::move(d));
        if (pending.empty()) break;
        Bytes d = std::move(pending.front());
        pending.erase(pending.begin());
        if (!d.empty()) d[in.U8() % d.size()] ^= uint8_t(in.U8() | 1);
        deliver(std::move(d));
        break;
      }
      case 9: {  // the client's datagrams: held back, let through, reordered, lost
        uint8_t k = in.U8();
        switch (k & 3) {
          case 0:
            h.hold = !h.hold;
            break;
          case 1:
            bed.ToServer(h.held);
            h.held.clear();
            break;
          case 2:
            if (!h.held.empty()) {
              size_t i = (k >> 2) % h.held.size();
              bed.ToServer({h.held[i]});
              h.held.erase(h.held.begin() + long(i));
            }
            break;
          case 3:
            h.held.clear();
            break;
        }
        break;
      }
      case 10: {  // a stateless reset: the server's token, or one byte off
        uint8_t k = in.U8();
        size_t len = k & 0x3f;
        bool right = !(k & 0x80);
        Bytes d(len);
        ByteView fill = in.Take(len > 16 ? len - 16 : len);
        std::copy(fill.begin(), fill.end(), d.begin());
        if (len > 0) d[0] = uint8_t(0x40 | (d[0] & 0x3f));
        if (len > 16) {
          std::copy(kResetToken.begin(), kResetToken.end(), d.end() - 16);
          if (!right) d[len - 1 - (k >> 6 & 1)] ^= 1;
        }
        const bool established = bed.core.HandshakeComplete();
        deliver(d);
        const bool reset = bed.core.Closed() && quic::IsStatelessReset(bed.core.Err());
        if (reset != (established && right && len >= 21)) abort();
        break;
      }
      case 11: {  // a 1-RTT packet with one of the server's stream frames
        uint8_t k = in.U8();
        if (!bed.srv.HasApp()) break;
        // The client's bidirectional streams (0, 4), the server's (1, 5),
        // the server's unidirectional ones (3, 7) and the client's (2).
        static const uint64_t kIds[] = {0, 4, 1, 5, 3, 7, 2};
        uint64_t id = kIds[(k >> 3) % 7];
        uint64_t& off = serverSent[id];
        Bytes frames;
        const uint8_t a = in.U8(), b = in.U8();
        switch (k & 7) {
          case 0:  // data, and with bit 0 the end (more after it is an error)
          case 1: {
            ByteView d = in.Take(a % 64);
            quic::AppendStream(frames, id, off, d, k & 1);
            off += d.size();
            break;
          }
          case 2:
            quic::AppendResetStream(frames, id, a, off + (b & 3));
            break;
          case 3:
            quic::AppendStopSending(frames, id, a);
            break;
          case 4:
            quic::AppendMaxStreamData(frames, id, uint64_t(a) << 8);
            break;
          case 5:
            quic::AppendMaxData(frames, uint64_t(a) << 10);
            break;
          case 6:
            quic::AppendMaxStreams(frames, k & 0x80, a % 16);
            break;
          case 7:
            quic::AppendResetStream(frames, id, a, b % (off + 1));
            break;  // below what was sent
        }
        deliver(bed.srv.App().Packet(frames));
        break;
      }
      case 12: {  // the application on its streams
        uint8_t k = in.U8();
        uint64_t* id = app.Pick(k >> 3);
        switch (k & 7) {
          case 0:  // a new stream, written
            if (app.opens < App::kMaxOpens && bed.core.Ready() && bed.core.CanOpenStream(!(k & 8))) {
              if (auto s = bed.core.OpenStream(!(k & 8))) {
                app.opens++;
                app.streams.push_back(*s);
                Write(bed.core, *s, size_t(in.U8()) << 8);
              }
            }
            break;
          case 1:
            if (id) Write(bed.core, *id, size_t(in.U8()) << 8);
            break;
          case 2:
            if (id) bed.core.StreamCloseWrite(*id);
            break;
          case 3:
            if (id) bed.core.StreamCancelWrite(*id, in.U8());
            break;
          case 4:
            if (id) bed.core.StreamCancelRead(*id, in.U8());
            break;
          case 5:
            if (id) {
              while (bed.core.StreamRead(*id, buf).n > 0) {
              }
            }
            break;
          case 6:
            if (id) bed.core.StreamClose(*id);
            break;
          case 7: {
            ByteView d = in.Take(in.U8());
            (void)bed.core.QueueDatagram(d);
            break;
          }
        }
        app.Forget(bed.core);
        break;
      }
    }
    // The application: one request once ready, whatever the server opens
    // or sends read (or, when it drives them, kept for the input).
    if (!app.requested && bed.core.Ready() && bed.core.CanOpenStream(true)) {
      if (auto id = bed.core.OpenStream(true)) {
        bed.core.StreamWrite(*id, zantor::runtime::AsBytes("GET /"));
        bed.core.StreamCloseWrite(*id);
        app.requested = true;
        app.streams.push_back(*id);
      }
    }
    for (bool bidi : {true, false}) {
      while (auto id = bed.core.TakeAccepted(bidi)) {
        if (manual) {
          app.streams.push_back(*id);
          continue;
        }
        bed.core.StreamRead(*id, buf);
        bed.core.StreamClose(*id);
      }
    }
    while (bed.core.TakeDatagram()) {
    }
    h.ClientTurn();
  }
  return 0;
}
