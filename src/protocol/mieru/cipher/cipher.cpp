/*
 * Derives XChaCha20-Poly1305 keys from a password and the clock, and seals and opens messages with
 * them. A password and time go through getCiphers, which takes a list of three ciphers from the
 * process-wide cache or derives it from SaltsFromTime and NewKey. Cached ciphers are shared
 * between callers, so BlockCipherFromPassword and TryDecrypt hand out a bare() copy, whose mode,
 * user name and nonce pattern the caller may then set. Those settings shape the next fresh nonce;
 * in implicit mode both ends afterwards count up from it, so messages must be opened in the order
 * they were sealed.
 */
#include "protocol/mieru/cipher/cipher.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/xsync/map.h"
#include "platform/crypto/hkdf.h"
#include "platform/encoding/hex.h"
#include "protocol/mieru/common/panic.h"
#include "protocol/mieru/common/printable.h"
#include "protocol/mieru/rng/rng.h"
#include "runtime/io.h"

namespace zantor::protocol::mieru::cipher {

namespace crypto = platform::crypto;
using common::Panic;
using common::WallTime;

namespace {

// Allocated once and not freed, so the reference stays valid even while other statics are being
// destroyed at exit.
const Error& errCapacity() {
  static const Error* e = new Error(Error::New("destination capacity is too small"));
  return *e;
}

const Error& errShortCiphertext() {
  static const Error* e = new Error(Error::New("ciphertext is smaller than nonce size"));
  return *e;
}

std::atomic<uint64_t> derivations{0};

// Letters and digits for printable-subset nonces; 64 entries so a byte's
// low six bits pick one.
constexpr char kPrintableSubset[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789AZ";

// Hashes the user name followed by the first 16 nonce bytes with SHA-256 and keeps the first 4
// digest bytes. The caller must have checked that the nonce holds those 16 bytes. out may point
// into the same nonce's tail, since the digest is finished in d before anything is copied.
void userHint(std::string_view user, ByteView nonce, uint8_t out[kUserHintLen]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t d[32];
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, user.data(), user.size());
  EVP_DigestUpdate(ctx, nonce.data(), 16);
  EVP_DigestFinal_ex(ctx, d, nullptr);
  EVP_MD_CTX_free(ctx);
  std::memcpy(out, d, kUserHintLen);
}

// Writes the hint of user over the nonce's first 16 bytes into its last 4.
void addUserHintToNonce(const std::string& user, std::span<uint8_t> nonce) {
  // Without a user name the last four bytes keep whatever newNonceTo put there.
  if (user.empty()) return;
  if (user.size() > kMaxUserNameLen)
    Panic(fmt::format("user name length {} exceeds maximum {}", user.size(), kMaxUserNameLen));
  // 20 is the 16 hashed bytes plus the 4 of the hint: any shorter and writing the hint would
  // change bytes it was computed from, and CheckUserFromHint could not reproduce it.
  if (nonce.size() < kMinNonceLenForHint) Panic(fmt::format("nonce length {} is too short", nonce.size()));
  userHint(user, nonce, nonce.data() + nonce.size() - kUserHintLen);
}

// The number of leading nonce bytes a printable pattern rewrites.
size_t rewriteLen(const appctl::NoncePattern& p) {
  // The upper bound is capped at the nonce size and the lower bound at the upper one. An absent
  // maxLen counts as 0, so nothing is rewritten; a minLen above maxLen gives exactly maxLen.
  int64_t hi = std::min<int64_t>(kDefaultNonceSize, p.maxLen.value_or(0));
  int64_t lo = std::min<int64_t>(hi, p.minLen.value_or(0));
  if (hi <= 0) return 0;
  if (lo < 0) lo = 0;
  if (hi == lo) return static_cast<size_t>(lo);
  // Both ends are included: minLen 8 and maxLen 12 give 8 + Uniform(5), a length from 8 to 12.
  return static_cast<size_t>(lo + static_cast<int64_t>(rng::Uniform(static_cast<uint64_t>(hi - lo + 1))));
}

class aeadBlockCipher final : public BlockCipher, public std::enable_shared_from_this<aeadBlockCipher> {
 public:
  static Result<std::shared_ptr<aeadBlockCipher>> New(ByteView key) {
    // The length must be settled first, because the memcpy below reads exactly kDefaultKeyLen
    // bytes from key.
    if (key.size() != kDefaultKeyLen)
      return Error::Wrap(Error::New(fmt::format("XChaCha20-Poly1305 key length is {} bytes, want {} bytes",
                                                key.size(), kDefaultKeyLen)),
                         "newXChaCha20Poly1305BlockCipher() failed");
    auto aead = crypto::Aead::New(crypto::AeadKind::XChaCha20Poly1305, key);
    if (!aead) return Error::Wrap(aead.error(), "newXChaCha20Poly1305BlockCipher() failed");
    auto c = std::shared_ptr<aeadBlockCipher>(new aeadBlockCipher(std::move(*aead)));
    // The raw key is kept next to the AEAD instance so that bare() can build further ciphers from
    // it.
    std::memcpy(c->key_.data(), key.data(), kDefaultKeyLen);
    return c;
  }

