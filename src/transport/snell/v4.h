// The engine's own framing for Snell version 4: what the version 1 to 3
// stream layers put over the server connection, in place of the AEAD
// stream, when given a version above 3. The adapter drives version 4 through
// the library's client (protocol/snell/snellv4), so no fetch reaches this
// framing; it keeps the frame bytes of that client's record layer but sizes,
// pads and ends its frames its own way.
//
// A direction starts with its 16-byte salt (key: Argon2id of the pre-shared
// key over the salt, AES-128-GCM under the first 16 bytes). A frame is
//
//   sealed header (7 + 16): 04 00 00, padding length N, payload length L
//   padding (N bytes, only on the direction's first frame that has data)
//   sealed payload (L + 16; absent when L = 0)
//
// with the bytes at even offsets below min(N, L + 16) exchanged between the
// padding and the sealed payload. L = 0 with no padding is the end-of-stream
// marker, read as "zero chunk". Frames carry at most 16383 bytes; the first
// frame of a long write is 1460 bytes on the wire, and each frame that
// follows within 30 s may carry 1421 bytes more than the one before.
#pragma once

#include <mutex>
#include <optional>

#include "protocol/snell/snellv4/record.h"
#include "transport/snell/snell.h"

namespace zantor::transport::snell {

using protocol::snell::snellv4::RandomSource;

extern const Error ErrV4FrameTooLarge;           // "snell v4 frame too large"
extern const Error ErrV4ZeroChunkWithPadding;    // "snell v4 zero chunk with padding"
extern const Error ErrV4InvalidFrameHeader;      // "snell v4 invalid frame header"
extern const Error ErrV4InvalidPaddingBitCount;  // "snell v4 invalid padding bit count"

inline constexpr size_t kV4MaxFrame = 16383;

// Padding for a first frame, given its sealed payload: when the payload's
// ratio of one bits to zero bits is near balance, a count of one bits that
// moves the frame's ratio to [0.4, 0.5) or [1.6, 1.7); otherwise random
// bytes.
Error MakeV4Padding(std::span<uint8_t> padding, ByteView sealed, const RandomSource& rnd);
// Exactly ones one bits at uniformly shuffled places, least significant bit
// first within each byte.
Error MakeV4BitCountPadding(std::span<uint8_t> padding, int64_t ones, const RandomSource& rnd);

class v4Conn final : public platform::bufio::ForwardingConn<>, public PacketFrameWriter {
 public:
  v4Conn(net::ConnPtr c, ByteView psk, RandomSource rnd = protocol::snell::snellv4::CryptoRandom);
  ~v4Conn() override;

  // The peer's salt on first use, then one frame's payload at a time. A
  // failure (the end-of-stream marker included) is kept and returned again.
  IoResult Read(std::span<uint8_t> p) override;
  // Cut into frames by the growing limit; an empty write sends the
  // end-of-stream marker.
  IoResult Write(std::span<const uint8_t> p) override;
  // Exactly one frame, whatever the limit; over 16383 bytes it fails and
  // sends nothing.
  IoResult WritePacketFrame(std::span<const uint8_t> frame) override;

  // Copies what this connection reads to w until an error; the end of the
  // connection ends it without error.
  IoResult WriteTo(runtime::Writer& w);
  // Writes what r gives, 16383 bytes at most at a time, until its end.
  IoResult ReadFrom(runtime::Reader& r);

 private:
  Error startWrite();
  size_t nextPayloadLimit();
  Error writeFrame(ByteView payload, size_t padding);
  Error readFrame();

  Bytes psk_;
  RandomSource rnd_;

  std::mutex rmu_;
  std::optional<platform::crypto::Aead> rcipher_;
  uint8_t rnonce_[12] = {};
  Bytes rbuf_;  // the frame being read; its payload from roff_ to rend_
  size_t roff_ = 0, rend_ = 0;
  Error rerr_;

  std::mutex wmu_;
  std::optional<platform::crypto::Aead> wcipher_;
  uint8_t wnonce_[12] = {};
  uint8_t salt_[protocol::snell::kSaltSize] = {};
  bool saltSent_ = false;
  size_t initialPadding_ = 0;
  size_t payloadLimit_ = 0;
  std::optional<runtime::TimePoint> lastWrite_;
  Bytes wbuf_;
};

}  // namespace zantor::transport::snell
