// Parses arbitrary bytes as a DNS message. Whatever parses must write back
// and parse again to the same message, and truncation must honour its size.
#include <cstdint>
#include <cstdlib>

#include "platform/dnsmsg/msg.h"

using namespace zantor::platform::dnsmsg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Msg::Unpack({data, size});
  if (!m.ok()) return 0;
  for (bool compress : {true, false}) {
    auto wire = m->Pack(compress);
    if (!wire.ok()) {
      // Our compression may be weaker than the sender's, so only the size
      // limit may refuse a message that parsed.
      if (wire.error().Text() != "dns: message too large") abort();
      continue;
    }
    auto again = Msg::Unpack(*wire);
    if (!again.ok() || !(*again == *m)) abort();
  }
  Msg t = m->Copy();
  t.Truncate(512);
  auto tw = t.Pack();
  if (tw.ok() && tw->size() > 512) {
    size_t records = t.answer.size() + t.ns.size() + t.extra.size() - (t.IsEdns0() ? 1 : 0);
    if (records != 0) abort();
  }
  return 0;
}
