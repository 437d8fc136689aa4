// The Snell library's root: what its version 4 and version 6 clients share
// on the wire. The request that opens every stream and UDP association
// (version byte 1, command, user key, then for a stream the destination as
// a length-prefixed host text and a port), the UDP address form in front of
// every client datagram, the per-direction key derivation and AEAD, and the
// parser of the server's first answer.
//
// Errors of the library begin with "snell: "; a detail is put behind a fixed
// error as ": " and the detail, so the fixed error stays testable with Is().
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/crypto/aead.h"
#include "platform/socksaddr/socksaddr.h"
#include "runtime/result.h"

namespace zantor::protocol::snell {

using runtime::Error;
using runtime::IoResult;
using runtime::Result;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using platform::socksaddr::Destination;

extern const Error ErrBadHeaderVersion;        // "snell: bad header version"
extern const Error ErrReservedNonZero;         // "snell: reserved header octet is non-zero"
extern const Error ErrPayloadTooLarge;         // "snell: payload length exceeds maximum"
extern const Error ErrUnsupportedCommand;      // "snell: unsupported command"
extern const Error ErrUnexpectedReplyOpcode;   // "snell: unexpected reply opcode"
extern const Error ErrMissingPSK;              // "snell: missing pre-shared key"
extern const Error ErrClientIDTooLong;         // "snell: client id too long"
extern const Error ErrHostTooLong;             // "snell: host too long" (the host follows)
extern const Error ErrInvalidUDPHost;          // "snell: invalid udp host" (the name follows)
extern const Error ErrServerErrorTrailing;     // "snell: server error reply has trailing data"
extern const Error ErrServerError;             // "snell: server error" (code and message follow)

// The fixed error with a detail behind it: "<error>: <detail>"; Is(result,
// err) holds.
Error Extend(const Error& err, std::string_view detail);

inline constexpr uint8_t kRequestVersion = 0x01;
inline constexpr uint8_t CommandNone = 0x00;
inline constexpr uint8_t CommandConnectV1 = 0x01;
inline constexpr uint8_t CommandConnect = 0x05;
inline constexpr uint8_t CommandUDP = 0x06;
inline constexpr uint8_t kUDPCommandForward = 0x01;

inline constexpr uint8_t ReplySuccess = 0x00;
inline constexpr uint8_t ReplyError = 0x02;

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kKeySize = 16;  // of the AEAD; the derivation gives 32

// The opening message of a stream (commands 1 and 5, with a destination) or
// of a UDP association (command 6) or of nothing (command 0).
struct Request {
  uint8_t command = CommandConnect;
  ByteView userKey;
  Destination destination;

  // Appends the request to out. A user key over 255 bytes fails before
  // anything is appended; an unknown command fails after the first three
  // bytes and the user key were appended.
  Error Write(Bytes& out) const;
  // The count Write appends.
  size_t Len() const;
};

// The host text of a destination: the name, or the IP in its text form
// (IPv6 without brackets; an IPv4-mapped address in its "::ffff:" form).
std::string HostText(const Destination& d);

// Length byte, host text, port. A host of 256 bytes or more is refused.
Error WriteConnectAddress(Bytes& out, const Destination& d);
// Before each client datagram: a name as length, name, port; an IP as 0,
// the family byte (4 or 6; IPv4-mapped written as IPv4), address, port.
Error WriteUDPRequestAddress(Bytes& out, const Destination& d);
// The UDP request address's length for d (no checks).
size_t UDPRequestAddressLen(const Destination& d);

// Families 4 and 6, address then port, no names: how the server names a
// datagram's source.
extern const platform::socksaddr::Serializer AddressSerializer;

// Argon2id of the pre-shared key over one direction's salt (3 passes,
// 8 KiB, one lane, 32 bytes).
Result<Bytes> DeriveKey(ByteView psk, ByteView salt);
// AES-GCM over key (the clients pass 16 bytes: AES-128-GCM).
Result<platform::crypto::Aead> NewAEAD(ByteView key);
// The AEAD of one direction: DeriveKey, then NewAEAD over its first 16
// bytes.
Result<platform::crypto::Aead> DirectionAEAD(ByteView psk, ByteView salt);

// The server's first record: opcode 0 gives the bytes after it (the first
// stream data; empty when none), opcode 2 the server's error, an empty
// payload ErrEOF, any other opcode ErrUnexpectedReplyOpcode with it.
Result<ByteView> ParseReply(ByteView payload);
// The error report after opcode 2: code, message length, message.
Error ReadServerError(ByteView rest);

// Fills its span with random bytes: the cryptographic source, unless a test
// gives its own (fixed salts and paddings).
using RandomSource = std::function<Error(std::span<uint8_t>)>;
Error CryptoRandom(std::span<uint8_t> b);

// The record layers' nonce: a little-endian counter, one step per seal or
// open.
inline void IncrementNonce(std::span<uint8_t> nonce) {
  for (auto& b : nonce)
    if (++b != 0) break;
}

}  // namespace zantor::protocol::snell
