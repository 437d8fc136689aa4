// Feeds arbitrary text to the poll line reader, cut at a point the first
// byte chooses: no crash, no chunk larger than a line allows, and the
// same chunks whatever the cut.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace hm = zantor::transport::sudoku::obfs::httpmask;

namespace {

std::vector<std::vector<uint8_t>> readAll(std::string_view text, size_t cut, zantor::runtime::Error* err) {
  std::vector<std::vector<uint8_t>> out;
  auto emit = [&](std::vector<uint8_t> c) {
    if (c.size() > hm::pollLineReader::kMaxLine) std::abort();
    out.push_back(std::move(c));
    return true;
  };
  hm::pollLineReader r;
  *err = r.take(text.substr(0, cut), false, emit);
  if (!*err) *err = r.take(text.substr(cut), true, emit);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  zantor::runtime::Error e1, e2;
  auto a = readAll(text, cut, &e1);
  auto b = readAll(text, text.size(), &e2);
  if (!e1 && !e2 && a != b) std::abort();
  return 0;
}
