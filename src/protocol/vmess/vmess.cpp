/*
 * Wraps one connection in an encrypted request and response, as a stream or as datagrams.
 * NewClient derives the user's keys; each Conn draws its own random request key and nonce.
 * WriteHandshake sends the request header with the first payload and installs the BodyWriter,
 * while the first read takes the response header and installs the BodyReader. Both body sides step
 * nonce counters, CFB state and SHAKE draws in the same order, so chunks must be coded once and in
 * sequence. The sign of alterId picks the header form.
 */
#include "protocol/vmess/vmess.h"
#include "runtime/errorf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace zantor::protocol::vmess {

namespace crypto = platform::crypto;
namespace net = platform::net;

namespace {

void randBytes(std::span<uint8_t> p) {
  if (!p.empty()) RAND_bytes(p.data(), int(p.size()));
}

void md5(std::initializer_list<std::span<const uint8_t>> parts, uint8_t out[16]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
}

Key16 md5Key(std::span<const uint8_t> p) {
  Key16 k;
  md5({p}, k.data());
  return k;
}

// Keeps the first 16 of the digest's 32 bytes. The AEAD response keys are made this way; the older
// form uses md5Key.
Key16 sha256Key(std::span<const uint8_t> p) {
  uint8_t d[32];
  EVP_Digest(p.data(), p.size(), d, nullptr, EVP_sha256(), nullptr);
  Key16 k;
  std::memcpy(k.data(), d, 16);
  return k;
}

// CRC-32 (IEEE), bit by bit: it runs over 12 bytes once per connection.
uint32_t crc32IEEE(std::span<const uint8_t> p) {
  uint32_t c = 0xffffffffu;
  for (uint8_t b : p) {
    c ^= b;
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

uint32_t fnv1a(std::span<const uint8_t> p) {
  uint32_t h = 2166136261u;
  for (uint8_t b : p) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

void putU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One level of the KDF's hash chain: SHA-256 at the bottom, HMAC over the
// level below above it. Each level is a hash with a 64-byte block and a
// 32-byte digest, so it can key the next HMAC as any hash would.
class hashLevel {
 public:
  virtual ~hashLevel() = default;
  virtual void Write(std::span<const uint8_t> p) = 0;
  virtual void Sum(uint8_t out[32]) = 0;
};
using levelFactory = std::function<std::unique_ptr<hashLevel>()>;

class sha256Level final : public hashLevel {
 public:
  sha256Level() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~sha256Level() override { EVP_MD_CTX_free(ctx_); }
  void Write(std::span<const uint8_t> p) override { EVP_DigestUpdate(ctx_, p.data(), p.size()); }
  void Sum(uint8_t out[32]) override { EVP_DigestFinal_ex(ctx_, out, nullptr); }

 private:
  EVP_MD_CTX* ctx_;
};

class hmacLevel final : public hashLevel {
 public:
  hmacLevel(levelFactory below, std::span<const uint8_t> key) : below_(std::move(below)) {
    // HMAC's key block is 64 bytes. A longer key is replaced by its 32-byte digest from the level
    // below, a shorter one is copied, and k0_ starts zeroed so the rest is zero padding.
    if (key.size() > 64) {
      auto h = below_();
      h->Write(key);
      h->Sum(k0_);
    } else {
      std::memcpy(k0_, key.data(), key.size());
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = k0_[i] ^ 0x36;
    inner_ = below_();
    inner_->Write(pad);
  }
  void Write(std::span<const uint8_t> p) override { inner_->Write(p); }
  void Sum(uint8_t out[32]) override {
    uint8_t ih[32];
    inner_->Sum(ih);
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = k0_[i] ^ 0x5c;
    auto outer = below_();
    outer->Write(pad);
    outer->Write(ih);
    outer->Sum(out);
  }

 private:
  levelFactory below_;
  uint8_t k0_[64] = {};
  std::unique_ptr<hashLevel> inner_;
};

levelFactory hmacOver(levelFactory below, std::vector<uint8_t> key) {
  return [below = std::move(below), key = std::move(key)] { return std::make_unique<hmacLevel>(below, key); };
}

// An AEAD with its own copy of the IV's first 12 bytes and a 16-bit counter
// written into bytes 0 and 1 before each use. The counter wraps at 65536
// as deployed servers expect, so a direction past 65536 chunks reuses
// nonces; peers count the same way and a change would break them.
struct countedAead {
  crypto::Aead aead;
  std::array<uint8_t, 12> nonce{};
  uint16_t count = 0;
  std::span<const uint8_t> next() {
    // The first use gives bytes 00 00, the second 00 01; bytes 2 to 11 stay as the IV set them.
    // The span points into this object, so the next call changes it.
    putU16(nonce.data(), count++);
    return nonce;
  }
};

std::unique_ptr<countedAead> makeAead(uint8_t security, std::span<const uint8_t> key16, const Key16& iv) {
  crypto::AeadKind kind = crypto::AeadKind::Aes128Gcm;
  std::array<uint8_t, 32> chachaKey;
  std::span<const uint8_t> key = key16.first(16);
  if (security == SecurityChacha20Poly1305) {
    kind = crypto::AeadKind::ChaCha20Poly1305;
    // ChaCha20 takes 32 key bytes, so the 16 are stretched. key then points at chachaKey, which
    // has to live until New has run.
    chachaKey = GenerateChacha20Poly1305Key(key);
    key = chachaKey;
  }
  auto a = crypto::Aead::New(kind, key);
  if (!a) return nullptr;  // key sizes are fixed here: cannot happen
  auto c = std::unique_ptr<countedAead>(new countedAead{std::move(a).value()});
  std::memcpy(c->nonce.data(), iv.data(), 12);
  return c;
}

Error badLength(int length, int padding) {
  return runtime::Errorf("bad length chunk: length={}, padding={}", length, padding);
}

const Error errChecksum = Error::New("vmess: invalid chunk checksum");
const Error errShortChecksum = Error::New("vmess: chunk shorter than its checksum");
const Error errBadResponse = Error::New("bad response header");

}  // namespace

const Error ErrPacketTooLarge = Error::New("vmess: packet too large");

// ---- keys ------------------------------------------------------------------

Key16 Key(const common::utils::UUID& id) {
  Key16 k;
  // The fixed text is hashed as its 36 characters, not as the 16 bytes a UUID stands for.
  md5({id.bytes, text("c48619fe-8f02-49e0-b9e9-edf763e17e21")}, k.data());
  return k;
}

Key16 AlterId(const common::utils::UUID& id) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, id.bytes.data(), 16);
  auto salt = text("16167dc8-16b6-4e6d-b8bb-65dd68113a81");
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  Key16 out;
  for (;;) {
    // The digest of the running state, leaving the state to go on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx);
    EVP_DigestFinal_ex(copy, out.data(), nullptr);
    EVP_MD_CTX_free(copy);
    // The result must differ from the id itself. On a match the running state takes more salt and
    // the digest is made again.
    if (out != id.bytes) break;
    auto more = text("533eff8a-4113-4b10-b5ce-0f5d76b98cd2");
    EVP_DigestUpdate(ctx, more.data(), more.size());
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Nests HMACs from the inside out: the fixed text, the label, then each path part, each keying an
// HMAC over the level before. The order of the parts therefore matters, and both ends have to use
// the same one.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::string_view label,
                            std::initializer_list<std::span<const uint8_t>> path) {
  levelFactory f = [] { return std::make_unique<sha256Level>(); };
  auto base = text("VMess AEAD KDF");
  f = hmacOver(f, {base.begin(), base.end()});
  auto l = text(label);
  f = hmacOver(f, {l.begin(), l.end()});
  // Each level builds the one below twice, so the two parts used for header sealing make four HMAC
  // levels and 16 SHA-256 contexts.
  for (auto p : path) f = hmacOver(f, {p.begin(), p.end()});
  auto h = f();
  // The caller's key is the message; the labels are the HMAC keys.
  h->Write(key);
  std::array<uint8_t, 32> out;
  h->Sum(out.data());
  return out;
}

Key16 AuthIDWith(int64_t t, const Key16& userKey, const std::array<uint8_t, 4>& rand) {
  // Plain block: 8 bytes of time, 4 random, then a CRC-32 of those 12. Numbers go high byte first:
  // t = 258 sets b[6] to 1 and b[7] to 2.
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(uint64_t(t) >> (56 - 8 * i));
  std::memcpy(b + 8, rand.data(), 4);
  uint32_t crc = crc32IEEE({b, 12});
  for (int i = 0; i < 4; ++i) b[12 + i] = uint8_t(crc >> (24 - 8 * i));
  auto k = KDF(userKey, "AES Auth ID Encryption");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // AES-128 uses the first 16 of k's 32 bytes. The input is exactly one cipher block, so the
  // single update call fills out and no final call is needed.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Key16 out;
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, b, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Key16 AuthID(int64_t t, const Key16& userKey) {
  std::array<uint8_t, 4> r;
  randBytes(r);
  return AuthIDWith(t, userKey, r);
}

std::array<uint8_t, 32> GenerateChacha20Poly1305Key(std::span<const uint8_t> key) {
  std::array<uint8_t, 32> out;
  md5({key}, out.data());
  // The second half is the MD5 of the first half, so the first must be filled by now.
  md5({std::span<const uint8_t>(out.data(), 16)}, out.data() + 16);
  return out;
}

// ---- client ----------------------------------------------------------------

Result<uint8_t> SecurityCode(std::string_view name) {
  if (name == "none" || name == "zero") return SecurityNone;
  if (name == "auto" || name == "aes-128-gcm") return SecurityAES128GCM;
  if (name == "aes-128-cfb") return SecurityLegacy;
  if (name == "chacha20-poly1305") return SecurityChacha20Poly1305;
  return runtime::Errorf("vmess: unsupported security type: {}", name);
}

ClientOption ClientWithGlobalPadding() {
  return [](Client& c) { c.globalPadding = true; };
}
ClientOption ClientWithAuthenticatedLength() {
  return [](Client& c) { c.authenticatedLength = true; };
}
ClientOption ClientWithTimeFunc(TimeFunc f) {
  return [f = std::move(f)](Client& c) { c.time = f; };
}

Result<ClientPtr> NewClient(std::string_view userId, std::string_view security, int alterId,
                            const std::vector<ClientOption>& options) {
  auto id = common::utils::UUIDMap(userId);
  auto code = SecurityCode(security);
  if (!code) return code.error();
  auto c = std::make_shared<Client>();
  c->key = Key(id);
  c->security = *code;
  c->time = [] { return std::chrono::system_clock::now(); };
  c->alterId = alterId;
  // This test must agree with WriteHandshake and ReadResponse, which take the MD5 and CFB header
  // form for a positive alterId; WriteHandshake needs alterKey in that case.
  if (alterId > 0) c->alterKey = AlterId(id);
  for (const auto& o : options) o(*c);
  return ClientPtr(std::move(c));
}

uint8_t RequestOption(const Client& c, uint8_t command) {
  switch (c.security) {
    case SecurityLegacy:
      return OptionChunkStream;
    case SecurityAES128GCM:
    case SecurityChacha20Poly1305: {
      uint8_t o = OptionChunkStream | OptionChunkMasking;
      if (c.globalPadding) o |= OptionGlobalPadding;
      if (c.authenticatedLength) o |= OptionAuthenticatedLength;
      return o;
    }
    default:
      // Without a cipher a TCP stream goes out raw, while UDP still needs chunk lengths to keep
      // datagrams apart.
      return command == CommandUDP ? OptionChunkStream : 0;
  }
}

size_t MaxPacketSize(uint8_t security) {
  // Without a tag or checksum the whole 16-bit length can be payload. Other securities stop at the
  // size Encode cuts at, so a datagram stays one chunk.
  return security == SecurityNone ? 65535 : MaxChunkPayload;
}

// ---- CFB -------------------------------------------------------------------

CFBStream::CFBStream(const Key16& key, const Key16& iv, bool encrypt) {
  auto* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  ctx_ = ctx;
}
CFBStream::~CFBStream() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}
void CFBStream::Apply(std::span<uint8_t> p) {
  int n = 0;
  // Works in place and goes on from the last byte given: passing "ab" and then "cd" equals passing
  // "abcd". Bytes must therefore be passed once and in stream order.
  if (!p.empty()) EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), p.data(), &n, p.data(), int(p.size()));
}

// ---- body writer -----------------------------------------------------------

struct BodyWriter::Ciphers {
  std::unique_ptr<countedAead> body;    // securities 3 and 4
  std::unique_ptr<countedAead> length;  // authenticated length
  std::unique_ptr<crypto::Shake128> shake;
  std::unique_ptr<CFBStream> cfb;  // security 1
  std::mutex hashAccess;
};

namespace {

// The ciphers of one direction, shared by the writer and the reader forms.
template <class C>
void initCiphers(C& c, const Key16& lengthKey, const Key16& lengthNonce, const Key16& key, const Key16& iv,
                 uint8_t security, uint8_t option) {
  if (security == SecurityAES128GCM || security == SecurityChacha20Poly1305) {
    c.body = makeAead(security, key, iv);
  }
  if ((option & OptionChunkStream) && (option & OptionAuthenticatedLength)) {
    auto lk = KDF(lengthKey, "auth_len");
    c.length = makeAead(security == SecurityChacha20Poly1305 ? security : SecurityAES128GCM,
                        std::span<const uint8_t>(lk).first(16), lengthNonce);
  }
  if (option & (OptionChunkMasking | OptionGlobalPadding)) {
    c.shake = std::make_unique<crypto::Shake128>();
    // Both ends seed SHAKE with the body IV and so draw the same numbers, as long as they draw in
    // the same order.
    c.shake->Write(iv);
  }
}

}  // namespace

BodyWriter::BodyWriter(const Key16& lengthKey, const Key16& lengthNonce, const Key16& key, const Key16& iv,
                       uint8_t security, uint8_t option)
    : security_(security),
      option_(option),
      chunked_((option & OptionChunkStream) != 0),
      c_(std::make_unique<Ciphers>()) {
  initCiphers(*c_, lengthKey, lengthNonce, key, iv, security, option);
  if (security == SecurityLegacy) c_->cfb = std::make_unique<CFBStream>(key, iv, true);
}

BodyWriter::~BodyWriter() = default;

Error BodyWriter::Encode(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  // An empty payload adds nothing, so WriteHandshake({}) sends the header by itself.
  if (p.empty()) return {};
  if (!chunked_) {
    size_t at = out.size();
    out.insert(out.end(), p.begin(), p.end());
    // Starts at the old end of out: what was there before, such as the request header, must not be
    // encrypted again.
    if (c_->cfb) c_->cfb->Apply(std::span(out).subspan(at));
    return {};
  }
  if (!Splits()) return encodeChunk(p, out);
  for (size_t off = 0; off < p.size(); off += MaxChunkPayload) {
    if (Error e = encodeChunk(p.subspan(off, std::min(MaxChunkPayload, p.size() - off)), out)) return e;
  }
  return {};
}

Error BodyWriter::encodeChunk(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  size_t pad = 0;
  uint16_t mask = 0;
  bool sealedLength = c_->length != nullptr;
  if (c_->shake) {
    std::lock_guard lk(c_->hashAccess);
    // Gives 0 to 63 bytes. Padding is drawn before the mask, the order ReadChunk uses; swapping
    // the two would make the ends disagree on lengths. A sealed length draws no mask.
    if (option_ & OptionGlobalPadding) pad = c_->shake->NextUint16() & 0x3f;
    if ((option_ & OptionChunkMasking) && !sealedLength) mask = c_->shake->NextUint16();
  }
  size_t extra = security_ == SecurityLegacy ? 4 : c_->body ? 16 : 0;
  size_t bodyLen = p.size() + extra;
  size_t start = out.size();
  size_t headLen = sealedLength ? 18 : 2;
  out.resize(start + headLen + bodyLen + pad);
  uint8_t* head = out.data() + start;
  uint8_t* body = head + headLen;
  if (sealedLength) {
    uint8_t plain[2];
    // The sealed field holds the total less 16. 100 payload bytes with a 16-byte tag and 10 of
    // padding make 126, stored as 110; ReadChunk adds the 16 back.
    putU16(plain, uint16_t(bodyLen + pad - 16));
    if (Error e = c_->length->aead.Seal({head, 18}, c_->length->next(), plain, {})) return e;
  } else {
    putU16(head, uint16_t((bodyLen + pad) ^ mask));
  }
  if (security_ == SecurityLegacy) {
    uint32_t sum = fnv1a(p);
    for (int i = 0; i < 4; ++i) body[i] = uint8_t(sum >> (24 - 8 * i));
    std::memcpy(body + 4, p.data(), p.size());
  } else {
    std::memcpy(body, p.data(), p.size());
    if (c_->body) {
      if (Error e = c_->body->aead.Seal({body, bodyLen}, c_->body->next(), {body, p.size()}, {})) return e;
    }
  }
  randBytes({body + bodyLen, pad});
  // Runs last because CFB covers the whole chunk, its length included.
  if (c_->cfb) c_->cfb->Apply(std::span(out).subspan(start));
  return {};
}

// ---- body reader -----------------------------------------------------------

struct BodyReader::Ciphers {
  std::unique_ptr<countedAead> body;
  std::unique_ptr<countedAead> length;
  std::unique_ptr<crypto::Shake128> shake;
  std::shared_ptr<CFBStream> cfb;
};

BodyReader::BodyReader(runtime::Reader& up, std::shared_ptr<CFBStream> legacy, const Key16& lengthKey,
                       const Key16& lengthNonce, const Key16& key, const Key16& iv, uint8_t security,
                       uint8_t option)
    : up_(up),
      security_(security),
      option_(option),
      chunked_((option & OptionChunkStream) != 0),
      c_(std::make_unique<Ciphers>()) {
  initCiphers(*c_, lengthKey, lengthNonce, key, iv, security, option);
  if (security == SecurityLegacy) {
    // A cipher handed over is already past the response header and carries on from there;
    // otherwise the body starts its own.
    c_->cfb = legacy ? std::move(legacy) : std::make_shared<CFBStream>(key, iv, false);
  }
}

BodyReader::~BodyReader() = default;

// Reads ask for this much at least: a 16 MiB body then takes a few hundred
// reads instead of two per chunk.
constexpr size_t kReadBuffer = 64 << 10;

// Makes sure that want unread bytes lie in buf_ between used_ and end_, with used_ <= end_ <=
// buf_.size(). It may read past want, so bytes of later chunks can wait in buf_; anything else
// reading up_ directly would miss them.
Error BodyReader::fill(size_t want) {
  if (end_ - used_ >= want) return {};
  // Room for the whole chunk from used_ on: move the rest to the front
  // (the chunk handed out before is done with by now), grow if needed.
  if (buf_.size() - used_ < want) {
    // In a 65536-byte buffer with used_ at 65000 and end_ at 65500, asking for 1000 moves 500
    // bytes to the front and reads on from offset 500.
    if (end_ > used_) std::memmove(buf_.data(), buf_.data() + used_, end_ - used_);
    end_ -= used_;
    used_ = 0;
    if (buf_.size() < want) buf_.resize(std::max(want, kReadBuffer));
  }
  int empty = 0;
  while (end_ - used_ < want) {
    auto r = up_.Read(std::span(buf_).subspan(end_));
    if (r.n > 0) {
      // New bytes are decrypted once, on arrival, because even the chunk length is under CFB.
      if (c_->cfb) c_->cfb->Apply(std::span(buf_).subspan(end_, r.n));
      end_ += r.n;
      continue;
    }
    // The stream's end inside a unit (a length, a chunk) is unexpected;
    // before one it is the end of the body.
    if (runtime::Is(r.err, runtime::ErrEOF) && end_ > used_) return runtime::ErrUnexpectedEOF;
    if (r.err) return r.err;
    // Counts reads in this call that gave neither bytes nor an error, so a stuck source cannot
    // keep the loop spinning.
    if (++empty >= 100) return runtime::ErrNoProgress;
  }
  return {};
}

// Returns the next chunk's payload as a span into buf_, good until the next call that fills the
// buffer. Chunk bounds are kept, which PacketConn relies on.
Result<std::span<uint8_t>> BodyReader::ReadChunk() {
  if (eof_) return runtime::ErrEOF;
  // cache_ points into buf_, which fill may move or regrow.
  cache_ = {};
  bool sealedLength = c_->length != nullptr;
  // A length parsed earlier is kept if reading its body failed, for instance at a deadline. The
  // next call then goes on with the body and does not draw the mask and padding a second time.
  if (pendingLength_ < 0) {
    size_t headLen = sealedLength ? 18 : 2;
    if (Error e = fill(headLen)) return e;
    uint8_t* head = buf_.data() + used_;
    int length;
    if (sealedLength) {
      if (Error e = c_->length->aead.Open({head, 2}, c_->length->next(), {head, 18}, {})) return e;
      // Undoes the writer's minus 16, wrapping at 16 bits as the writer does: 3 bytes with no tag
      // are stored as 65523, and 65539 & 0xffff is 3 again.
      length = ((int(head[0]) << 8 | head[1]) + 16) & 0xffff;
    } else {
      length = int(head[0]) << 8 | head[1];
    }
    used_ += headLen;
    int pad = 0;
    if (c_->shake) {
      if (option_ & OptionGlobalPadding) pad = c_->shake->NextUint16() & 0x3f;
      if ((option_ & OptionChunkMasking) && !sealedLength) length ^= c_->shake->NextUint16();
    }
    int n = length - pad;
    if (n < 0) return badLength(length, pad);
    // The end mark of an unsealed body. A sealed chunk holds at least its tag, so its empty form
    // passes through as an empty span, which Read turns into the end and PacketConn reports as an
    // empty datagram.
    if (n == 0) {
      eof_ = true;
      return runtime::ErrEOF;
    }
    pendingLength_ = n;
    pendingPad_ = pad;
  }
  size_t n = size_t(pendingLength_), pad = size_t(pendingPad_);
  if (Error e = fill(n + pad)) return e;
  pendingLength_ = -1;
  std::span<uint8_t> data(buf_.data() + used_, n);
  // Moves past the padding before the payload is checked, so a chunk that fails to open leaves the
  // position at the next one.
  used_ += n + pad;
  if (c_->body) {
    if (n < 16) return crypto::Aead::ErrOpen();
    if (Error e = c_->body->aead.Open(data, c_->body->next(), data, {})) return e;
    data = data.first(n - 16);
  } else if (security_ == SecurityLegacy) {
    if (n < 4) return errShortChecksum;
    uint32_t want = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    data = data.subspan(4);
    if (fnv1a(data) != want) return errChecksum;
  }
  return data;
}

IoResult BodyReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, {}};
  if (!chunked_) {
    auto r = up_.Read(p);
    // Bytes can come together with an error, so decrypting goes by r.n alone.
    if (r.n > 0 && c_->cfb) c_->cfb->Apply(p.first(r.n));
    return r;
  }
  if (cache_.empty()) {
    auto c = ReadChunk();
    if (!c) return {0, c.error()};
    // An empty chunk ends the stream, as the sender's end chunk does.
    if (c->empty()) {
      eof_ = true;
      return {0, runtime::ErrEOF};
    }
    cache_ = *c;
  }
  // A 100-byte chunk read with a 60-byte buffer comes out as 60 and then 40; the next chunk is not
  // fetched in between.
  size_t n = std::min(p.size(), cache_.size());
  std::memcpy(p.data(), cache_.data(), n);
  cache_ = cache_.subspan(n);
  return {n, {}};
}