  // A new cipher with the same key and nothing else (explicit mode, no
  // context, no pattern). Each cipher keeps its own AEAD instance: building
  // one costs a key copy, and no two ciphers' locks ever guard one instance.
  std::shared_ptr<aeadBlockCipher> bare() const {
    auto c = New(key_);
    // key_ already built this cipher, so a failure here counts as a programming error and not as
    // something to report to the caller.
    if (!c) Panic("invalid AEAD type");
    return *c;
  }

  struct BlockContext BlockContext() override {
    std::lock_guard lk(mu_);
    return ctx_;
  }

  // Holds mu_ while copying, which works because bare() takes no lock. The new cipher is not yet
  // visible to anyone else, so its fields are set without its own lock. noncePatternApplied_ is
  // left out of the copy on purpose of the contract: the clone starts with it false.
  std::shared_ptr<BlockCipher> Clone() override {
    std::lock_guard lk(mu_);
    if (aeadType_ != AEADType::XChaCha20Poly1305) Panic("invalid AEAD type");
    auto c = bare();
    c->enableImplicitNonce_ = enableImplicitNonce_;
    c->implicitNonce_ = implicitNonce_;
    c->ctx_ = ctx_;
    c->noncePattern_ = noncePattern_;
    return c;
  }

  // Needs no lock: key_ is written in New before the cipher is handed out and does not change
  // afterwards.
  std::shared_ptr<BlockCipher> CloneStatelessFast() override { return bare(); }

  Result<Bytes> Decrypt(ByteView ciphertext) override {
    std::lock_guard lk(mu_);
    ByteView nonce, sealed;
    if (Error e = decryptNonce(ciphertext, nonce, sealed)) return e;
    // A sealed part shorter than the tag gives size 0 instead of wrapping the unsigned
    // subtraction. With an explicit nonce, a 140-byte message leaves 116 sealed bytes and 100 of
    // plaintext.
    Bytes out(sealed.size() >= kDefaultOverhead ? sealed.size() - kDefaultOverhead : 0);
    if (Error e = aead_.Open(out, nonce, sealed, {})) return Error::Wrap(e, "cipher.AEAD.Open() failed");
    return out;
  }

  Result<size_t> DecryptTo(ByteView ciphertext, std::span<uint8_t> out) override {
    std::lock_guard lk(mu_);
    ByteView nonce, sealed;
    if (Error e = decryptNonce(ciphertext, nonce, sealed)) return e;
    size_t n = sealed.size() >= kDefaultOverhead ? sealed.size() - kDefaultOverhead : 0;
    if (out.size() < n) return errCapacity();
    // The nonce may be overwritten by an in-place open; keep a copy.
    uint8_t nonceCopy[kDefaultNonceSize];
    std::memcpy(nonceCopy, nonce.data(), kDefaultNonceSize);
    if (Error e = aead_.Open(out.first(n), ByteView(nonceCopy, kDefaultNonceSize), sealed, {}))
      return Error::Wrap(e, "cipher.AEAD.Open() failed");
    return n;
  }

