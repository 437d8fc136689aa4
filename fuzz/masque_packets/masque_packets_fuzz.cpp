// Arbitrary bytes through what a CONNECT-IP tunnel does with the server's
// input: the HTTP/2 form's capsule stream (DATAGRAM capsules taken, others
// skipped, lengths capped), the HTTP/3 form's datagram (context id, then the
// packet), the incoming packet check, and on the way out the TTL step and
// the ICMP answer for a packet too large. A packet that passes the checks
// keeps its length; an IPv4 header left by the TTL step sums correctly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "../common/bytes_reader.h"
#include "platform/quic/wire.h"
#include "runtime/io.h"
#include "transport/masque/masque.h"

namespace mq = zantor::transport::masque;

namespace {
void packet(std::span<const uint8_t> in) {
  if (mq::CheckIncoming(in)) return;
  std::vector<uint8_t> p(in.begin(), in.end());
  if (!mq::PrepareOutgoing(p)) {
    if (p.size() != in.size()) std::abort();
    if (p[0] >> 4 == 4) {
      size_t hl = std::max<size_t>(20, std::min<size_t>(size_t(p[0] & 15) * 4, p.size()));
      if (mq::ChecksumFinish(mq::ChecksumAdd(std::span(p).first(hl))) != 0) std::abort();
    }
  }
  auto icmp = mq::ComposeICMPTooLarge(in, 1280);
  if (icmp.size() > 1280) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::BytesReader r(data, size);
  for (;;) {
    auto d = mq::ReceiveDatagramCapsule(r);
    if (!d) break;
    packet(*d);
  }
  zantor::platform::quic::Reader dr(std::span<const uint8_t>(data, size));
  uint64_t contextID = 0;
  if (dr.ReadVarint(contextID) && contextID == 0) packet(dr.Rest());
  return 0;
}
