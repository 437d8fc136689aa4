// Padding schemes: how the first writes of an AnyTLS connection are cut
// into records of chosen sizes. A scheme is a key=value text: "stop" (the
// first packet number left unpadded) and, per packet number, a list of
// ranges ("min-max", the size drawn anew each time) and check marks ("c",
// where a write may end). The current scheme sits in one cell per client,
// shared by its pool and every session, and a server may replace it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/anytls/session/util.h"

namespace zantor::transport::anytls::session {

// A check mark in a size list.
inline constexpr int64_t kCheckMark = -1;

// The largest record size a scheme may ask for: a WASTE frame of that
// payload plus its 7-byte header still fits one 16-bit length.
inline constexpr int64_t kMaxRecordSize = 65528;
// The preface is built in a 16 KiB buffer after the 34 bytes of hash and
// length, so packet 0's padding must stay within the rest.
inline constexpr int64_t kMaxPrefacePadding = 16 * 1024 - 34;
// A scheme bounds what one write can cost in padding by the sizes a line may
// list, and how many writes pay it by "stop": a server's scheme that passes
// either is refused (the session keeps the one it had). Each line's sizes
// are records sent even when the data is used up, so without these one
// frame's worth of scheme (64 KiB of "65528-65528,") could make a single
// write send over 300 MiB, and a stop without bound keeps the lines of
// packets after it in force write after write. The built-in
// scheme lists at most 5 sizes and pads 8 packets; with these bounds a write
// carries at most about 1 MiB of records and a session pads at most 31
// writes. Refused rather than cut down: the padding only shapes what this
// side sends and the server checks none of it, so a refused scheme costs
// nothing but the shaping, while a cut one would shape the traffic in a way
// neither the server's text nor its announced MD5 describes.
inline constexpr int64_t kMaxPaddingStop = 32;
inline constexpr size_t kMaxPaddingSizes = 16;

// The built-in scheme (137 bytes).
extern const std::string_view DefaultPaddingScheme;

struct PaddingFactory {
  StringMap scheme;
  std::string RawScheme;
  uint32_t Stop = 0;
  std::string Md5;  // of RawScheme, 32 lower-case hex digits

  // Packet pkt's sizes in the order of its items (kCheckMark for "c"),
  // drawn from the system's cryptographic source on every call; empty when
  // the scheme has no line for pkt.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;
};
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// Null when the text is not a valid scheme: empty, no "stop" or one that is
// not a decimal integer from 0 to kMaxPaddingStop, a line of more than
// kMaxPaddingSizes sizes, a range that can give a size above kMaxRecordSize,
// or a packet-0 line whose first item is a check mark or can give more
// padding than the preface buffer holds.
PaddingFactoryPtr NewPaddingFactory(std::string_view raw);

// The atomic cell of a client's current scheme.
class PaddingCell {
 public:
  explicit PaddingCell(PaddingFactoryPtr f) : f_(std::move(f)) {}
  PaddingFactoryPtr Load() const {
    std::lock_guard lk(mu_);
    return f_;
  }
  void Store(PaddingFactoryPtr f) {
    std::lock_guard lk(mu_);
    f_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  PaddingFactoryPtr f_;
};
using PaddingCellPtr = std::shared_ptr<PaddingCell>;

// Parses raw; a valid scheme replaces the cell's and true comes back, an
// invalid one leaves the cell as it was.
bool UpdatePaddingScheme(std::string_view raw, PaddingCell& cell);

// A cell holding the default scheme.
PaddingCellPtr NewDefaultPaddingCell();

}  // namespace zantor::transport::anytls::session
