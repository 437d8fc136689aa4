// Parses arbitrary bytes as a QUIC packet header and as a run of frames of
// the packet type the first byte picks. Nothing may read past the input;
// every ACK frame that parses must write back and parse to the same ranges,
// and every frame must consume at least one byte (no endless loop).
//
// Then the same bytes go past the parser into the connection's frame
// handling: cut into the payloads of 1-RTT packets from the server (each
// piece's length from its first byte), sealed with the keys of a
// connection whose handshake is taken as done, and fed to the connection
// core one by one, with its sends, timers, stream reads and datagrams in
// between, on a clock the input moves. Whatever the server sends, the
// core's memory stays bounded and a closed core sends nothing more.
#include <cstdint>
#include <cstdlib>

#include "platform/quic/core.h"
#include "platform/quic/frame.h"
#include "platform/quic/packet.h"
#include "platform/quic/test_util.h"

using namespace zantor::platform::quic;

namespace {

void DriveCore(ByteView in) {
  Config cfg;
  cfg.enableDatagrams = true;
  cfg.maxIncomingStreams = 4;
  cfg.maxIncomingUniStreams = 4;
  cfg.streamReceiveWindow = 64 << 10;
  cfg.connectionReceiveWindow = 256 << 10;
  TransportParameters params = quictest::ServerKeys::DefaultParams();
  params.initialMaxStreamsBidi = 2;
  params.initialMaxData = 1 << 20;
  quictest::CoreBed bed(cfg, params, quictest::ServerKeys(7));
  // A stream of ours with a request on it, as a client has.
  if (auto id = bed.core.OpenStream(true)) {
    bed.core.StreamWrite(*id, ByteView(in.data(), std::min<size_t>(in.size(), 64)));
  }
  Bytes buf(4096);
  while (!in.empty()) {
    size_t n = std::min<size_t>(size_t(in[0]) * 8 + 1, in.size() - 1);
    ByteView payload = in.subspan(1, n);
    in = in.subspan(1 + n);
    bed.Deliver(payload);
    bed.now += std::chrono::milliseconds(n % 50);
    bed.Flush();
    if (bed.core.Closed()) {
      if (!bed.Flush().empty()) abort();
      return;
    }
    // The application's side: streams taken and read, datagrams taken.
    for (bool bidi : {true, false}) {
      while (auto id = bed.core.TakeAccepted(bidi)) bed.core.StreamRead(*id, buf);
    }
    for (uint64_t id = 0; id < 32; id++) {
      while (bed.core.StreamExists(id) && bed.core.StreamRead(id, buf).n > 0) {
      }
    }
    while (bed.core.TakeDatagram()) {
    }
    if (bed.core.TrackedStreams() > 64) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  auto h = ParseHeader(in, data[0] % 21);
  if (h.ok() && (h->packetLen > in.size() || h->pnOffset > h->packetLen)) abort();

  static const PacketType kTypes[] = {PacketType::Initial, PacketType::Handshake, PacketType::ZeroRTT,
                                      PacketType::OneRTT};
  Reader r(in);
  PacketType pt = kTypes[data[0] % 4];
  while (!r.Empty()) {
    size_t before = r.Offset();
    auto f = ParseFrame(r, pt);
    if (!f.ok()) break;
    if (r.Offset() <= before) abort();
    if (f->type == FrameType::Ack || f->type == FrameType::AckEcn) {
      Bytes out;
      if (!AppendAck(out, f->ackRanges, f->ackDelay)) abort();
      Reader again(out);
      auto g = ParseFrame(again, PacketType::OneRTT);
      if (!g.ok() || g->ackRanges != f->ackRanges || !again.Empty()) abort();
    }
  }
  DriveCore(in);
  return 0;
}
