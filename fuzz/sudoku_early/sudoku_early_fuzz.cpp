// Feeds arbitrary bytes to the early handshake's answer decoder, as the
// body of an authorize answer or an X-Sudoku-Early header would: no crash,
// and the state turns ready only with an answer it accepted.
#include <cstdint>
#include <cstdlib>

#include "transport/sudoku/config.h"
#include "transport/sudoku/early.h"

namespace sd = zantor::transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto tables = *sd::NewTablesWithCustomPatterns("fuzz seed", "prefer_entropy", "", {});
  // The first byte picks the record method (without encryption the KIP
  // reader is reached more often) and the downlink form.
  sd::EarlyCodecConfig c;
  c.PSK = "fuzz seed";
  c.AEAD = data[0] & 1 ? "none" : "chacha20-poly1305";
  c.EnablePureDownlink = data[0] & 2;
  auto st = sd::EarlyClientState::New(c, tables[0], 0, false, 23, {});
  if (!st) std::abort();
  zantor::runtime::Error e = (*st)->ProcessResponse({data + 1, size - 1});
  if ((*st)->Ready() == bool(e)) std::abort();
  return 0;
}
