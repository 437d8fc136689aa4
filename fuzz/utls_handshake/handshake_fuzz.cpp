// Feeds whole server flights to the TLS client's handshake state machine,
// in record mode (TLS 1.3 and 1.2, records cut into pieces of a chosen size,
// then post-handshake tickets and key updates) and in QUIC mode (CRYPTO
// bytes per level, then tickets). The client's hello is fixed (replay.h), so
// the seeds, recorded from a libssl server, run to the end of the handshake
// and mutations reach every message: extensions, certificates, signatures,
// Finished, tickets.
#include "platform/utls/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The biggest flights are a few certificates; longer inputs only slow
  // the search.
  if (size > (1 << 16)) return 0;
  auto c = zantor::platform::utls::replay::Run(std::span<const uint8_t>(data, size));
  (void)c;
  return 0;
}
