/*
 * Builds a method from its name and keys, and carries stream connections for it. NewMethod checks
 * the keys against a table row and prepares the AES blocks and key hashes; the dial calls then
 * wrap a connection so that a request goes out first: salt, identity headers, then two sealed
 * headers holding the destination and perhaps early payload. Later writes continue the request's
 * nonce count in sealed chunks. The first read parses the response, which must echo the request's
 * salt, so the request has to be sent before it. The key derivation, clock and random helpers also
 * serve the packet half.
 */
#include "protocol/shadowsocks/shadowaead_2022/shadowaead_2022.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <random>

#include "common/net/conn.h"
#include "platform/bufio/forward.h"
#include "platform/crypto/blake3.h"
#include "platform/encoding/base64.h"
#include "protocol/shadowsocks/shadowaead_2022/internal.h"
#include "runtime/errorf.h"

namespace zantor::protocol::shadowsocks::shadowaead_2022 {

namespace net = platform::net;
namespace crypto = platform::crypto;
using platform::socksaddr::DefaultSerializer;

const Error ErrBadHeaderType = Error::New("bad header type");
const Error ErrBadTimestamp = Error::New("bad timestamp");
const Error ErrBadRequestSalt = Error::New("bad request salt");
const Error ErrPacketIdNotUnique = Error::New("packet id not unique");
const Error ErrSessionChangedTwice = Error::New("server session changed more than once during the last minute");
const Error ErrBadClientSessionId = Error::New("bad client session id");
const Error ErrBadServerSessionId = Error::New("bad server session id");
const Error ErrEihChacha = Error::New("Shadowsocks 2022 EIH support only available in AES ciphers");

namespace {

struct Row {
  std::string_view name;
  size_t keySize;
  crypto::AeadKind stream;
  std::optional<crypto::AeadKind> packet;  // none: AES header block and the stream AEAD
};
const Row kRows[] = {
    {"2022-blake3-aes-128-gcm", 16, crypto::AeadKind::Aes128Gcm, std::nullopt},
    {"2022-blake3-aes-256-gcm", 32, crypto::AeadKind::Aes256Gcm, std::nullopt},
    {"2022-blake3-chacha20-poly1305", 32, crypto::AeadKind::ChaCha20Poly1305, crypto::AeadKind::XChaCha20Poly1305},
    {"2022-blake3-chacha8-poly1305", 32, crypto::AeadKind::ChaCha8Poly1305, crypto::AeadKind::XChaCha8Poly1305},
    {"2022-blake3-aes-128-ccm", 16, crypto::AeadKind::Aes128Ccm, std::nullopt},
    {"2022-blake3-aes-256-ccm", 32, crypto::AeadKind::Aes256Ccm, std::nullopt},
};

// Separate contexts keep the derivations apart: the same key and salt give unrelated session and
// identity subkeys.
constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
constexpr size_t kTag = 16;
constexpr size_t kFixedHeader = 1 + 8 + 2;

// The chunk stream after the headers: a sealed two-byte length and the
// sealed payload, each under the next little-endian nonce.
class chunkWriter {
 public:
  chunkWriter(runtime::Writer* inner, crypto::Aead aead) : inner_(inner), aead_(std::move(aead)), nonce_(12, 0) {}

  // Seals p at out (p may be out), appending the tag, under the next nonce.
  Error Seal(uint8_t* out, ByteView p) {
    // The nonce moves on only after a successful seal. It counts sealed blocks, so the peer must
    // open them in the same order.
    if (Error e = aead_.Seal(std::span<uint8_t>(out, p.size() + kTag), nonce_, p, {})) return e;
    IncrementNonce(nonce_);
    return {};
  }

