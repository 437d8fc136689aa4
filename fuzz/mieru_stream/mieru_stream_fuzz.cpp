// What a Mieru server sends a client, as arbitrary bytes: the first byte
// picks the stream underlay's segment reader (a client underlay with a fixed
// key, on a fixed clock, reading until its first error) or the reader of
// the handshake's SOCKS5-form response. Every input ends in segments or a
// classified error, never a crash or a read past the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../common/byte_conn.h"
#include "protocol/mieru/apis/model/model.h"
#include "protocol/mieru/cipher/cipher.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/protocol/underlay_stream.h"
#include "protocol/mieru/stderror/stderror.h"

namespace {

namespace net = zantor::platform::net;
namespace mieru = zantor::protocol::mieru;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // 2024-01-01 12:00:30 UTC.
  static auto* clock = new mieru::common::ScopedWallSource(mieru::common::FromUnixMilli(1'704'110'430'000));
  (void)clock;
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1, 61);
  if (data[0] & 1) {
    mieru::apis::model::Response r;
    Error e = r.ReadFromSocks5(*conn);
    if (!e && r.Raw.size() > size - 1) abort();
    return 0;
  }
  static const auto block = [] {
    const uint8_t pw[] = {'f', 'u', 'z', 'z'};
    auto c = mieru::cipher::BlockCipherFromPassword(pw, false);
    if (!c) abort();
    return *c;
  }();
  auto u = std::make_shared<mieru::protocol::StreamUnderlay>(conn, true, 1400, block->Clone(), nullptr);
  for (int i = 0; i < 64; i++) {
    auto seg = u->readOneSegment();
    if (!seg) {
      if (mieru::stderror::TypeOf(seg.error()) == mieru::stderror::ErrorType::NO_ERROR) abort();
      break;
    }
    if (!*seg) break;
  }
  return 0;
}
