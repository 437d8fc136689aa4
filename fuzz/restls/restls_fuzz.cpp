// restls from outside input: the first byte picks the target. Even: the
// rest is a record script; a script that parses then shapes writes of every
// size class, which must give records of at most 16 KiB + 5 bytes, or the
// sizing error. Odd: the rest is a server record, checked as a restls
// record (with and without the counter form); a record that passes yields
// data inside it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/restls/record.h"
#include "transport/restls/script.h"

namespace rl = zantor::transport::restls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::array<uint8_t, 32> secret{};
  if (data[0] % 2 == 0) {
    auto lines = rl::parseRecordScript(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!lines) return 0;
    rl::recordLayer layer(secret, *lines);
    layer.gcm12 = data[0] & 2;
    std::vector<uint8_t> payload(40000, 0x61);
    for (size_t n : {size_t(0), size_t(1), size_t(300), size_t(17000), size_t(40000)}) {
      auto w = layer.writeRestlsApplicationRecord(std::span(payload).first(n), n == 0, [](rl::ByteView rec) {
        if (rec.size() > 16384 + 5) abort();
        return zantor::runtime::Error();
      });
      if (!w.err && w.n != n) abort();
      layer.writePending = false;
    }
    return 0;
  }
  std::vector<uint8_t> rec(data + 1, data + size);
  for (bool ctr : {false, true}) {
    std::vector<rl::Line> none;
    rl::recordLayer layer(secret, none);
    layer.gcm12 = ctr;
    rl::RestlsCommand cmd;
    auto got = layer.extractRestlsAppData(rec, cmd);
    if (got && (got->data() < rec.data() || got->data() + got->size() > rec.data() + rec.size())) abort();
  }
  return 0;
}