// ---- header ----------------------------------------------------------------

Error EncodeHeader(const HeaderFields& h, size_t paddingLen, std::vector<uint8_t>& out) {
  // out may already hold bytes, so the checksum and the rollback on a bad address both count from
  // here.
  size_t start = out.size();
  out.push_back(1);
  out.insert(out.end(), h.requestNonce.begin(), h.requestNonce.end());
  out.insert(out.end(), h.requestKey.begin(), h.requestKey.end());
  out.push_back(h.responseHeader);
  out.push_back(h.option);
  // The high four bits carry the padding length, so it has to be 0 to 15: 5 bytes of padding with
  // security 3 give 0x53.
  out.push_back(uint8_t(paddingLen << 4 | (h.security & 0x0f)));
  out.push_back(0);
  out.push_back(h.command);
  if (h.command != CommandMux) {
    auto a = platform::socksaddr::VMessSerializer.Encode(h.destination);
    if (!a) {
      out.resize(start);
      return a.error();
    }
    out.insert(out.end(), a->begin(), a->end());
  }
  size_t at = out.size();
  out.resize(at + paddingLen);
  randBytes(std::span(out).subspan(at));
  uint32_t sum = fnv1a(std::span(out).subspan(start));
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(sum >> (24 - 8 * i)));
  return {};
}

