/*
 * Holds the message formats and key setup that Snell connections share: it encodes requests and
 * addresses, decodes the server's reply, and turns a pre-shared key and salt into an AES-GCM
 * cipher. The encoders append to the caller's buffer, and the length functions beside them must
 * agree with what they append. Failures come back as errors built on the named ones below, with
 * details added to the text and the named error kept as the cause.
 */
#include "protocol/snell/snell.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/crypto/argon2.h"
#include "platform/crypto/hkdf.h"
#include "runtime/io.h"

namespace zantor::protocol::snell {

namespace crypto = platform::crypto;

const Error ErrBadHeaderVersion = Error::New("snell: bad header version");
const Error ErrReservedNonZero = Error::New("snell: reserved header octet is non-zero");
const Error ErrPayloadTooLarge = Error::New("snell: payload length exceeds maximum");
const Error ErrUnsupportedCommand = Error::New("snell: unsupported command");
const Error ErrUnexpectedReplyOpcode = Error::New("snell: unexpected reply opcode");
const Error ErrMissingPSK = Error::New("snell: missing pre-shared key");
const Error ErrClientIDTooLong = Error::New("snell: client id too long");
const Error ErrHostTooLong = Error::New("snell: host too long");
const Error ErrInvalidUDPHost = Error::New("snell: invalid udp host");
const Error ErrServerErrorTrailing = Error::New("snell: server error reply has trailing data");
const Error ErrServerError = Error::New("snell: server error");

// The family bytes 4 and 6 match those WriteUDPRequestAddress puts after its 0 marker, so this can
// read the rest of such an address.
const platform::socksaddr::Serializer AddressSerializer(platform::socksaddr::Families{4, 6, std::nullopt, false});

Error Extend(const Error& err, std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", err.Text(), detail), err);
}

std::string HostText(const Destination& d) {
  return d.IsFqdn() ? d.fqdn : d.ip.String();
}

Error Request::Write(Bytes& out) const {
  // Checked before anything is appended, because the length has one byte. Later errors leave the
  // request's head in out, so out must not be sent after a failure.
  if (userKey.size() > 255) return ErrClientIDTooLong;
  out.push_back(kRequestVersion);
  out.push_back(command);
  out.push_back(uint8_t(userKey.size()));
  out.insert(out.end(), userKey.begin(), userKey.end());
  switch (command) {
    case CommandConnectV1:
    case CommandConnect:
      return WriteConnectAddress(out, destination);
    case CommandNone:
    case CommandUDP:
      return {};
    default:
      return Extend(ErrUnsupportedCommand, std::to_string(command));
  }
}

// Must follow Write: with no user key and an 11-byte host, a connect request takes 3 + 1 + 11 + 2
// = 17 bytes.
size_t Request::Len() const {
  size_t n = 3 + userKey.size();
  if (command == CommandConnectV1 || command == CommandConnect) n += 1 + HostText(destination).size() + 2;
  return n;
}

Error WriteConnectAddress(Bytes& out, const Destination& d) {
  // An IP address travels as text here, unlike in WriteUDPRequestAddress, which writes its raw
  // bytes.
  std::string host = HostText(d);
  // The length byte cannot say more: a cut host would put the server out
  // of step with the stream.
  if (host.size() > 255) return Error::WithCause(fmt::format("{}: {}", ErrHostTooLong.Text(), host), ErrHostTooLong);
  out.push_back(uint8_t(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(uint8_t(d.port >> 8));
  out.push_back(uint8_t(d.port));
  return {};
}

size_t UDPRequestAddressLen(const Destination& d) {
  if (d.IsFqdn()) return 1 + d.fqdn.size() + 2;
  // Marker, family, address and port: 1 + 1 + 4 + 2 = 8, or 20 with a 16-byte address. An
  // IPv4-mapped IPv6 address counts as IPv4, as the writer unmaps it too.
  return d.ip.Unmap().Is4() ? 8 : 20;
}

Error WriteUDPRequestAddress(Bytes& out, const Destination& d) {
  if (d.IsFqdn()) {
    if (d.fqdn.empty() || d.fqdn.size() > 255)
      return Error::WithCause(fmt::format("{}: {}", ErrInvalidUDPHost.Text(), d.fqdn), ErrInvalidUDPHost);
    out.push_back(uint8_t(d.fqdn.size()));
    out.insert(out.end(), d.fqdn.begin(), d.fqdn.end());
  } else {
    // A name's length byte is never 0, so 0 marks an IP address.
    out.push_back(0);
    auto ip = d.ip.Unmap();
    out.push_back(ip.Is4() ? 4 : 6);
    auto b = ip.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(uint8_t(d.port >> 8));
  out.push_back(uint8_t(d.port));
  return {};
}

Result<Bytes> DeriveKey(ByteView psk, ByteView salt) {
  return crypto::Argon2id(psk, salt, crypto::Argon2Params{3, 8, 32});
}

// The key's size alone picks the AES variant.
Result<crypto::Aead> NewAEAD(ByteView key) {
  switch (key.size()) {
    case 16:
      return crypto::Aead::New(crypto::AeadKind::Aes128Gcm, key);
    case 24:
      return crypto::Aead::New(crypto::AeadKind::Aes192Gcm, key);
    case 32:
      return crypto::Aead::New(crypto::AeadKind::Aes256Gcm, key);
    default:
      return Error::New(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
}

Result<crypto::Aead> DirectionAEAD(ByteView psk, ByteView salt) {
  auto key = DeriveKey(psk, salt);
  if (!key) return key.error();
  // Only the first kKeySize bytes of the derived key are used. The wipe has to wait until NewAEAD
  // has read them, and it also runs when NewAEAD fails.
  auto a = NewAEAD(std::span(*key).first(kKeySize));
  crypto::Wipe(*key);
  return a;
}

// On success the result is a view into payload, possibly empty, so it must not outlive the
// payload's storage.
Result<ByteView> ParseReply(ByteView payload) {
  if (payload.empty()) return runtime::ErrEOF;
  switch (payload[0]) {
    case ReplySuccess:
      return payload.subspan(1);
    case ReplyError:
      return ReadServerError(payload.subspan(1));
    default:
      return Extend(ErrUnexpectedReplyOpcode, std::to_string(payload[0]));
  }
}

Error ReadServerError(ByteView rest) {
  if (rest.empty()) return runtime::ErrEOF;
  uint8_t code = rest[0];
  if (rest.size() < 2) return runtime::ErrEOF;
  size_t m = rest[1];
  // The message must fill the rest exactly: a length of 3 needs 5 bytes in all. Fewer is an
  // unexpected EOF and more is an error of its own. The bytes 5, 3, "bad" give "snell: server
  // error 5: bad".
  if (rest.size() < 2 + m) return runtime::ErrUnexpectedEOF;
  if (rest.size() > 2 + m) return ErrServerErrorTrailing;
  std::string_view msg(reinterpret_cast<const char*>(rest.data() + 2), m);
  return Error::WithCause(fmt::format("{} {}: {}", ErrServerError.Text(), code, msg), ErrServerError);
}

// Reports a failed random source to the caller, who must then not use b.
Error CryptoRandom(std::span<uint8_t> b) {
  if (b.empty()) return {};
  if (RAND_bytes(b.data(), int(b.size())) != 1) return Error::New("crypto/rand: random source failed");
  return {};
}

}  // namespace zantor::protocol::snell
