/*
 * Seals streams and packets with an AEAD whose subkey is derived afresh from a master key and a
 * random salt. On a stream, the first write sends the salt and the first read takes the peer's;
 * after that each chunk is a sealed two-byte length followed by a sealed payload, with a counter
 * nonce per direction that both ends must step alike. A packet carries its own salt, so Pack and
 * Unpack keep no state between calls. The constructors check the key length and hand back a shared
 * cipher, which holds only the master key and the AEAD kind.
 */
#include "transport/shadowsocks/shadowaead/shadowaead.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "platform/pool/owned.h"
#include "protocol/shadowsocks/legacykey.h"
#include "runtime/errorf.h"

namespace zantor::transport::shadowsocks::shadowaead {

namespace crypto = platform::crypto;
namespace net = platform::net;

const Error ErrZeroChunk = Error::New("zero chunk");
const Error ErrShortPacket = Error::New("short packet");

Error KeySizeError(size_t need) {
  return runtime::Errorf("key size error: need {} bytes", need);
}

namespace {

constexpr size_t kTag = 16;
// 0x4400 is 17408 bytes; the largest chunk written takes 2 + 16 + 16383 + 16 = 16417.
constexpr size_t kBufSize = 0x4400;  // room for the largest chunk

// Adds one to the nonce as a little-endian number, carrying while a byte wraps to zero: FF 00 00
// becomes 00 01 00.
void increment(Bytes& n) {
  for (uint8_t& b : n)
    if (++b != 0) return;
}

Error randomBytes(std::span<uint8_t> b) {
  // RAND_bytes reports success only as 1, so every other value counts as failure and no salt is
  // used from it.
  if (RAND_bytes(b.data(), int(b.size())) != 1) return Error::New("crypto/rand: random source failed");
  return {};
}

// Holds no nonce or other changing state, so one object can serve both directions and many
// connections at once.
class metaCipher final : public Cipher {
 public:
  metaCipher(Bytes psk, crypto::AeadKind kind) : psk_(std::move(psk)), kind_(kind) {}
  ~metaCipher() override { OPENSSL_cleanse(psk_.data(), psk_.size()); }
  Result<Aead> Encrypter(ByteView salt) const override {
    // Every key this stack takes is at most 32 bytes (the constructors
    // below refuse others).
    std::array<uint8_t, 32> sub;
    // The subkey is as long as the master key: a 16-byte key uses the first 16 bytes of sub, and
    // the whole array is wiped before returning, also when New failed.
    auto key = std::span(sub).first(psk_.size());
    protocol::shadowsocks::legacykey::Kdf(psk_, salt, key);
    auto a = Aead::New(kind_, key);
    OPENSSL_cleanse(sub.data(), sub.size());
    return a;
  }
  // Both ends derive the same subkey from the same salt, so opening needs no derivation of its
  // own.
  Result<Aead> Decrypter(ByteView salt) const override { return Encrypter(salt); }
  size_t KeySize() const override { return psk_.size(); }
  // The salt is as long as the key, 16, 24 or 32 bytes, and never below 16.
  size_t SaltSize() const override { return std::max<size_t>(psk_.size(), 16); }

