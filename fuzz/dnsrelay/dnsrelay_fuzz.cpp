// The relay's view of DNS messages from a stream: any bytes must give an
// error or a well-formed reply, and cutting a message must leave it
// well-formed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "component/resolver/dnswire.h"
#include "component/resolver/relay.h"

namespace wire = zantor::component::resolver::dnswire;
namespace resolver = zantor::component::resolver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  auto q = wire::Parse(msg);
  auto reply = resolver::relayDnsPacket(zantor::runtime::Background(), msg, 0);
  if (!q) {
    if (reply) std::abort();  // an unparsable query is never answered
    return 0;
  }
  if (!reply) std::abort();
  auto r = wire::Parse(*reply);
  if (!r || r->id != q->id || r->counts[0] != (q->first ? 1 : 0)) std::abort();

  // The message as its own answer: a reply to itself, then cut.
  std::vector<uint8_t> answer(msg.begin(), msg.end());
  if (q->counts[0] <= 1 && !wire::MakeReply(answer, *q)) {
    if (!wire::Parse(answer)) std::abort();
  }
  size_t limit = size ? (data[0] * 8u) : 0;
  wire::Truncate(answer, limit);
  auto cut = wire::Parse(answer);
  if (!cut) std::abort();
  if (answer.size() > limit && answer.size() > cut->questionEnd) std::abort();
  return 0;
}
