// The restls record layer after an authenticated handshake. Records look
// like TLS application data (h = 13 in the counter form, else 5):
//
//   0      1   0x17
//   1      2   0x03 0x03
//   3      2   length of the rest
//   5      8   counter form only: explicit nonce = sender's counter + 1
//   h      8   tag
//   h+8    2   data length XOR mask[0..2]
//   h+10   2   command XOR mask[2..4]
//   h+12       data, then padding
//
// Tag and mask are BLAKE3 keyed with the shared secret over the server
// random, the direction ("client-to-server" / "server-to-client") and the
// direction's record counter; the mask then over the first 32 bytes after
// the header, the tag over the record without the tag itself (and, on the
// client's first record, the client's Finished record before it).
// The data is the Shadowsocks stream, which is already encrypted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/crypto/blake3.h"
#include "platform/net/conn.h"
#include "platform/utls/wire.h"
#include "transport/restls/script.h"

namespace zantor::transport::restls {

using Bytes = platform::utls::Bytes;
using ByteView = platform::utls::ByteView;
using RawWriter = std::function<Error(ByteView)>;

inline constexpr size_t kMaxRecord = 16384;
inline constexpr size_t kAuthHeader = 12;

struct Sizing {
  size_t recordLen = 0;  // bytes after the 5-byte header
  size_t data = 0;
  size_t padding = 0;
  RestlsCommand command;
};

class recordLayer {
 public:
  recordLayer(const std::array<uint8_t, 32>& secret, const std::vector<Line>& script);

  // Set during the handshake.
  Bytes serverRandom;
  bool gcm12 = false;            // TLS 1.2 with an ECDHE AES-GCM suite: the client writes the counter form
  bool serverDisableCtr = false;  // the server does not use the counter form
  Bytes clientFinished;          // spent on the first record sent

  // Read side (the TLS client's read lock).
  uint64_t toClientCounter = 0;
  uint64_t toClientRealRecordCounter = 0;
  // Write side (the TLS client's write lock).
  uint64_t toServerCounter = 0;
  Bytes sendBuf;
  // Both sides: sending waits for the server's next record.
  std::atomic<bool> writePending{false};

  // Sizes the next record for n waiting bytes by the script line of
  // toServerCounter (or by the data once the script is used up).
  Result<Sizing> actAccordingToScript(size_t n) const;
  // Sends data as records. forced: one record even without data, and its
  // command does not hold sending (a response the server asked for).
  // Returns the data's length once it is sent or held.
  platform::net::IoResult writeRestlsApplicationRecord(std::span<const uint8_t> data, bool forced,
                                                       const RawWriter& w, bool drain = false);
  // Sends every held byte now, without waiting for the server: the last
  // chance before the close notice, which would otherwise strand data that
  // Write has already reported written.
  Error drainHeld(const RawWriter& w) {
    if (sendBuf.empty()) return {};
    return writeRestlsApplicationRecord({}, false, w, true).err;
  }
  // Fills the 12-byte restls header of a laid-out record.
  void write0x17AuthHeader(size_t padding, size_t dataLen, RestlsCommand cmd, std::span<uint8_t> record);
  // Checks a received record as the server's restls record numbered
  // toClientCounter; returns its data (in place) and command, or an error
  // when it is not one (a relayed record).
  Result<std::span<uint8_t>> extractRestlsAppData(std::span<uint8_t> record, RestlsCommand& cmd) const;

  bool clientCounterForm() const { return gcm12; }
  bool serverCounterForm() const { return gcm12 && !serverDisableCtr; }

 private:
  platform::crypto::Blake3 restlsAuthHeaderHash(bool toServer) const;
  platform::crypto::Blake3 keyed_;
  const std::vector<Line>& script_;
  Bytes out_;
};

// Random padding from a fast non-cryptographic generator: it only has to
// look like ciphertext.
void writePadding(std::span<uint8_t> out);

}  // namespace zantor::transport::restls
