/*
 * Turns a traffic secret into an AEAD key, a 12-byte IV and a header protection key, then seals
 * and opens QUIC packets in place with them. Sealing has a fixed order: the nonce comes from the
 * packet number, the payload is sealed with the clear header as associated data, and a mask
 * computed from the ciphertext then hides the packet number and the low bits of the first byte.
 * Opening goes backwards, because the packet number's length is readable only once the mask is
 * off. A key update yields a second PacketProtection that shares the first one's header protector.
 */
#include "platform/quic/protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "platform/crypto/aes_block.h"
#include "platform/crypto/chacha.h"
#include "platform/quic/packet.h"

namespace zantor::platform::quic {

namespace {

constexpr uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

constexpr size_t kSampleLen = 16;

// AES header protection: the mask is the AES encryption of the sample.
class AesHeaderProtector : public HeaderProtector {
 public:
  explicit AesHeaderProtector(crypto::AesBlock block) : block_(std::move(block)) {}
  runtime::Error Mask(ByteView sample, uint8_t mask[5]) override {
    if (sample.size() < kSampleLen) return runtime::Error::New("quic: header protection sample too short");
    uint8_t block[16];
    // The fixed-extent span needs 16 readable bytes, which the check above ensures; a longer
    // sample is used only up to its sixteenth byte.
    block_.Encrypt(std::span<const uint8_t, 16>(sample.data(), 16), block);
    std::memcpy(mask, block, 5);
    return {};
  }

 private:
  crypto::AesBlock block_;
};

// ChaCha20 header protection: the sample is the block counter (little
// endian) and the nonce; the mask is the first five bytes of that key
// stream block. One block of our own ChaCha core: a cipher set-up per
// packet through the library (even with the key kept, only the counter and
// nonce set anew) cost three times as much and made ChaCha20 connections
// markedly slower than AES ones.
class ChaChaHeaderProtector : public HeaderProtector {
 public:
  explicit ChaChaHeaderProtector(ByteView key) { std::memcpy(key_, key.data(), sizeof key_); }
  // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
  ~ChaChaHeaderProtector() override { OPENSSL_cleanse(key_, sizeof key_); }
  runtime::Error Mask(ByteView sample, uint8_t mask[5]) override {
    if (sample.size() < kSampleLen) return runtime::Error::New("quic: header protection sample too short");
    // The block is key stream of the header protection key, not the key:
    // nothing in it needs wiping.
    uint8_t block[64];
    crypto::ChaChaBlock(block, key_, sample.data(), 20);
    std::memcpy(mask, block, 5);
    return {};
  }