  IoResult Write(ByteView p) {
    if (p.empty()) return {};
    // Held across the whole of p, so that chunks of two writers do not interleave and nonce order
    // equals wire order.
    std::lock_guard lock(mu_);
    size_t done = 0;
    while (done < p.size()) {
      size_t n = std::min(kMaxChunk, p.size() - done);
      // Sealed length and sealed payload go out in one write: for n = 1000, 18 + 1016 = 1034
      // bytes. On an error, done counts only the plaintext of chunks already written.
      buf_.resize(2 + kTag + n + kTag);
      uint8_t len[2] = {uint8_t(n >> 8), uint8_t(n)};
      if (Error e = Seal(buf_.data(), len)) return {done, e};
      if (Error e = Seal(buf_.data() + 2 + kTag, p.subspan(done, n))) return {done, e};
      if (IoResult w = inner_->Write(buf_); w.err) return {done, w.err};
      done += n;
    }
    return {done, {}};
  }

 private:
  runtime::Writer* inner_;
  crypto::Aead aead_;
  Bytes nonce_;
  // Kept for the connection's life and reused for every chunk (the reader
  // does the same): a chunk costs no allocation, nor a take and give-back
  // of a pool.
  Bytes buf_;
  std::mutex mu_;
};

class chunkReader {
 public:
  chunkReader(runtime::Reader* inner, crypto::Aead aead) : inner_(inner), aead_(std::move(aead)), nonce_(12, 0) {}

  // One sealed block of n plaintext bytes with no length before it; its
  // plaintext becomes the bytes Read returns first.
  Error ReadFixed(size_t n) {
    buf_.resize(n + kTag);
    if (IoResult r = runtime::ReadFull(*inner_, buf_); r.err)
      return r.err == runtime::ErrEOF ? runtime::ErrUnexpectedEOF : r.err;
    if (Error e = aead_.Open(buf_, nonce_, buf_, {})) return e;
    IncrementNonce(nonce_);
    off_ = 0;
    end_ = n;
    return {};
  }
  ByteView Cached() const { return ByteView(buf_).subspan(off_, end_ - off_); }

