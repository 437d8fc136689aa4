/*
 * Encrypts streams and packets by XOR with a keystream set up from a key and a random IV; no tag
 * is added, so the data keeps its length. On a stream the IV travels once, in front: the first
 * write sends it and the first read takes the peer's. ObtainWriteIV and ObtainReadIV can be called
 * earlier to learn an IV, and the later write or read then uses that same one. A packet carries
 * its own IV, so Pack and UnpackInplace share nothing between calls.
 */
#include "transport/shadowsocks/shadowstream/shadowstream.h"
#include "platform/pool/owned.h"
#include "runtime/errorf.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace zantor::transport::shadowsocks::shadowstream {

namespace crypto = platform::crypto;
namespace net = platform::net;
using crypto::Direction;
using crypto::StreamKind;

const Error ErrShortPacket = Error::New("short packet");

namespace {

constexpr size_t kBuf = 2048;

Error randomBytes(std::span<uint8_t> b) {
  // Any result but 1 is a failure of the random source, and the buffer must then not serve as an
  // IV.
  if (RAND_bytes(b.data(), int(b.size())) != 1) return Error::New("crypto/rand: random source failed");
  return {};
}

// A row of the keystream table with its key.
class kindCipher final : public Cipher {
 public:
  kindCipher(StreamKind kind, ByteView key) : kind_(kind), key_(key.begin(), key.end()) {}
  ~kindCipher() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  // The direction matters for CFB, where the next keystream block comes from the ciphertext: that
  // is the output when encrypting but the input when decrypting.
  Result<KeystreamPtr> Decrypter(ByteView iv) const override {
    return crypto::NewKeystream(kind_, key_, iv, Direction::Decrypt);
  }
  Result<KeystreamPtr> Encrypter(ByteView iv) const override {
    return crypto::NewKeystream(kind_, key_, iv, Direction::Encrypt);
  }
  size_t IVSize() const override { return crypto::Info(kind_).ivSize; }

 private:
  StreamKind kind_;
  Bytes key_;
};

// RC4 keyed with MD5(key || iv), for keys of any length.
class rc4Md5 final : public Cipher {
 public:
  explicit rc4Md5(ByteView key) : key_(key.begin(), key.end()) {}
  ~rc4Md5() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  // RC4 output depends only on the key, and XOR undoes itself, so both directions use the same
  // keystream.
  Result<KeystreamPtr> Decrypter(ByteView iv) const override { return Encrypter(iv); }
  Result<KeystreamPtr> Encrypter(ByteView iv) const override {
    // Mixing the IV into the hash gives each stream or packet its own RC4 key, since RC4 takes no
    // IV itself. The derived key is wiped once the keystream is set up.
    auto k = crypto::Md5({key_, iv});
    auto s = crypto::NewRc4(k);
    OPENSSL_cleanse(k.data(), k.size());
    return s;
  }
  size_t IVSize() const override { return 16; }

 private:
  Bytes key_;
};

Result<CipherPtr> aes(ByteView key, StreamKind k16, StreamKind k24, StreamKind k32) {
  // The key length picks among the three kinds the caller passed; a length such as 20 is refused.
  switch (key.size()) {
    case 16:
      return CipherPtr(std::make_shared<kindCipher>(k16, key));
    case 24:
      return CipherPtr(std::make_shared<kindCipher>(k24, key));
    case 32:
      return CipherPtr(std::make_shared<kindCipher>(k32, key));
  }
  return runtime::Errorf("crypto/aes: invalid key size {}", key.size());
}

Result<CipherPtr> chacha(ByteView key, StreamKind kind) {
  if (key.size() != 32) return runtime::Errorf("key size error: need {} bytes", 32);
  return CipherPtr(std::make_shared<kindCipher>(kind, key));
}

}  // namespace

Result<CipherPtr> AESCTR(ByteView key) {
  return aes(key, StreamKind::Aes128Ctr, StreamKind::Aes192Ctr, StreamKind::Aes256Ctr);
}
Result<CipherPtr> AESCFB(ByteView key) {
  return aes(key, StreamKind::Aes128Cfb, StreamKind::Aes192Cfb, StreamKind::Aes256Cfb);
}
// No length check: the key only feeds the MD5 above, which takes any number of bytes.
Result<CipherPtr> RC4MD5(ByteView key) {
  return CipherPtr(std::make_shared<rc4Md5>(key));
}
Result<CipherPtr> ChaCha20(ByteView key) {
  return chacha(key, StreamKind::ChaCha20);
}
Result<CipherPtr> Chacha20IETF(ByteView key) {
  return chacha(key, StreamKind::ChaCha20Ietf);
}
Result<CipherPtr> Xchacha20(ByteView key) {
  return chacha(key, StreamKind::XChaCha20);
}

Result<Bytes> Conn::ObtainWriteIV() {
  std::lock_guard lock(wmu_);
  // A stored IV of full length means one was already drawn. It must stay the same, because a
  // caller may have used it before the first write sends it.
  if (writeIV_.size() == cipher_->IVSize()) return writeIV_;
  Bytes iv(cipher_->IVSize());
  if (Error e = randomBytes(iv)) return e;
  writeIV_ = iv;
  return iv;
}