 private:
  Bytes psk_;
  crypto::AeadKind kind_;
};

// The key is copied, so the caller's bytes need not outlive the call; the copy is wiped when the
// last holder lets go of the cipher.
Result<CipherPtr> make(ByteView psk, crypto::AeadKind kind) {
  return CipherPtr(std::make_shared<metaCipher>(Bytes(psk.begin(), psk.end()), kind));
}

Error aesKeySizeError(size_t n) {
  return runtime::Errorf("crypto/aes: invalid key size {}", n);
}

}  // namespace

Result<CipherPtr> AESGCM(ByteView psk) {
  // The key length alone picks the AES variant; 20 bytes, for one, matches no case and falls
  // through to the error.
  switch (psk.size()) {
    case 16:
      return make(psk, crypto::AeadKind::Aes128Gcm);
    case 24:
      return make(psk, crypto::AeadKind::Aes192Gcm);
    case 32:
      return make(psk, crypto::AeadKind::Aes256Gcm);
  }
  return aesKeySizeError(psk.size());
}

Result<CipherPtr> AESCCM(ByteView psk) {
  switch (psk.size()) {
    case 16:
      return make(psk, crypto::AeadKind::Aes128Ccm);
    case 24:
      return make(psk, crypto::AeadKind::Aes192Ccm);
    case 32:
      return make(psk, crypto::AeadKind::Aes256Ccm);
  }
  return aesKeySizeError(psk.size());
}

// Each row defines one constructor that takes a 32-byte key and nothing else, which also keeps the
// key within the subkey array of metaCipher.
#define CHACHA_ROW(Name, Kind)                     \
  Result<CipherPtr> Name(ByteView psk) {           \
    if (psk.size() != 32) return KeySizeError(32); \
    return make(psk, crypto::AeadKind::Kind);      \
  }
CHACHA_ROW(Chacha20Poly1305, ChaCha20Poly1305)
CHACHA_ROW(XChacha20Poly1305, XChaCha20Poly1305)
CHACHA_ROW(Chacha8Poly1305, ChaCha8Poly1305)
// The extended nonce takes its subkey from HChaCha20 (platform/crypto
// keystream.cpp says why), as the registry's xchacha8 method does.
CHACHA_ROW(XChacha8Poly1305, XChaCha8Poly1305)
#undef CHACHA_ROW

Error Conn::startWrite() {
  // Called with wmu_ held. A set enc_ means the salt has already gone out, so later calls do
  // nothing.
  if (enc_) return {};
  Bytes salt(cipher_->SaltSize());
  if (Error e = randomBytes(salt)) return e;
  auto a = cipher_->Encrypter(salt);
  if (!a) return a.error();
  // enc_ is set only after this write succeeds; after a failure the next call starts again with a
  // new salt and subkey.
  if (IoResult w = inner_->Write(salt); w.err) return w.err;
  wnonce_.assign(a->NonceSize(), 0);
  enc_.emplace(std::move(a).value());
  wbuf_.resize(kBufSize);
  return {};
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard lock(wmu_);
  if (Error e = startWrite()) return {0, e};
  size_t done = 0;
  while (done < p.size()) {
    // A chunk holds at most 16383 bytes, the largest length that fits the reader's 14-bit mask:
    // 20000 bytes go out as 16383 and 3617.
    size_t n = std::min(kPayloadSizeMask, p.size() - done);
    uint8_t len[2] = {uint8_t(n >> 8), uint8_t(n)};
    uint8_t* b = wbuf_.data();
    // Length and payload are sealed apart, so the reader can open the length before it knows how
    // much to fetch. The nonce moves after each seal, twice per chunk, because a nonce must not
    // repeat under one subkey.
    if (Error e = enc_->Seal(std::span(b, 2 + kTag), wnonce_, len, {})) return {done, e};
    increment(wnonce_);
    if (Error e = enc_->Seal(std::span(b + 2 + kTag, n + kTag), wnonce_, p.subspan(done, n), {}))
      return {done, e};
    increment(wnonce_);
    IoResult w = inner_->Write(std::span(b, 2 + kTag + n + kTag));
    done += n;
    if (w.err) return {done, w.err};
  }
  return {done, {}};
}

Error Conn::WriteEndOfStream() {
  std::lock_guard lock(wmu_);
  if (Error e = startWrite()) return e;
  // Only the length is sealed, with no payload behind it, so the nonce moves once. readChunk also
  // steps once before it stops at a zero length, which keeps both counters equal if the stream
  // goes on.
  uint8_t len[2] = {0, 0};
  uint8_t out[2 + kTag];
  if (Error e = enc_->Seal(out, wnonce_, len, {})) return e;
  increment(wnonce_);
  return inner_->Write(out).err;
}

Error Conn::readChunk() {
  uint8_t hdr[2 + kTag];
  IoResult r = runtime::ReadFull(*inner_, hdr);
  if (r.err) {
    // An error before the first byte of a chunk is not kept: the stream is still at a chunk
    // boundary, so a later read can try again.
    if (r.n != 0) rerr_ = r.err;  // cut inside a chunk: out of step for good
    return r.err;
  }
  uint8_t len[2];
  Error e = dec_->Open(len, rnonce_, hdr, {});
  increment(rnonce_);  // advances whether or not the open succeeded
  if (e) return rerr_ = e;
  // The mask also bounds the body: at most 16383 + 16 = 16399 bytes, which fits rbuf_.
  size_t n = (size_t(len[0]) << 8 | len[1]) & kPayloadSizeMask;
  if (n == 0) return rerr_ = ErrZeroChunk;
  std::span<uint8_t> body(rbuf_.data(), n + kTag);
  r = runtime::ReadFull(*inner_, body);
  // The length promised a body, so an end of stream here is a cut and must not look like a clean
  // end.
  if (r.err) return rerr_ = (r.err == runtime::ErrEOF ? runtime::ErrUnexpectedEOF : r.err);
  e = dec_->Open(body, rnonce_, body, {});
  increment(rnonce_);
  if (e) return rerr_ = e;
  // Set only after the payload opened, so Read hands out no bytes that failed the tag check.
  roff_ = 0;
  rend_ = n;
  return {};
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (rerr_) return {0, rerr_};
  if (!dec_) {
    Bytes salt(cipher_->SaltSize());
    IoResult r = runtime::ReadFull(*inner_, salt);
    if (r.err) {
      if (r.n != 0) rerr_ = r.err;
      return {0, r.err};
    }
    auto a = cipher_->Decrypter(salt);
    if (!a) return {0, a.error()};
    rnonce_.assign(a->NonceSize(), 0);
    dec_.emplace(std::move(a).value());
    rbuf_.resize(kBufSize);
  }
  // The next chunk is fetched only once the last is used up; a caller with a small buffer first
  // drains what is left in rbuf_.
  if (roff_ == rend_)
    if (Error e = readChunk()) return {0, e};
  size_t n = std::min(p.size(), rend_ - roff_);
  std::memcpy(p.data(), rbuf_.data() + roff_, n);
  roff_ += n;
  return {n, {}};
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, ByteView plaintext, const Cipher& c) {
  const size_t salt = c.SaltSize();
  if (dst.size() < salt) return runtime::ErrShortBuffer;
  if (Error e = randomBytes(dst.first(salt))) return e;
  auto a = c.Encrypter(dst.first(salt));
  if (!a) return a.error();
  if (dst.size() < salt + plaintext.size() + kTag) return runtime::ErrShortBuffer;
  // A fixed nonce works because the random salt above gives each packet a subkey of its own.
  Bytes zero(a->NonceSize(), 0);
  if (Error e = a->Seal(dst.subspan(salt, plaintext.size() + kTag), zero, plaintext, {})) return e;
  return dst.first(salt + plaintext.size() + kTag);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, ByteView pkt, const Cipher& c) {
  const size_t salt = c.SaltSize();
  if (pkt.size() < salt) return ErrShortPacket;
  auto a = c.Decrypter(pkt.first(salt));
  if (!a) return a.error();
  if (pkt.size() < salt + kTag) return ErrShortPacket;
  // A 148-byte packet with a 32-byte salt leaves 148 - 32 - 16 = 100 bytes of plaintext.
  size_t n = pkt.size() - salt - kTag;
  if (dst.size() < n) return runtime::ErrShortBuffer;
  Bytes zero(a->NonceSize(), 0);
  if (Error e = a->Open(dst, zero, pkt.subspan(salt), {})) return e;
  return dst.first(n);
}

IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  platform::pool::Owned buf(65536);
  auto pkt = Pack(buf.Span(), p, *cipher_);
  if (!pkt) return {0, pkt.error()};
  IoResult w = inner_->WriteTo(*pkt, addr);
  // Reports the plaintext length, not the longer packet that went out.
  return {w.err ? 0 : p.size(), w.err};
}

// The sealed packet is received into p itself, so p needs room for salt and tag too: 148 bytes for
// a 100-byte payload with a 32-byte salt.
net::PacketResult PacketConn::ReadFrom(std::span<uint8_t> p) {
  auto r = inner_->ReadFrom(p);
  if (r.err) return r;
  const size_t salt = cipher_->SaltSize();
  // Opened in place behind the salt, then moved to the front.
  std::span<uint8_t> dst = r.n > salt ? p.subspan(salt, r.n - salt) : std::span<uint8_t>();
  // A packet no longer than the salt gives an empty dst, and Unpack then refuses it as short.
  auto plain = Unpack(dst, ByteView(p.data(), r.n), *cipher_);
  if (!plain) return {0, r.addr, plain.error()};
  std::memmove(p.data(), plain->data(), plain->size());
  return {plain->size(), r.addr, {}};
}

}  // namespace zantor::transport::shadowsocks::shadowaead
