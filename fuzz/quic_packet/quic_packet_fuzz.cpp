// Parses arbitrary bytes as a QUIC packet header and as a run of frames of
// the packet type the first byte picks. Nothing may read past the input;
// every ACK frame that parses must write back and parse to the same ranges,
// and every frame must consume at least one byte (no endless loop).
#include <cstdint>
#include <cstdlib>

#include "platform/quic/frame.h"
#include "platform/quic/packet.h"

using namespace zantor::platform::quic;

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
  return 0;
}
