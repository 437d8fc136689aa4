/*
 * Hands out record payloads whole or as a byte stream, with a cached span for bytes still owed to
 * the caller. ReadRecord discards that span, while NextRecord and Read use it up first.
 */
#include "protocol/snell/internal/reuse/record.h"

#include <algorithm>
#include <cstring>

namespace zantor::protocol::snell::reuse {

runtime::Result<std::span<uint8_t>> RecordReader::ReadRecord() {
  cache_ = {};
  auto r = readRecord();
  last_ = r ? *r : std::span<uint8_t>{};
  return r;
}

runtime::Result<std::span<uint8_t>> RecordReader::NextRecord() {
  if (!cache_.empty()) {
    auto c = cache_;
    cache_ = {};
    return c;
  }
  return ReadRecord();
}

// The view is rebuilt from last_ because b is read-only. If b is the last 99 bytes of a 100-byte
// record, cache_ starts at offset 1 and nothing is copied.
void RecordReader::SetCache(std::span<const uint8_t> b) {
  // Usually the rest of the record just read: kept where it is.
  if (b.empty() || (b.data() >= last_.data() && b.data() + b.size() <= last_.data() + last_.size())) {
    cache_ = std::span(last_.data() + (b.empty() ? 0 : b.data() - last_.data()), b.size());
    return;
  }
  copied_.assign(b.begin(), b.end());
  cache_ = copied_;
}

runtime::IoResult RecordReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (cache_.empty()) {
    auto r = ReadRecord();
    if (!r) return {0, r.error()};
    cache_ = *r;
  }
  size_t n = std::min(p.size(), cache_.size());
  std::memcpy(p.data(), cache_.data(), n);
  cache_ = cache_.subspan(n);
  return {n, {}};
}

}  // namespace zantor::protocol::snell::reuse
