// Plays a server's first flights into the connection core. The handshake
// runs against GnuTLS's TLS server in QUIC mode (quictest::HandshakeServer),
// its bytes in Initial and Handshake packets under the keys both sides
// derive, and the input decides what reaches the client and when: flights
// delivered, reordered, dropped or corrupted, packets of its own bytes
// sealed at the Initial, Handshake or 1-RTT level, raw datagrams, Retry
// and Version Negotiation packets, and the clock moving so that the probe,
// handshake and idle timers run.
//
// Byte 0 picks the setup (bit 0: the server asks for a Retry; bit 1: the
// client takes server streams; bit 2: datagrams). Then each byte is an
// operation, some with bytes of their own (see the switch). After each one
// the client sends what is due, to the server. Whatever comes, the core
// never makes its owner spin (after a Send it is due again only with a full
// batch), a closed core sends nothing more, and what it tracks stays
// bounded.
#include <cstdint>
#include <cstdlib>

#include "platform/quic/core.h"
#include "platform/quic/quictest/handshake_server.h"

namespace quic_handshake_fuzz {

namespace quic = zantor::platform::quic;
using Bytes = quic::Bytes;
using ByteView = quic::ByteView;

struct Input {
  ByteView d;
  uint8_t U8() {
    if (d.empty()) return 0;
    uint8_t v = d[0];
    d = d.subspan(1);
    return v;
  }
  ByteView Take(size_t n) {
    n = std::min(n, d.size());
    ByteView v = d.first(n);
    d = d.subspan(n);
    return v;
  }
};

void ClientTurn(quic::quictest::HandshakeBed& bed) {
  auto sent = bed.ClientSend();
  if (bed.core.Closed()) {
    if (!bed.ClientSend().empty()) abort();
    if (bed.core.NextTimeout() != zantor::runtime::kNoDeadline) abort();
    return;
  }
  if (!bed.batch.Full() && bed.core.NextTimeout() <= bed.now) abort();
  if (bed.core.TrackedStreams() > 16) abort();
  bed.ToServer(sent);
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
  quic::Config cfg = quic::quictest::HandshakeBed::DefaultConfig();
  cfg.maxIncomingStreams = cfg.maxIncomingUniStreams = (setup & 2) ? 3 : 0;
  cfg.enableDatagrams = (setup & 4) != 0;
  quic::quictest::HandshakeBed bed(cfg, opt);
  if (bed.core.Start(bed.now)) return 0;
  ClientTurn(bed);
  std::vector<Bytes> pending;  // server datagrams not delivered yet
  bool requested = false;
  Bytes buf(2048);
  while (!in.d.empty() && !bed.core.Closed()) {
    auto deliver = [&](Bytes d) { bed.core.Receive(d, bed.now); };
    switch (in.U8() % 9) {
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
    }
    // The application: one request once ready, whatever the server opens
    // or sends read.
    if (!requested && bed.core.Ready() && bed.core.CanOpenStream(true)) {
      if (auto id = bed.core.OpenStream(true)) {
        bed.core.StreamWrite(*id, zantor::runtime::AsBytes("GET /"));
        bed.core.StreamCloseWrite(*id);
        requested = true;
      }
    }
    for (bool bidi : {true, false}) {
      while (auto id = bed.core.TakeAccepted(bidi)) {
        bed.core.StreamRead(*id, buf);
        bed.core.StreamClose(*id);
      }
    }
    while (bed.core.TakeDatagram()) {
    }
    ClientTurn(bed);
  }
  return 0;
}