 private:
  uint8_t key_[32];
};

}  // namespace

crypto::Hash SuiteHash(Suite s) {
  return s == Suite::Aes256GcmSha384 ? crypto::Hash::Sha384 : crypto::Hash::Sha256;
}

crypto::AeadKind SuiteAead(Suite s) {
  switch (s) {
    case Suite::Aes128GcmSha256: return crypto::AeadKind::Aes128Gcm;
    case Suite::Aes256GcmSha384: return crypto::AeadKind::Aes256Gcm;
    case Suite::ChaCha20Poly1305Sha256: return crypto::AeadKind::ChaCha20Poly1305;
  }
  return crypto::AeadKind::Aes128Gcm;
}

runtime::Result<InitialSecrets> DeriveInitialSecrets(ByteView clientDcid) {
  // SHA-256 is fixed here instead of following a Suite, because Initial packets come before any
  // cipher is negotiated.
  Bytes initial = crypto::HkdfExtract(crypto::Hash::Sha256, kInitialSaltV1, clientDcid);
  auto client = crypto::HkdfExpandLabel(crypto::Hash::Sha256, initial, "client in", {}, 32);
  auto server = crypto::HkdfExpandLabel(crypto::Hash::Sha256, initial, "server in", {}, 32);
  // Wiped before the results are looked at, so the error returns below are covered too.
  crypto::Wipe(initial);
  if (!client) return client.error();
  if (!server) return server.error();
  return InitialSecrets{std::move(*client), std::move(*server)};
}

runtime::Result<Bytes> NextTrafficSecret(Suite s, ByteView secret) {
  // The output is as long as the suite's hash, so it can in turn be the input for the key phase
  // after it.
  return crypto::HkdfExpandLabel(SuiteHash(s), secret, "quic ku", {}, crypto::HashSize(SuiteHash(s)));
}

runtime::Result<std::unique_ptr<HeaderProtector>> HeaderProtector::New(Suite s, ByteView hpKey) {
  if (s == Suite::ChaCha20Poly1305Sha256) {
    // ChaChaHeaderProtector copies 32 bytes without looking at the view's size, so the length has
    // to be settled here.
    if (hpKey.size() != 32) return runtime::Error::New("quic: bad header protection key");
    return std::unique_ptr<HeaderProtector>(new ChaChaHeaderProtector(hpKey));
  }
  // AesBlock::New sees only the key, so this is where its length is tied to the suite: a 32-byte
  // key under Aes128GcmSha256 is refused.
  if (hpKey.size() != (s == Suite::Aes256GcmSha384 ? 32u : 16u)) {
    return runtime::Error::New("quic: bad header protection key");
  }
  auto block = crypto::AesBlock::New(hpKey);
  if (!block) return runtime::Error::New("quic: header protection setup failed");
  return std::unique_ptr<HeaderProtector>(new AesHeaderProtector(std::move(*block)));
}

runtime::Result<PacketProtection> PacketProtection::FromSecret(Suite s, ByteView secret) {
  const auto& info = crypto::Info(SuiteAead(s));
  crypto::Hash h = SuiteHash(s);
  auto hp = crypto::HkdfExpandLabel(h, secret, "quic hp", {}, info.keySize);
  if (!hp) return hp.error();
  auto protector = HeaderProtector::New(s, *hp);
  // The protector is already built, so the derived key is wiped before the error check and on both
  // paths.
  crypto::Wipe(*hp);
  if (!protector) return protector.error();
  auto key = crypto::HkdfExpandLabel(h, secret, "quic key", {}, info.keySize);
  if (!key) return key.error();
  // Nonce copies 12 bytes out of iv_ without checking, so this length must stay 12.
  auto iv = crypto::HkdfExpandLabel(h, secret, "quic iv", {}, 12);
  if (!iv) return iv.error();
  auto aead = crypto::Aead::New(SuiteAead(s), *key);
  crypto::Wipe(*key);
  if (!aead) return aead.error();
  return PacketProtection(s, std::move(*aead), std::move(*iv), std::shared_ptr<HeaderProtector>(std::move(*protector)));
}

runtime::Result<PacketProtection> PacketProtection::WithSecret(ByteView secret) const {
  const auto& info = crypto::Info(SuiteAead(suite_));
  crypto::Hash h = SuiteHash(suite_);
  auto key = crypto::HkdfExpandLabel(h, secret, "quic key", {}, info.keySize);
  if (!key) return key.error();
  auto iv = crypto::HkdfExpandLabel(h, secret, "quic iv", {}, 12);
  if (!iv) return iv.error();
  auto aead = crypto::Aead::New(SuiteAead(suite_), *key);
  crypto::Wipe(*key);
  if (!aead) return aead.error();
  // Copying hp_ shares the protector, so either object can unmask a header before the key phase is
  // known. This object is left unchanged and can still open packets of the old phase.
  return PacketProtection(suite_, std::move(*aead), std::move(*iv), hp_);
}

void PacketProtection::Nonce(PacketNumber pn, uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // XORs the packet number, big-endian, into the last eight bytes; the first four stay as in the
  // IV. For 0x2700bff4, byte 11 takes f4, byte 10 bf, byte 9 00 and byte 8 27. A packet number
  // reused under one key would reuse the nonce.
  for (int i = 0; i < 8; i++) out[11 - i] ^= uint8_t(uint64_t(pn) >> (8 * i));
}

runtime::Error PacketProtection::Protect(Bytes& packet, size_t pnOffset, size_t pnLen, PacketNumber pn) {
  // Growing may move the buffer, so spans taken on packet earlier are no longer valid. The added
  // bytes are room for the tag, and a failure takes them off again.
  packet.resize(packet.size() + Overhead());
  if (auto err = ProtectInPlace(packet, pnOffset, pnLen, pn)) {
    packet.resize(packet.size() - Overhead());
    return err;
  }
  return {};
}

runtime::Error PacketProtection::ProtectInPlace(std::span<uint8_t> p, size_t pnOffset, size_t pnLen,
                                                PacketNumber pn) {
  // Has to precede the payloadLen subtraction, which would wrap around for a packet shorter than
  // header plus tag.
  if (pnLen < 1 || pnLen > 4 || p.size() < pnOffset + pnLen + Overhead()) {
    return runtime::Error::New("quic: packet to protect is malformed");
  }
  size_t payloadOffset = pnOffset + pnLen;
  size_t payloadLen = p.size() - Overhead() - payloadOffset;
  // The sample starts as if the packet number had four bytes, since a receiver does not know its
  // length yet. With a 16-byte tag, a one-byte packet number therefore needs three payload bytes:
  // 1 + 3 + 16 = 4 + 16.
  if (pnOffset + 4 + kSampleLen > p.size()) {
    return runtime::Error::New("quic: packet too short for a header protection sample");
  }
  uint8_t nonce[12];
  Nonce(pn, nonce);
  // The header is authenticated in its unmasked form and the mask is computed from the ciphertext
  // written here, so masking can only follow this call.
  if (auto err = aead_.Seal(p.subspan(payloadOffset), ByteView(nonce, 12), p.subspan(payloadOffset, payloadLen),
                            p.subspan(0, payloadOffset))) {
    return err;
  }
  uint8_t mask[5];
  if (auto err = hp_->Mask(p.subspan(pnOffset + 4, kSampleLen), mask)) return err;
  // The top bit is outside both masks, so IsLongHeader answers the same before and after masking.
  // In a short header the fifth masked bit takes in the key phase bit.
  p[0] ^= mask[0] & (IsLongHeader(p[0]) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pnLen; i++) p[pnOffset + i] ^= mask[1 + i];
  return {};
}

runtime::Error PacketProtection::RemoveHeaderProtection(std::span<uint8_t> packet, size_t pnOffset, size_t& pnLen) {
  if (pnOffset + 4 + kSampleLen > packet.size()) {
    return TransportError(TransportErrorCode::ProtocolViolation, "packet too short for header protection");
  }
  uint8_t mask[5];
  if (auto err = hp_->Mask(packet.subspan(pnOffset + 4, kSampleLen), mask)) return err;
  packet[0] ^= mask[0] & (IsLongHeader(packet[0]) ? 0x0f : 0x1f);
  // These two bits mean something only after the line above. The result is 1 to 4, so mask[1 + i]
  // stays inside the five mask bytes.
  pnLen = size_t(packet[0] & 0x03) + 1;
  for (size_t i = 0; i < pnLen; i++) packet[pnOffset + i] ^= mask[1 + i];
  return {};
}

runtime::Result<PacketProtection::Opened> PacketProtection::OpenPayload(std::span<uint8_t> packet, size_t pnOffset,
                                                                        size_t pnLen, PacketNumber largestPn) {
  size_t payloadOffset = pnOffset + pnLen;
  if (packet.size() < payloadOffset + Overhead()) return crypto::Aead::ErrOpen();
  uint64_t truncated = 0;
  for (size_t i = 0; i < pnLen; i++) truncated = (truncated << 8) | packet[pnOffset + i];
  // Decoding looks for the number nearest to largest + 1, so -1 makes it expect 0 when nothing has
  // arrived yet.
  PacketNumber pn = DecodePacketNumber(largestPn == kInvalidPacketNumber ? -1 : largestPn, truncated, pnLen);
  uint8_t nonce[12];
  Nonce(pn, nonce);
  auto ct = packet.subspan(payloadOffset);
  // Output and input are the same span. The associated data is the header as unmasked earlier, so
  // a header byte changed on the way makes this fail.
  if (auto err = aead_.Open(ct, ByteView(nonce, 12), ct, packet.subspan(0, payloadOffset))) return err;
  Opened o;
  o.pn = pn;
  o.pnLen = pnLen;
  o.firstByte = packet[0];
  o.payload = ct.subspan(0, ct.size() - Overhead());
  return o;
}

runtime::Result<PacketProtection::Opened> PacketProtection::Unprotect(std::span<uint8_t> packet, size_t pnOffset,
                                                                      PacketNumber largestPn) {
  size_t pnLen = 0;
  if (auto err = RemoveHeaderProtection(packet, pnOffset, pnLen)) return err;
  return OpenPayload(packet, pnOffset, pnLen, largestPn);
}

runtime::Result<Bytes> RetryIntegrityTag(ByteView originalDcid, ByteView retryWithoutTag) {
  // The length is written as a single byte below, where 256 would turn into 0.
  if (originalDcid.size() > 255) return runtime::Error::New("quic: connection ID too long");
  Bytes pseudo;
  pseudo.reserve(1 + originalDcid.size() + retryWithoutTag.size());
  AppendU8(pseudo, uint8_t(originalDcid.size()));
  AppendBytes(pseudo, originalDcid);
  AppendBytes(pseudo, retryWithoutTag);
  auto aead = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, kRetryKeyV1);
  if (!aead) return aead.error();
  // The pseudo-packet is passed as associated data with no plaintext, so the sealed result is just
  // the 16-byte tag.
  return aead->Seal(kRetryNonceV1, {}, pseudo);
}

}  // namespace zantor::platform::quic
