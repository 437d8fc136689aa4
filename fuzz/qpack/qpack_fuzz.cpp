// Decodes arbitrary bytes as a QPACK field section and as a Huffman string.
// Whatever decodes must encode and decode back to the same fields, and the
// decoded size must respect the cap.
#include <cstdint>
#include <cstdlib>

#include "platform/h3/qpack.h"

using namespace zantor::platform::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  constexpr size_t kCap = 4096;
  auto f = DecodeFieldSection(in, kCap);
  if (f.ok()) {
    size_t total = 0;
    for (const auto& fl : *f) total += fl.name.size() + fl.value.size() + 32;
    if (total > kCap) abort();
    auto again = DecodeFieldSection(EncodeFieldSection(*f), kCap * 2);
    if (!again.ok() || *again != *f) abort();
  }
  auto h = HuffmanDecode(in, kCap);
  if (h.ok()) {
    if (h->size() > kCap) abort();
    auto back = HuffmanDecode(HuffmanEncode(*h), kCap);
    if (!back.ok() || *back != *h) abort();
  }
  return 0;
}