  // Reads neither the mode nor the implicit nonce, so a trial on a shared cipher leaves no trace
  // in it. ciphertext must not point into dst, because the resize may move dst's storage.
  Error DecryptStatelessTo(ByteView ciphertext, Bytes& dst) override {
    if (ciphertext.size() < kDefaultNonceSize) return errShortCiphertext();
    ByteView nonce = ciphertext.first(kDefaultNonceSize), sealed = ciphertext.subspan(kDefaultNonceSize);
    size_t n = sealed.size() >= kDefaultOverhead ? sealed.size() - kDefaultOverhead : 0;
    size_t at = dst.size();
    dst.resize(at + n);
    Error e;
    {
      // The AEAD instance is this cipher's alone; the lock keeps one use of
      // it at a time (concurrent trial decryptions share cached ciphers).
      std::lock_guard lk(mu_);
      e = aead_.Open(std::span(dst).subspan(at, n), nonce, sealed, {});
    }
    // Cuts off the room added above, so a failed trial leaves dst at its old length and TryDecrypt
    // can go on to the next cipher at the same offset.
    if (e) dst.resize(at);
    return e;
  }

  Result<Bytes> DecryptWithNonce(ByteView ciphertext, ByteView nonce) override {
    std::lock_guard lk(mu_);
    // An outside nonce has no place in implicit mode, where the nonce of each message follows from
    // the one before.
    if (enableImplicitNonce_)
      return Error::New("DecryptWithNonce() is not supported when implicit nonce is enabled");
    if (nonce.size() != kDefaultNonceSize)
      return Error::New(fmt::format("want nonce size {}, got {}", kDefaultNonceSize, nonce.size()));
    Bytes out(ciphertext.size() >= kDefaultOverhead ? ciphertext.size() - kDefaultOverhead : 0);
    if (Error e = aead_.Open(out, nonce, ciphertext, {})) return Error::Wrap(e, "cipher.AEAD.Open() failed");
    return out;
  }

  Result<size_t> Encrypt(std::span<uint8_t> dst, ByteView plaintext) override {
    std::lock_guard lk(mu_);
    // A nonce is written out for each explicit message, but only for the first one in implicit
    // mode. For 100 bytes of plaintext, need is 140 with a nonce and 116 without.
    bool emit = !enableImplicitNonce_ || implicitNonce_.empty();
    size_t need = plaintext.size() + kDefaultOverhead + (emit ? kDefaultNonceSize : 0);
    // Checked before the counter moves or a nonce is drawn, so the caller can retry with a larger
    // buffer and stay in step with the peer.
    if (dst.size() < need) return errCapacity();
    uint8_t nonce[kDefaultNonceSize];
    size_t at = 0;
    if (enableImplicitNonce_ && !implicitNonce_.empty()) {
      // implicitNonce_ holds the last nonce used, so it is moved on before use. decryptNonce does
      // the same, which keeps both directions' ends equal.
      IncrementNonce(implicitNonce_);
      std::memcpy(nonce, implicitNonce_.data(), kDefaultNonceSize);
    } else if (enableImplicitNonce_) {
      Bytes fresh(kDefaultNonceSize);
      if (Error e = newNonceTo(fresh)) return Error::Wrap(e, "newNonce() failed");
      // The hint goes in after the pattern has shaped the nonce: it is computed over the shaped
      // bytes, and a pattern covering all 24 bytes cannot overwrite it.
      addUserHintToNonce(ctx_.UserName, fresh);
      implicitNonce_ = fresh;
      std::memcpy(nonce, fresh.data(), kDefaultNonceSize);
      at = kDefaultNonceSize;
    } else {
      // Explicit mode draws a new nonce for each message and stores none, so messages can be
      // opened in any order.
      if (Error e = newNonceTo(std::span(nonce, kDefaultNonceSize))) return Error::Wrap(e, "newNonceTo() failed");
      addUserHintToNonce(ctx_.UserName, std::span(nonce, kDefaultNonceSize));
      at = kDefaultNonceSize;
    }
    // Seal before writing the nonce: plaintext may sit where the nonce goes
    // only when nothing is emitted, and right after it when one is.
    if (Error e = aead_.Seal(dst.subspan(at, plaintext.size() + kDefaultOverhead),
                             ByteView(nonce, kDefaultNonceSize), plaintext, {}))
      return e;
    if (at) std::memcpy(dst.data(), nonce, kDefaultNonceSize);
    return need;
  }