std::vector<uint8_t> SealAEADHeader(const Key16& userKey, int64_t t, const std::array<uint8_t, 4>& rand,
                                    const std::array<uint8_t, 8>& connNonce,
                                    std::span<const uint8_t> header) {
  Key16 authID = AuthIDWith(t, userKey, rand);
  // Auth id at 0, sealed length at 16, nonce at 34, sealed header at 42 with its tag at the end.
  std::vector<uint8_t> out(16 + 18 + 8 + header.size() + 16);
  std::memcpy(out.data(), authID.data(), 16);
  std::memcpy(out.data() + 34, connNonce.data(), 8);
  auto seal = [&](std::string_view keyLabel, std::string_view nonceLabel, std::span<const uint8_t> plain,
                  uint8_t* dst) {
    // authID and connNonce are part of the derivation, so the keys and nonces change from one
    // handshake to the next for the same user.
    auto k = KDF(userKey, keyLabel, {authID, connNonce});
    auto n = KDF(userKey, nonceLabel, {authID, connNonce});
    auto a = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, std::span<const uint8_t>(k).first(16));
    // The auth id is bound in as associated data: a part moved under another id does not open.
    a->Seal({dst, plain.size() + 16}, std::span<const uint8_t>(n).first(12), plain, authID);
  };
  uint8_t len[2];
  putU16(len, uint16_t(header.size()));
  seal("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", len, out.data() + 16);
  seal("VMess Header AEAD Key", "VMess Header AEAD Nonce", header, out.data() + 42);
  return out;
}