  IoResult Read(std::span<uint8_t> p) {
    if (p.empty()) return {};
    if (broken_) return {0, broken_};
    // A chunk may open to zero bytes; looping fetches the next one instead of returning 0 with no
    // error.
    while (off_ == end_)
      if (Error e = readChunk()) return {0, e};
    size_t n = std::min(p.size(), end_ - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 private:
  Error readChunk() {
    uint8_t hdr[2 + kTag];
    IoResult r = runtime::ReadFull(*inner_, hdr);
    if (r.err) {
      // An error before the first header byte is returned but not kept, so an end between chunks
      // stays ErrEOF.
      if (r.n != 0) broken_ = r.err;  // cut inside a chunk: out of step for good
      return r.err;
    }
    uint8_t len[2];
    if (Error e = aead_.Open(len, nonce_, hdr, {})) return broken_ = e;
    IncrementNonce(nonce_);
    size_t n = size_t(len[0]) << 8 | len[1];
    buf_.resize(n + kTag);
    r = runtime::ReadFull(*inner_, buf_);
    // The length promised a payload, so an end here, even before its first byte, is a cut stream
    // and not a clean end.
    if (r.err) return broken_ = (r.err == runtime::ErrEOF ? runtime::ErrUnexpectedEOF : r.err);
    if (Error e = aead_.Open(buf_, nonce_, buf_, {})) return broken_ = e;
    IncrementNonce(nonce_);
    off_ = 0;
    end_ = n;
    return {};
  }
  runtime::Reader* inner_;
  crypto::Aead aead_;
  Bytes nonce_;
  Bytes buf_;
  size_t off_ = 0, end_ = 0;
  Error broken_;
};

class clientConn final : public platform::bufio::ForwardingConn<>, public common::net::HandshakeNeeder {
 public:
  clientConn(net::ConnPtr inner, std::shared_ptr<const Method> m, Destination dest)
      : ForwardingConn(std::move(inner)), m_(std::move(m)), dest_(std::move(dest)) {}

  // Builds the request in one buffer and seals it in place. On success it leaves behind the chunk
  // writer that sealed both headers, so the first chunk after them uses the third nonce.
  Error writeRequest(ByteView p) {
    auto addr = DefaultSerializer.Encode(dest_);
    if (!addr) return addr.error();
    const size_t ks = m_->KeySaltLength();
    const size_t eih = 16 * (m_->IdentityCount());
    Bytes buf(kRequestBuffer);
    uint8_t* salt = buf.data();
    if (Error e = internal::RandomBytes(std::span(salt, ks))) return e;
    m_->IdentityHeaders(ByteView(salt, ks), std::span(buf).subspan(ks, eih));
    Bytes key = SessionKey(m_->UserKey(), ByteView(salt, ks), ks);
    auto aead = m_->Constructor(key);
    OPENSSL_cleanse(key.data(), key.size());
    if (!aead) return aead.error();
    auto w = std::make_unique<chunkWriter>(inner_.get(), std::move(aead).value());

    // The range starts at 1, so a request without payload, as DialConn sends, still carries
    // padding.
    size_t pad = p.size() < 900 ? internal::Uniform(1, 900) : 0;
    size_t at = ks + eih + kFixedHeader + kTag;
    size_t room = kRequestBuffer - at;
    size_t fixed = addr->size() + 2 + pad + kTag;
    // Payload gets what the address, padding and tag leave of the buffer, and the test keeps room
    // - fixed from wrapping. What does not fit follows the request as ordinary chunks.
    size_t initial = room > fixed ? std::min(p.size(), room - fixed) : 0;
    size_t varLen = addr->size() + 2 + pad + initial;

    uint8_t* fh = buf.data() + ks + eih;
    fh[0] = 0;
    internal::PutU64(fh + 1, uint64_t(m_->Now()));
    // The second header's plaintext length, its tag not counted, so padding and initial must be
    // settled before this seal. A 7-byte address, 100 bytes of padding and 50 of payload give 7 +
    // 2 + 100 + 50 = 159, sent as 0 and 159.
    fh[9] = uint8_t(varLen >> 8);
    fh[10] = uint8_t(varLen);
    if (Error e = w->Seal(fh, ByteView(fh, kFixedHeader))) return e;

    uint8_t* vh = buf.data() + at;
    std::memcpy(vh, addr->data(), addr->size());
    vh[addr->size()] = uint8_t(pad >> 8);
    vh[addr->size() + 1] = uint8_t(pad);
    // Padding is zeros: its content is undefined on the wire, and the
    // buffer must not carry anything else out.
    std::memset(vh + addr->size() + 2, 0, pad);
    if (initial) std::memcpy(vh + addr->size() + 2 + pad, p.data(), initial);
    if (Error e = w->Seal(vh, ByteView(vh, varLen))) return e;
    buf.resize(at + varLen + kTag);
    {
      // Kept before the request leaves: the answer may be read on another
      // task as soon as it has.
      std::lock_guard lock(saltMu_);
      requestSalt_.assign(salt, salt + ks);
    }
    if (IoResult r = inner_->Write(buf); r.err) return r.err;
    if (initial < p.size())
      if (IoResult r = w->Write(p.subspan(initial)); r.err) return r.err;
    writer_ = std::move(w);
    pending_.store(false);
    return {};
  }

  IoResult Write(std::span<const uint8_t> p) override {
    if (writer_) return writer_->Write(p);
    if (Error e = writeRequest(p)) return {0, e};
    return {p.size(), {}};
  }

  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (!reader_) {
      // A failed attempt may have consumed part of the response, so parsing cannot start over; the
      // first error is kept for later reads.
      if (respErr_) return {0, respErr_};
      if (Error e = readResponse()) {
        respErr_ = e;
        return {0, e};
      }
    }
    return reader_->Read(p);
  }

  bool NeedHandshake() const override { return pending_.load(); }

 private:
  Error readResponse() {
    const size_t ks = m_->KeySaltLength();
    Bytes salt(ks);
    if (IoResult r = runtime::ReadFull(*inner_, salt); r.err) return r.err;
    // The server's own salt gives the return direction its own key, so its nonce count can start
    // from zero as well.
    Bytes key = SessionKey(m_->UserKey(), salt, ks);
    auto aead = m_->Constructor(key);
    OPENSSL_cleanse(key.data(), key.size());
    if (!aead) return aead.error();
    auto rd = std::make_unique<chunkReader>(inner_.get(), std::move(aead).value());
    // Type, timestamp, echoed request salt and first payload length. With a 16-byte salt that is
    // 27 bytes: the salt at 9 to 24, the length at 25 and 26.
    if (Error e = rd->ReadFixed(1 + 8 + ks + 2)) return e;
    ByteView h = rd->Cached();
    if (h[0] != 1) return Error::WithCause(fmt::format("bad header type: expected 1, got {}", h[0]), ErrBadHeaderType);
    if (Error e = internal::CheckTimestamp(internal::GetU64(h.data() + 1), m_->Now())) return e;
    // The request salt must have been sent and echoed; a response before
    // any request is no answer to it.
    {
      std::lock_guard lock(saltMu_);
      if (requestSalt_.empty() || CRYPTO_memcmp(h.data() + 9, requestSalt_.data(), ks) != 0) return ErrBadRequestSalt;
    }
    // Must be worked out before the next ReadFixed, which overwrites the buffer h points into. The
    // first payload has no sealed length of its own; this field stands in for it.
    size_t n = size_t(h[9 + ks]) << 8 | h[10 + ks];
    if (Error e = rd->ReadFixed(n)) return e;
    reader_ = std::move(rd);
    return {};
  }

  std::shared_ptr<const Method> m_;
  Destination dest_;
  std::mutex saltMu_;
  Bytes requestSalt_;
  // Both hold the inner connection as a bare pointer. As members they are destroyed before the
  // base class that keeps it.
  std::unique_ptr<chunkWriter> writer_;
  std::unique_ptr<chunkReader> reader_;
  Error respErr_;
  std::atomic<bool> pending_{true};
};

}  // namespace

namespace internal {

Error RandomBytes(std::span<uint8_t> b) {
  if (RAND_bytes(b.data(), int(b.size())) != 1) return Error::New("crypto/rand: random source failed");
  return {};
}

size_t Uniform(size_t lo, size_t hi) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(lo, hi)(rng);
}

Error CheckTimestamp(uint64_t ts, int64_t now) {
  // The difference as a signed 64-bit number, wrapping: any timestamp a
  // peer sends gives a defined answer.
  uint64_t d = uint64_t(now) - ts;
  // With now 1000 and ts 1030, d is 2^64 - 30, negative as a signed number, so diff is 30; ts 970
  // gives 30 directly. Past and future are limited alike.
  uint64_t diff = int64_t(d) < 0 ? uint64_t(0) - d : d;
  if (diff > uint64_t(kMaxTimeDiff))
    return Error::WithCause(fmt::format("bad timestamp: received {}, diff {}s", ts, diff), ErrBadTimestamp);
  return {};
}

}  // namespace internal

const std::string_view kMethods[6] = {kRows[0].name, kRows[1].name, kRows[2].name,
                                      kRows[3].name, kRows[4].name, kRows[5].name};

// Derives len bytes with BLAKE3 from the key followed by the salt; for packets the salt is the
// 8-byte session id. The joined copy contains the key and is wiped here; the returned subkey is
// the caller's to wipe.
Bytes SessionKey(ByteView key, ByteView salt, size_t len) {
  Bytes material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes out(len);
  crypto::Blake3DeriveKey(kSessionContext, material, out);
  OPENSSL_cleanse(material.data(), material.size());
  return out;
}

int64_t Method::Now() const {
  auto t = timeFunc_ ? timeFunc_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Writes one 16-byte block for every key but the last, so out needs room for all of them. Block i
// is the hash of key i + 1, encrypted under a subkey of key i and the salt. Keys A, B, C give the
// hash of B under A, then the hash of C under B; a single key writes nothing.
void Method::IdentityHeaders(ByteView salt, std::span<uint8_t> out) const {
  for (size_t i = 0; i + 1 < pskList_.size(); i++) {
    Bytes material(pskList_[i].begin(), pskList_[i].end());
    material.insert(material.end(), salt.begin(), salt.end());
    Bytes sub(keySaltLength_);
    crypto::Blake3DeriveKey(kIdentityContext, material, sub);
    auto blk = AesBlock::New(sub);
    OPENSSL_cleanse(material.data(), material.size());
    OPENSSL_cleanse(sub.data(), sub.size());
    std::span<uint8_t, 16> h(out.data() + 16 * i, 16);
    std::memcpy(h.data(), pskHash_[i].data(), 16);
    blk->Encrypt(h);  // the key size was checked: cannot fail
  }
}

Result<net::ConnPtr> Method::DialConn(net::ConnPtr conn, const Destination& dest) {
  auto c = std::make_shared<clientConn>(std::move(conn), shared_from_this(), dest);
  if (Error e = c->writeRequest({})) return e;
  return net::ConnPtr(c);
}

// Sends nothing yet: the first Write carries the request and its payload together, and
// NeedHandshake stays true until that has succeeded. A response read before then is refused, as
// there is no request salt to compare.
net::ConnPtr Method::DialEarlyConn(net::ConnPtr conn, const Destination& dest) {
  return std::make_shared<clientConn>(std::move(conn), shared_from_this(), dest);
}

Result<MethodPtr> NewMethod(std::string_view name, const MethodOptions& o) {
  std::vector<Bytes> keys = o.KeyList;
  // A password replaces KeyList. It holds base64 keys separated by colons, kept in order; the
  // piece with no colon after it ends the loop.
  if (!o.Password.empty()) {
    keys.clear();
    std::string_view rest = o.Password;
    for (;;) {
      size_t colon = rest.find(':');
      auto k = platform::encoding::StdBase64.Strict().Decode(rest.substr(0, colon));
      if (!k) return Error::Wrap(k.error(), "decode key");
      keys.push_back(std::move(k).value());
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const Row* row = nullptr;
  for (const Row& r : kRows)
    if (r.name == name) row = &r;
  if (!row) return runtime::Errorf("invalid argument: {}", name);
  if (row->packet && keys.size() > 1) return ErrEihChacha;
  // Must come before the size sum below, where keys.size() - 1 would wrap for an empty list;
  // front() and back() rely on it too.
  if (keys.empty()) return ErrMissingPassword;
  for (const Bytes& k : keys)
    if (k.size() != row->keySize)
      return runtime::Errorf("bad key length, required {}, got {}", row->keySize, k.size());

  // The salt, the identity headers and both headers with the longest
  // address and padding must fit the request buffer.
  if (row->keySize + 16 * (keys.size() - 1) + kFixedHeader + kTag + kMaxAddrLen + 2 + 900 + kTag > kRequestBuffer)
    return runtime::Errorf("too many keys: {}", keys.size());
  auto m = std::make_shared<Method>();
  m->keySaltLength_ = row->keySize;
  m->kind_ = row->stream;
  m->timeFunc_ = o.TimeFunc;
  m->udpCipherKind_ = row->packet;
  m->pskList_ = std::move(keys);
  // Starts at the second key: entry i is a 16-byte BLAKE3 hash of key i + 1, the pairing
  // IdentityHeaders and the packet side count on.
  for (size_t i = 1; i < m->pskList_.size(); i++) {
    crypto::Blake3 h;
    h.Update(m->pskList_[i]);
    std::array<uint8_t, 16> e;
    h.Finalize(e);
    m->pskHash_.push_back(e);
  }
  if (!row->packet) {
    // Outgoing packet headers are encrypted under the first key and incoming ones decrypted under
    // the last; with one key they are the same. With A, B, C, identityBlocks_ holds A and B, so
    // block i encrypts the hash of the key after it.
    auto first = AesBlock::New(m->pskList_.front());
    if (!first) return first.error();
    auto last = AesBlock::New(m->pskList_.back());
    if (!last) return last.error();
    m->udpBlockEncrypt_ = std::move(*first);
    m->udpBlockDecrypt_ = std::move(*last);
    for (size_t i = 0; i + 1 < m->pskList_.size(); i++) {
      auto b = AesBlock::New(m->pskList_[i]);
      if (!b) return b.error();
      m->identityBlocks_.push_back(std::move(*b));
    }
  }
  return MethodPtr(m);
}

}  // namespace zantor::protocol::shadowsocks::shadowaead_2022