  // The nonce is neither shaped, given a hint nor written to dst; the caller must deliver it to
  // the peer. It must not repeat under the same key, as the AEAD's protection depends on that.
  Result<size_t> EncryptWithNonce(std::span<uint8_t> dst, ByteView nonce, ByteView plaintext) override {
    std::lock_guard lk(mu_);
    if (enableImplicitNonce_)
      return Error::New("EncryptWithNonce() is not supported when implicit nonce is enabled");
    if (nonce.size() != kDefaultNonceSize)
      return Error::New(fmt::format("want nonce size {}, got {}", kDefaultNonceSize, nonce.size()));
    size_t need = plaintext.size() + kDefaultOverhead;
    if (dst.size() < need) return errCapacity();
    if (Error e = aead_.Seal(dst.first(need), nonce, plaintext, {})) return e;
    return need;
  }

  bool IsStateless() override {
    std::lock_guard lk(mu_);
    return !enableImplicitNonce_;
  }

  std::optional<appctl::NoncePattern> NoncePattern() override {
    std::lock_guard lk(mu_);
    return noncePattern_;
  }

  size_t NonceSize() const override { return kDefaultNonceSize; }
  size_t Overhead() const override { return kDefaultOverhead; }

  // Takes effect at the next fresh nonce. In implicit mode that is the first message only, so the
  // user name has to be set before it is sealed.
  void SetBlockContext(struct BlockContext ctx) override {
    std::lock_guard lk(mu_);
    ctx_ = std::move(ctx);
  }

  void SetImplicitNonceMode(bool enable) override {
    std::lock_guard lk(mu_);
    enableImplicitNonce_ = enable;
    // An empty implicitNonce_ marks that no message has passed yet, so after implicit mode is
    // turned on again the next message carries a nonce. Enabling the mode when it is already on
    // keeps the current counter.
    if (!enable) implicitNonce_.clear();
  }

  void SetNoncePattern(const appctl::NoncePattern* pattern) override {
    std::lock_guard lk(mu_);
    if (pattern) {
      noncePattern_ = *pattern;
    } else {
      noncePattern_.reset();
    }
  }

 private:
  explicit aeadBlockCipher(crypto::Aead aead) : aead_(std::move(aead)) {}

  // Splits a message into its nonce and sealed part by the mode, and moves
  // the implicit nonce on (it stays moved even when opening fails).
  Error decryptNonce(ByteView ciphertext, ByteView& nonce, ByteView& sealed) {
    // Explicit mode, or the first message in implicit mode: the leading 24 bytes are the nonce.
    if (!enableImplicitNonce_ || implicitNonce_.empty()) {
      if (ciphertext.size() < kDefaultNonceSize) return errShortCiphertext();
      nonce = ciphertext.first(kDefaultNonceSize);
      sealed = ciphertext.subspan(kDefaultNonceSize);
      if (enableImplicitNonce_) {
        implicitNonce_.assign(nonce.begin(), nonce.end());
        // Points the view at the stored copy, which an in-place open of the message does not
        // overwrite.
        nonce = implicitNonce_;
      }
      return {};
    }
    // Later implicit messages are sealed data from the first byte. The counter is the only link to
    // the sender, so a lost or reordered message would put the two ends out of step.
    IncrementNonce(implicitNonce_);
    nonce = implicitNonce_;
    sealed = ciphertext;
    return {};
  }

