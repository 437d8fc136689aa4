// Version 6's record layers. Every record has the 7-byte header 04 00 00,
// padding length, payload length (both big-endian; payload length 0 ends
// the stream in that direction); per mode:
//
//   unsafe-raw  header · payload                             (no encryption)
//   unshaped    sealed header (23) · sealed payload (n + 16)
//   default     [salt block] · prefix · sealed header (23) · padding ·
//               sealed payload (n + 16)
//
// Encrypted directions open with a 16-byte salt (unshaped: in clear before
// the first record; default: hidden in the salt block of the first
// record), key Argon2id(psk, salt), AES-128-GCM over its first 16 bytes,
// nonces 12-byte little-endian counters. In mode default the header is
// sealed with the prefix as additional data and the payload with the
// padding as it was before bytes were exchanged between padding and sealed
// payload (profile.h); prefix, padding and filler are cover bytes, and the
// record sizes follow the profile.
#pragma once

#include <memory>
#include <string_view>

#include "protocol/snell/internal/reuse/record.h"
#include "protocol/snell/snell.h"
#include "protocol/snell/snellv6/profile.h"

namespace zantor::protocol::snell::snellv6 {

enum class Mode : int { Default = 0, Unshaped = 1, UnsafeRaw = 2 };

extern const Error ErrUnknownMode;       // "snell: unknown v6 mode" (the text or number follows)
extern const Error ErrInvalidMode;       // "snell: invalid v6 mode"
extern const Error ErrUnexpectedPadding;  // "snell: unexpected padding in non-default record"

// "" and "default", "unshaped", "unsafe-raw"; nothing else (case counts).
Result<Mode> ParseMode(std::string_view text);
std::string_view ModeName(Mode m);

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealedHeaderSize = kHeaderSize + kTagSize;
inline constexpr size_t kMaxPayload = 65535;

// The writer and reader of one direction. The writer sends its salt (or
// salt block) with its first record; the reader takes the peer's with the
// first record it reads. profile is used in mode default only.
std::unique_ptr<reuse::RecordWriter> NewRecordWriter(Mode mode, std::shared_ptr<runtime::Writer> upstream, ByteView psk,
                                                     std::shared_ptr<const Profile> profile,
                                                     RandomSource rnd = CryptoRandom);
std::unique_ptr<reuse::RecordReader> NewRecordReader(Mode mode, std::shared_ptr<runtime::Reader> upstream, ByteView psk,
                                                     std::shared_ptr<const Profile> profile);

}  // namespace zantor::protocol::snell::snellv6