// ---- connections -----------------------------------------------------------

Conn::Conn(ClientPtr client, net::ConnPtr conn, uint8_t command, Destination dest)
    : ForwardingConn(std::move(conn)),
      client_(std::move(client)),
      command_(command),
      security_(client_->security),
      option_(RequestOption(*client_, command)),
      dest_(std::move(dest)) {
  randBytes(requestKey_);
  randBytes(requestNonce_);
  // Chosen here rather than while encoding, so the reading side never
  // looks at it while the writing side sets it.
  randBytes({&responseHeader_, 1});
}

Conn::~Conn() = default;

// Header and first payload leave in one write. writer_ is set only after that write succeeded, and
// Write takes a missing writer_ as the sign that the handshake is still to be sent.
Error Conn::WriteHandshake(std::span<const uint8_t> payload) {
  HeaderFields h{requestKey_, requestNonce_, responseHeader_, option_, security_, command_, dest_};
  // The padding length needs no secrecy: a plain generator serves.
  static thread_local std::minstd_rand prng{std::random_device{}()};
  size_t padding = prng() % 16;
  std::vector<uint8_t> header;
  if (Error e = EncodeHeader(h, padding, header)) return e;
  auto now = client_->time();
  int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  scratch_.clear();
  if (client_->alterId <= 0) {
    std::array<uint8_t, 4> r;
    std::array<uint8_t, 8> nonce;
    randBytes(r);
    randBytes(nonce);
    scratch_ = SealAEADHeader(client_->key, t, r, nonce, header);
  } else {
    uint8_t tb[8];
    for (int i = 0; i < 8; ++i) tb[i] = uint8_t(uint64_t(t) >> (56 - 8 * i));
    scratch_.resize(16);
    unsigned int n = 16;
    // The older form starts with HMAC-MD5 over the time, keyed by alterKey, in place of the auth
    // id.
    HMAC(EVP_md5(), client_->alterKey.data(), 16, tb, 8, scratch_.data(), &n);
    Key16 iv;
    // The header's IV comes from the time alone, its eight bytes repeated four times, so no IV is
    // sent.
    md5({tb, tb, tb, tb}, iv.data());
    CFBStream cfb(client_->key, iv, true);
    cfb.Apply(header);
    scratch_.insert(scratch_.end(), header.begin(), header.end());
  }
  auto w = std::make_unique<BodyWriter>(requestKey_, requestNonce_, requestKey_, requestNonce_, security_,
                                        option_);
  if (Error e = w->Encode(payload, scratch_)) return e;
  if (auto r = inner_->Write(scratch_); r.err) return r.err;
  writer_ = std::move(w);
  headerWritten_.store(true, std::memory_order_release);
  return {};
}