  // A fresh nonce: random bytes, then the nonce pattern's shaping.
  Error newNonceTo(std::span<uint8_t> nonce) {
    if (nonce.size() < kDefaultNonceSize) return errCapacity();
    if (RAND_bytes(nonce.data(), static_cast<int>(kDefaultNonceSize)) != 1)
      return Error::New("crypto/rand: random source failed");
    if (!noncePattern_) return {};
    const auto& p = *noncePattern_;
    // In explicit mode only the first nonce is shaped, unless the pattern asks for all packets;
    // the later ones stay random. Implicit mode skips this test, as it draws a fresh nonce only
    // when a direction starts.
    if (!enableImplicitNonce_ && noncePatternApplied_ && !p.applyToAllUDPPacket.value_or(false)) return {};
    switch (p.type.value_or(appctl::NonceType::NONCE_TYPE_RANDOM)) {
      case appctl::NonceType::NONCE_TYPE_PRINTABLE: {
        size_t n = rewriteLen(p);
        common::ToPrintableChar(nonce, 0, n);
        break;
      }
      case appctl::NonceType::NONCE_TYPE_PRINTABLE_SUBSET: {
        size_t n = rewriteLen(p);
        // The low six bits index the table: byte 0xC1 gives 1, which is 'B'. A and Z are in the
        // table twice, so they come up twice as often as the other characters.
        for (size_t i = 0; i < n; i++) nonce[i] = static_cast<uint8_t>(kPrintableSubset[nonce[i] & 63]);
        break;
      }
      case appctl::NonceType::NONCE_TYPE_FIXED: {
        // With no strings to choose from the nonce stays random, and Uniform is not called with 0.
        if (p.customHexStrings.empty()) break;
        const auto& s = p.customHexStrings[rng::Uniform(p.customHexStrings.size())];
        auto b = platform::encoding::HexDecode(s);
        // The strings must be valid hex by the time they reach this point, since a bad one panics
        // instead of returning an error.
        if (!b) Panic(fmt::format("fail to decode hex string: {}", b.error().Text()));
        // Only a prefix is replaced: a 4-byte string leaves 20 random bytes after it, and one
        // longer than 24 bytes is cut.
        std::memcpy(nonce.data(), b->data(), std::min(b->size(), kDefaultNonceSize));
        break;
      }
      default:
        break;
    }
    noncePatternApplied_ = true;
    return {};
  }