Result<Bytes> Conn::ObtainReadIV() {
  // The IV can be taken off the stream only once, since the bytes behind it are already data. It
  // is stored so that Read finds it after an earlier call here.
  if (readIV_.size() == cipher_->IVSize()) return readIV_;
  Bytes iv(cipher_->IVSize());
  if (IoResult r = runtime::ReadFull(*inner_, iv); r.err) return r.err;
  readIV_ = iv;
  return iv;
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!w_) {
    // Must come before the lock below: ObtainWriteIV takes wmu_ itself, and a std::mutex cannot be
    // locked twice by one thread.
    auto iv = ObtainWriteIV();
    if (!iv) return {0, iv.error()};
    std::lock_guard lock(wmu_);
    // Another writer may have started the stream between the two locks; sending the IV a second
    // time would reach the peer as data.
    if (!w_) {
      // The IV alone first; on failure it stays stored, so a retry sends
      // the same one.
      if (IoResult r = inner_->Write(*iv); r.err) return {0, r.err};
      auto ks = cipher_->Encrypter(*iv);
      if (!ks) return {0, ks.error()};
      w_ = std::move(ks).value();
      wbuf_.resize(kBuf);
    }
  }
  std::lock_guard lock(wmu_);
  size_t done = 0;
  while (done < p.size()) {
    // Long input goes out in pieces of the buffer's size: 5000 bytes become 2048, 2048 and 904.
    // The keystream runs on from piece to piece.
    size_t n = std::min(kBuf, p.size() - done);
    // The result goes to wbuf_ because the caller's bytes are read-only and must stay unchanged.
    w_->XorKeyStream(std::span(wbuf_).first(n), p.subspan(done, n));
    IoResult r = inner_->Write(std::span(wbuf_).first(n));
    done += r.n;
    if (r.err) return {done, r.err};
  }
  return {done, {}};
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  // An error that came along with bytes on an earlier read is reported here, without asking the
  // layer below again.
  if (pendingErr_) return {0, pendingErr_};
  if (!r_) {
    auto iv = ObtainReadIV();
    if (!iv) return {0, iv.error()};
    auto ks = cipher_->Decrypter(*iv);
    if (!ks) return {0, ks.error()};
    r_ = std::move(ks).value();
  }
  // A layer below that answers with nothing at all is asked again: a read
  // here gives bytes or an error, never neither.
  IoResult r = inner_->Read(p);
  // Counts the empty answers: after 100 reads in a row with neither bytes nor error, the loop
  // gives up with ErrNoProgress.
  for (int empty = 1; r.n == 0 && !r.err; empty++)
    r = empty < 100 ? inner_->Read(p) : IoResult{0, runtime::ErrNoProgress};
  // An error without bytes goes straight to the caller and is not kept, so a later call reads from
  // below again.
  if (r.n == 0) return {0, r.err};
  // Bytes that came with an error are delivered; the error follows on the
  // next call.
  r_->XorInPlace(p.first(r.n));
  if (r.err) pendingErr_ = r.err;
  return {r.n, {}};
}

// The packet is the IV followed by data of unchanged length: with a 12-byte IV, 100 bytes become
// 112. An empty plaintext gives a packet of the IV alone.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, ByteView plaintext, const Cipher& c) {
  const size_t iv = c.IVSize();
  if (dst.size() < iv + plaintext.size()) return runtime::ErrShortBuffer;
  if (Error e = randomBytes(dst.first(iv))) return e;
  auto ks = c.Encrypter(dst.first(iv));
  if (!ks) return ks.error();
  (*ks)->XorKeyStream(dst.subspan(iv, plaintext.size()), plaintext);
  return dst.first(iv + plaintext.size());
}

// Decrypts within pkt and returns a view into it behind the IV, so the result lasts only as long
// as the caller's buffer. A packet of exactly the IV's length gives an empty payload.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& c) {
  const size_t iv = c.IVSize();
  if (pkt.size() < iv) return ErrShortPacket;
  auto ks = c.Decrypter(pkt.first(iv));
  if (!ks) return ks.error();
  (*ks)->XorInPlace(pkt.subspan(iv));
  return pkt.subspan(iv);
}

IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  platform::pool::Owned buf(65536);
  auto pkt = Pack(buf.Span(), p, *cipher_);
  if (!pkt) return {0, pkt.error()};
  IoResult w = inner_->WriteTo(*pkt, addr);
  // Counts the caller's bytes; the IV in front is not reported.
  return {w.err ? 0 : p.size(), w.err};
}

// The packet lands in p with its IV, so p must be larger than the payload by the IV's size.
net::PacketResult PacketConn::ReadFrom(std::span<uint8_t> p) {
  auto r = inner_->ReadFrom(p);
  if (r.err) return r;
  auto plain = UnpackInplace(p.first(r.n), *cipher_);
  if (!plain) return {0, r.addr, plain.error()};
  // The payload sits a few bytes further on in the same buffer, so source and target can overlap,
  // which memcpy does not allow.
  std::memmove(p.data(), plain->data(), plain->size());
  return {plain->size(), r.addr, {}};
}

}  // namespace zantor::transport::shadowsocks::shadowstream