Error Conn::ReadResponse() {
  if (reader_) return {};
  std::shared_ptr<CFBStream> legacy;
  Key16 key, iv;
  if (client_->alterId <= 0) {
    key = sha256Key(requestKey_);
    iv = sha256Key(requestNonce_);
    auto open = [&](std::string_view keyLabel, std::string_view ivLabel, std::span<uint8_t> sealed) -> Error {
      auto k = KDF(key, keyLabel);
      auto n = KDF(iv, ivLabel);
      auto a = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, std::span<const uint8_t>(k).first(16));
      return a->Open(sealed, std::span<const uint8_t>(n).first(12), sealed, {});
    };
    uint8_t len[18];
    if (auto r = runtime::ReadFull(*inner_, len); r.err) return r.err;
    if (Error e = open("AEAD Resp Header Len Key", "AEAD Resp Header Len IV", len)) return e;
    std::vector<uint8_t> head(size_t(len[0]) << 8 | len[1]);
    head.resize(head.size() + 16);
    if (auto r = runtime::ReadFull(*inner_, head); r.err) return r.err;
    // Only the seal is checked: servers in use do not echo V reliably in
    // this form, and the seal already binds the answer to this request.
    if (Error e = open("AEAD Resp Header Key", "AEAD Resp Header IV", head)) return e;
  } else {
    key = md5Key(requestKey_);
    iv = md5Key(requestNonce_);
    legacy = std::make_shared<CFBStream>(key, iv, false);
    uint8_t head[4];
    if (auto r = runtime::ReadFull(*inner_, head); r.err) return r.err;
    legacy->Apply(head);
    // This form has no seal, so the echoed byte is the check that the response belongs to the
    // request.
    if (head[0] != responseHeader_) return errBadResponse;
    // head[3] counts trailing bytes that are dropped. They still go through the cipher, which the
    // body reader may take over and which must stay in step.
    std::vector<uint8_t> skip(head[3]);
    if (!skip.empty()) {
      if (auto r = runtime::ReadFull(*inner_, skip); r.err) return r.err;
      legacy->Apply(skip);
    }
  }
  // Lengths use the request key and nonce even in this direction; key and iv cover the body.
  reader_ = std::make_unique<BodyReader>(*inner_, std::move(legacy), requestKey_, requestNonce_, key, iv,
                                         security_, option_);
  return {};
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (!reader_) {
    if (Error e = ReadResponse()) return {0, e};
  }
  return reader_->Read(p);
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  if (!writer_) {
    // Sends the header even when p is empty, and p along with it otherwise.
    if (Error e = WriteHandshake(p)) return {0, e};
    return {p.size(), {}};
  }
  if (p.empty()) return {0, {}};
  scratch_.clear();
  if (Error e = writer_->Encode(p, scratch_)) return {0, e};
  auto r = inner_->Write(scratch_);
  if (r.err) return {0, r.err};
  return {p.size(), {}};
}