  crypto::Aead aead_;
  AEADType aeadType_ = AEADType::XChaCha20Poly1305;
  std::array<uint8_t, kDefaultKeyLen> key_{};
  bool enableImplicitNonce_ = false;
  Bytes implicitNonce_;
  // Guards the use of aead_ and the mode, nonce, context and pattern fields. The private helpers
  // decryptNonce and newNonceTo expect it to be held already and would deadlock if they took it.
  std::mutex mu_;
  struct BlockContext ctx_;
  std::optional<appctl::NoncePattern> noncePattern_;
  bool noncePatternApplied_ = false;
};

::zantor::common::xsync::Map<std::string, std::shared_ptr<const cachedCiphers>>& cipherCache() {
  // Never destroyed: a task may still dial while the process exits.
  static auto* m = new ::zantor::common::xsync::Map<std::string, std::shared_ptr<const cachedCiphers>>();
  return *m;
}

// Copies by length, so passwords containing zero bytes keep distinct cache keys.
std::string passwordKey(ByteView password) {
  return std::string(reinterpret_cast<const char*>(password.data()), password.size());
}

// Builds the list in salt order, so index 0 is the previous epoch, 1 the current and 2 the next;
// BlockCipherFromPassword relies on index 1. Any failure drops the whole list, so a partial one is
// not cached.
Result<std::shared_ptr<const cachedCiphers>> newBlockCipherList(ByteView password, WallTime t) {
  auto salts = SaltsFromTime(t);
  auto list = std::make_shared<cachedCiphers>();
  for (size_t i = 0; i < salts.size(); i++) {
    auto key = NewKey(password, salts[i]);
    if (!key) return Error::Wrap(key.error(), "NewKey() failed");
    auto c = aeadBlockCipher::New(*key);
    // The cipher has taken its own copy by now. Wiping before the error check clears this buffer
    // on the failing path too.
    crypto::Wipe(*key);
    if (!c) return c.error();
    list->cipherList[i] = *c;
  }
  list->createTime = t;
  list->epoch = KeyEpoch(t);
  derivations.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const cachedCiphers>(std::move(list));
}

// The cached list for password at t, derived again when the epoch changed or
// the entry outlived its jittered lifetime.
Result<std::shared_ptr<const cachedCiphers>> getCiphers(ByteView password, WallTime t) {
  std::string k = passwordKey(password);
  if (auto [entry, ok] = cipherCache().Load(k); ok) {
    // Drawn anew at each lookup: with a jitter of 2000 ms the entry serves until it is 28 s old.
    // The epoch is compared as well, because an entry only seconds old may straddle an epoch
    // change.
    auto jitter = std::chrono::milliseconds(rng::Uniform(5000));
    if (entry->epoch == KeyEpoch(t) && t <= entry->createTime + kCacheLifetime - jitter) return entry;
  }
  auto list = newBlockCipherList(password, t);
  // The cause is named by its text only: callers see one fixed error.
  if (!list) return Error::New("newBlockCipherList() failed: " + list.error().Text());
  // No lock spans the lookup and this store, so callers that miss together may each derive a list.
  // The lists hold the same keys for the same epoch, and shared ownership keeps a replaced one
  // alive for its users.
  cipherCache().Store(k, *list);
  return *list;
}

}  // namespace

void IncrementNonce(std::span<uint8_t> nonce) {
  // Starts at the last byte and moves left only while a byte wraps to 0: 01 FF becomes 02 00,
  // while 01 02 stops at once as 01 03.
  for (size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

int64_t KeyEpoch(WallTime t) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  constexpr int64_t interval = duration_cast<nanoseconds>(KeyRefreshInterval).count();
  // Floor division, so times before 1970 round the same way.
  int64_t shifted = ns + interval / 2;
  int64_t q = shifted / interval;
  // C++ division truncates toward zero, so a negative remainder needs one step down. At -70 s the
  // shifted value is -10 s: the quotient 0 becomes -1 and the epoch -120. At 1000 s, 1060 / 120
  // gives 8 and the epoch 960.
  if (shifted % interval < 0) q--;
  return q * (interval / 1'000'000'000);
}

std::array<Bytes, 3> SaltsFromTime(WallTime t) {
  int64_t r = KeyEpoch(t);
  std::array<Bytes, 3> out;
  // For epoch 960 these are 840, 960 and 1080. Covering the neighbours lets two ends whose clocks
  // fall in adjacent epochs still find a common key.
  int64_t secs[3] = {r - 120, r, r + 120};
  for (size_t i = 0; i < 3; i++) {
    uint8_t be[8];
    uint64_t v = static_cast<uint64_t>(secs[i]);
    // Fills from the last byte backwards, taking the low byte of v each time, so the byte order
    // does not depend on the host.
    for (int j = 7; j >= 0; j--, v >>= 8) be[j] = static_cast<uint8_t>(v);
    out[i].resize(32);
    EVP_Digest(be, sizeof be, out[i].data(), nullptr, EVP_sha256(), nullptr);
  }
  return out;
}

Result<Bytes> NewKey(ByteView password, ByteView salt) {
  if (password.empty()) return Error::New("password is empty");
  return crypto::Pbkdf2(crypto::Hash::Sha256, password, salt, kDefaultIter, kDefaultKeyLen);
}

Result<BlockCipherPtr> BlockCipherFromPassword(ByteView password, bool stateless) {
  auto list = getCiphers(password, common::Now());
  if (!list) return list.error();
  auto current = std::static_pointer_cast<aeadBlockCipher>((*list)->cipherList[1]);
  // Works on a copy because the cached cipher is shared: switching that one to implicit mode would
  // mix the counters of unrelated connections. The cast holds since newBlockCipherList stores
  // nothing but aeadBlockCipher.
  auto c = current->bare();
  if (!stateless) c->SetImplicitNonceMode(true);
  return BlockCipherPtr(std::move(c));
}

// A match narrows the search but proves nothing, as four bytes can agree by chance; opening the
// message decides. An empty user panics here, whereas sealing simply leaves the hint out.
bool CheckUserFromHint(std::string_view user, ByteView nonce) {
  if (user.empty()) Panic("user is empty");
  if (user.size() > kMaxUserNameLen)
    Panic(fmt::format("user name length {} exceeds maximum {}", user.size(), kMaxUserNameLen));
  if (nonce.size() < kMinNonceLenForHint) Panic(fmt::format("nonce length {} is too short", nonce.size()));
  uint8_t hint[kUserHintLen];
  userHint(user, nonce, hint);
  return std::memcmp(hint, nonce.data() + nonce.size() - kUserHintLen, kUserHintLen) == 0;
}

Result<std::pair<BlockCipherPtr, Bytes>> StatelessDecryptor::TryDecrypt(ByteView ciphertext, Bytes* dst) {
  WallTime now = common::Now();
  auto list = ciphers_.load();
  // Only the epoch is compared, so this decryptor keeps its list for the whole epoch and consults
  // the shared cache just when it changes. Concurrent calls may both refresh; either list will do.
  if (!list || list->epoch != KeyEpoch(now)) {
    auto fresh = getCiphers(runtime::AsBytes(password_), now);
    if (!fresh) return fresh.error();
    list = *fresh;
    ciphers_.store(list);
  }
  Bytes local;
  Bytes& out = dst ? *dst : local;
  if (!dst && ciphertext.size() >= kDefaultNonceSize + kDefaultOverhead)
    out.reserve(ciphertext.size() - kDefaultNonceSize - kDefaultOverhead);
  // Marks where this message's plaintext starts, so bytes already in dst are kept and stay out of
  // the returned copy.
  size_t at = out.size();
  for (const auto& c : list->cipherList) {
    // A true Error means this epoch's key did not open the message. Input too short for a nonce
    // fails for all three and ends in the same fixed error below.
    if (c->DecryptStatelessTo(ciphertext, out)) continue;
    // The caller gets a cipher of its own and may set its mode or context without touching the
    // cached one.
    auto winner = std::static_pointer_cast<aeadBlockCipher>(c)->bare();
    return std::pair<BlockCipherPtr, Bytes>(std::move(winner), Bytes(out.begin() + at, out.end()));
  }
  return Error::New("unable to decrypt from supplied cipher blocks");
}

const ClientCipherMetrics& ClientMetrics() {
  static const auto* m = new ClientCipherMetrics{
      metrics::RegisterCounter("cipher - client", "DirectDecrypt"),
      metrics::RegisterCounter("cipher - client", "FailedDirectDecrypt"),
  };
  return *m;
}

const ServerCipherMetrics& ServerMetrics() {
  static const auto* m = new ServerCipherMetrics{
      metrics::RegisterCounter("cipher - server", "DirectDecrypt"),
      metrics::RegisterCounter("cipher - server", "FailedDirectDecrypt"),
      metrics::RegisterCounter("cipher - server", "IterateDecrypt"),
      metrics::RegisterCounter("cipher - server", "FailedIterateDecrypt"),
      metrics::RegisterCounter("cipher - server", "HintMatchDecrypt"),
      metrics::RegisterCounter("cipher - server", "FailedHintMatchDecrypt"),
  };
  return *m;
}

namespace {
// The comma expression runs both functions during static initialization, so the counters are
// registered even if no cipher is ever used.
[[maybe_unused]] const bool cipherMetricsRegisteredAtStart = (ClientMetrics(), ServerMetrics(), true);
}  // namespace

// Relaxed order is enough, since the number stands alone and no other data is published through
// it.
uint64_t DerivationCount() {
  return derivations.load(std::memory_order_relaxed);
}

}  // namespace zantor::protocol::mieru::cipher
