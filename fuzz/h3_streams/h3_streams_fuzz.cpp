// Reads arbitrary bytes as what an HTTP/3 server sends on a request stream
// (header sections, DATA frames, trailers, unknown and forbidden frames) or
// on its control stream (SETTINGS first, then other frames), and as the
// capsules of an extended CONNECT body. The first byte picks the stream and
// the advertised field section size. Every read ends in data that fits, or
// an error; a control stream always ends with an error code.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "platform/h3/client.h"

namespace h3 = zantor::platform::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t kind = data[0];
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1);
  auto sr = std::make_shared<h3::StreamReader>(conn);
  switch (kind % 3) {
    case 0: {
      h3::ResponseReader rr(sr, size_t(64) << (kind >> 4));
      for (int i = 0; i < 8; ++i) {
        auto f = rr.ReadHeaders();
        if (!f) return 0;
        // Interim answers come before the final one.
        bool interim = false;
        for (const auto& field : *f) {
          interim = interim || (field.name == ":status" && field.value.size() == 3 && field.value[0] == '1');
        }
        if (!interim) break;
      }
      uint8_t buf[1000];
      fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return rr.Read(b); }, buf);
      return 0;
    }
    case 1: {
      int settings = 0;
      auto err = h3::ReadControlStream(*sr, [&](std::map<uint64_t, uint64_t>) { ++settings; });
      if (!err || !zantor::runtime::As<h3::H3Code>(err) || settings > 1) abort();
      return 0;
    }
    default: {
      for (int i = 0; i < 100000; ++i) {
        auto c = h3::ReadCapsuleFrom(*conn);
        if (!c) break;
        if (c->second.size() > h3::kMaxCapsuleLength) abort();
      }
      return 0;
    }
  }
}