Result<std::span<uint8_t>> Conn::ReadChunk() {
  if (!reader_) {
    if (Error e = ReadResponse()) return e;
  }
  return reader_->ReadChunk();
}

namespace {

net::Addr udpAddr(const Destination& d) {
  if (!d.IsFqdn()) return net::Addr::Udp({d.ip, d.port});
  return net::Addr::Named("udp", net::JoinHostPort(d.fqdn, std::to_string(d.port)));
}

}  // namespace

// Responses carry no address, so source_ is fixed to the dialed destination and reported for each
// packet.
PacketConn::PacketConn(std::shared_ptr<Conn> conn, Destination dest)
    : conn_(std::move(conn)), source_(udpAddr(dest)) {}

net::PacketResult PacketConn::ReadFrom(std::span<uint8_t> p) {
  auto c = conn_->ReadChunk();
  if (!c) return {0, {}, c.error()};
  // The whole chunk is already read, so a packet too big for p is dropped
  // and the stream stays at a chunk boundary for the next read.
  if (c->size() > p.size()) {
    return {0,
            {},
            Error::WithCause(fmt::format("short buffer: vmess packet need {}", c->size()),
                             runtime::ErrShortBuffer)};
  }
  std::memcpy(p.data(), c->data(), c->size());
  return {c->size(), source_, {}};
}

IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  // A bigger datagram would leave as several chunks, which the server
  // delivers as several datagrams: refuse it instead.
  if (p.size() > MaxPacketSize(conn_->Security())) return {0, ErrPacketTooLarge};
  // Conn::Write uses one scratch_ and running counters, so two datagrams must not be encoded at
  // once.
  std::lock_guard lk(writeMu_);
  if (p.empty()) {
    // An empty datagram is one empty chunk; the AEAD securities seal it.
    if (conn_->Security() == SecurityNone) return {0, {}};
  }
  return conn_->Write(p);
}

// Sends the header at once, so a write failure shows up here and a peer that speaks first can
// answer before the caller writes.
Result<std::shared_ptr<Conn>> DialConn(const ClientPtr& c, net::ConnPtr conn, const Destination& d) {
  auto vc = std::make_shared<Conn>(c, std::move(conn), CommandTCP, d);
  if (Error e = vc->WriteHandshake({})) return e;
  return vc;
}

// No I/O happens here: the header waits for the first Write and travels with its payload.
std::shared_ptr<Conn> DialEarlyConn(const ClientPtr& c, net::ConnPtr conn, const Destination& d) {
  return std::make_shared<Conn>(c, std::move(conn), CommandTCP, d);
}

Result<std::shared_ptr<PacketConn>> DialPacketConn(const ClientPtr& c, net::ConnPtr conn,
                                                   const Destination& d) {
  auto vc = std::make_shared<Conn>(c, std::move(conn), CommandUDP, d);
  if (Error e = vc->WriteHandshake({})) return e;
  return std::make_shared<PacketConn>(vc, d);
}

std::shared_ptr<PacketConn> DialEarlyPacketConn(const ClientPtr& c, net::ConnPtr conn, const Destination& d) {
  // d is needed twice, as the request's destination and as the packets' source.
  return std::make_shared<PacketConn>(std::make_shared<Conn>(c, std::move(conn), CommandUDP, d), d);
}

}  // namespace zantor::protocol::vmess
