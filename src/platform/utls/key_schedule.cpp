/*
 * Derives the keys of a TLS connection from its shared secrets and handshake messages. Transcript
 * reduces the messages to a hash, and the caller passes that hash into KeySchedule13, which never
 * sees the messages themselves. The schedule is a one-way chain, early secret to handshake secret
 * to master secret, so SetSharedSecret, DeriveHandshakeSecrets and DeriveApplicationSecrets must
 * run in that order. A PSK has to be set before the shared secret. The secrets that come out feed
 * DeriveTrafficKeys, FinishedMac, TicketPsk and Export.
 */
#include "platform/utls/key_schedule.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/crypto/hkdf.h"

namespace zantor::platform::utls {

namespace {
// Whatever is not Sha256 maps to Sha384, so a new Hash value would need its own case here.
crypto::Hash CryptoHash(Hash h) {
  return h == Hash::Sha256 ? crypto::Hash::Sha256 : crypto::Hash::Sha384;
}
}  // namespace

Bytes Hmac(Hash h, ByteView key, ByteView data) {
  return crypto::Hmac(CryptoHash(h), key, data);
}

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  return crypto::HkdfExtract(CryptoHash(h), salt, ikm);
}

Bytes HkdfExpand(Hash h, ByteView prk, ByteView info, size_t len) {
  // The schedule asks only for secrets, keys and ivs, far below the limit;
  // an empty result would fail the cipher set-up that follows.
  auto out = crypto::HkdfExpand(CryptoHash(h), prk, info, len);
  return out ? std::move(*out) : Bytes();
}

Bytes HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, size_t len) {
  // Labels and lengths here are the schedule's own, always in range.
  auto out = crypto::HkdfExpandLabel(CryptoHash(h), secret, label, context, len);
  return out ? std::move(*out) : Bytes();
}

// Chains A(i) = HMAC(secret, A(i-1)), starting from label plus seed, and outputs HMAC(secret, A(i)
// + label + seed) per round. For 48 bytes with SHA-256, two rounds give 64 bytes, and the last 16
// are cut off.
Bytes Prf12(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t len) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Bytes a = Hmac(h, secret, ls), out;
  while (out.size() < len) {
    Bytes in = a;
    in.insert(in.end(), ls.begin(), ls.end());
    Bytes p = Hmac(h, secret, in);
    out.insert(out.end(), p.begin(), p.end());
    a = Hmac(h, secret, a);
  }
  out.resize(len);
  return out;
}

void Wipe(Bytes& b) {
  crypto::Wipe(b);
}

Transcript::~Transcript() {
  EVP_MD_CTX_free(ctx_);
}

void Transcript::SetHash(Hash h) {
  // The first hash chosen stays: a second call must not restart the digest, as the buffered
  // messages are gone by then.
  if (ctx_) return;
  hash_ = h;
  ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, HashMd(h), nullptr);
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
  pending_.clear();
}

void Transcript::Add(ByteView msg) {
  if (keep_) kept_.insert(kept_.end(), msg.begin(), msg.end());
  if (ctx_) {
    EVP_DigestUpdate(ctx_, msg.data(), msg.size());
  } else {
    pending_.insert(pending_.end(), msg.begin(), msg.end());
  }
}

// Finalizing ends a digest context, so the work is done on a copy and messages can still be added
// afterwards. Before SetHash the buffered messages are hashed with the current hash_.
Bytes Transcript::Sum() const {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (ctx_) {
    EVP_MD_CTX_copy_ex(c, ctx_);
  } else {
    EVP_DigestInit_ex(c, HashMd(hash_), nullptr);
    EVP_DigestUpdate(c, pending_.data(), pending_.size());
  }
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  out.resize(n);
  return out;
}

Bytes Transcript::SumWith(Hash h, ByteView extra) const {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (ctx_ && h == hash_) {
    EVP_MD_CTX_copy_ex(c, ctx_);
  } else {
    EVP_DigestInit_ex(c, HashMd(h), nullptr);
    EVP_DigestUpdate(c, pending_.data(), pending_.size());
  }
  // extra goes into the temporary context only, so the transcript can later take the complete
  // message.
  EVP_DigestUpdate(c, extra.data(), extra.size());
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  out.resize(n);
  return out;
}

// The digest context changes owner along with the rest, so each destructor still frees exactly one
// context.
void Transcript::Swap(Transcript& o) noexcept {
  std::swap(hash_, o.hash_);
  std::swap(ctx_, o.ctx_);
  pending_.swap(o.pending_);
  std::swap(keep_, o.keep_);
  kept_.swap(o.kept_);
}

void Transcript::ReplaceWithMessageHash() {
  // The old hash has to be taken before the state is dropped, because it becomes the body of the
  // new message. With SHA-256 that message is 36 bytes: type, three length bytes and 32 of hash.
  Bytes h = Sum();
  EVP_MD_CTX_free(ctx_);
  // SetHash returns at once while a context is set, so this must be null for the restart below.
  ctx_ = nullptr;
  pending_.clear();
  Hash keep = hash_;
  Builder b;
  b.U8(254);  // message_hash
  b.U24(uint32_t(h.size()));
  b.Append(h);
  SetHash(keep);
  Add(b.Out());
}

KeySchedule13::~KeySchedule13() {
  for (Bytes* b : {&early_, &hs_, &master_, &cHs_, &sHs_, &cAp_, &sAp_, &exp_, &res_}) Wipe(*b);
}

// The hash of no input at all, which is not the same as an empty context: it has the full hash
// length.
Bytes KeySchedule13::EmptyHash() const {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(nullptr, 0, out.data(), &n, HashMd(hash_), nullptr);
  out.resize(n);
  return out;
}

Bytes KeySchedule13::DeriveSecret(ByteView secret, std::string_view label, ByteView hash) const {
  return HkdfExpandLabel(hash_, secret, label, hash, HashSize(hash_));
}

// Without a PSK the input is a hash length of zeros, 32 bytes for SHA-256. The empty salt acts as
// zeros too, since HMAC pads its key with them.
void KeySchedule13::SetPsk(ByteView psk) {
  Bytes zeros(HashSize(hash_), 0);
  Wipe(early_);
  early_ = HkdfExtract(hash_, {}, psk.empty() ? ByteView(zeros) : psk);
}

// Reads the early secret, so SetPsk must come first. The two labels keep a resumption binder from
// passing as an external one.
Bytes KeySchedule13::BinderKey(bool resumption) const {
  return DeriveSecret(early_, resumption ? "res binder" : "ext binder", EmptyHash());
}

void KeySchedule13::SetSharedSecret(ByteView ecdhe) {
  // An empty early secret means no PSK was set, and the chain then starts from zeros.
  if (early_.empty()) SetPsk({});
  Bytes derived = DeriveSecret(early_, "derived", EmptyHash());
  hs_ = HkdfExtract(hash_, derived, ecdhe);
  Wipe(derived);
}

void KeySchedule13::DeriveHandshakeSecrets(ByteView th) {
  cHs_ = DeriveSecret(hs_, "c hs traffic", th);
  sHs_ = DeriveSecret(hs_, "s hs traffic", th);
  Bytes derived = DeriveSecret(hs_, "derived", EmptyHash());
  Bytes zeros(HashSize(hash_), 0);
  // The master secret depends on the handshake secret alone, so it can be made now, before the
  // transcript reaches the server's Finished.
  master_ = HkdfExtract(hash_, derived, zeros);
  Wipe(derived);
}

void KeySchedule13::DeriveApplicationSecrets(ByteView th) {
  cAp_ = DeriveSecret(master_, "c ap traffic", th);
  sAp_ = DeriveSecret(master_, "s ap traffic", th);
  exp_ = DeriveSecret(master_, "exp master", th);
}

void KeySchedule13::DeriveResumptionSecret(ByteView th) {
  res_ = DeriveSecret(master_, "res master", th);
}

// Stretches a base secret into a MAC key of hash length; FinishedMac wipes that key once used.
Bytes KeySchedule13::FinishedKey(ByteView base) const {
  return HkdfExpandLabel(hash_, base, "finished", {}, HashSize(hash_));
}

Bytes KeySchedule13::FinishedMac(ByteView base, ByteView th) const {
  Bytes k = FinishedKey(base);
  Bytes mac = Hmac(hash_, k, th);
  Wipe(k);
  return mac;
}

// Leaves the stored secrets alone; the caller keeps the result and derives new traffic keys from
// it.
Bytes KeySchedule13::NextTrafficSecret(ByteView secret) const {
  return HkdfExpandLabel(hash_, secret, "traffic upd", {}, HashSize(hash_));
}

// Needs DeriveResumptionSecret first. Different nonces give tickets of one connection different
// PSKs.
Bytes KeySchedule13::TicketPsk(ByteView nonce) const {
  return HkdfExpandLabel(hash_, res_, "resumption", nonce, HashSize(hash_));
}

// Works in two steps: a secret per label, then an expansion over the hash of the context. An
// absent context and an empty one therefore give the same output.
Bytes KeySchedule13::Export(std::string_view label, ByteView context, size_t len) const {
  Bytes s = DeriveSecret(exp_, label, EmptyHash());
  Bytes ch(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(context.data(), context.size(), ch.data(), &n, HashMd(hash_), nullptr);
  ch.resize(n);
  Bytes out = HkdfExpandLabel(hash_, s, "exporter", ch, len);
  Wipe(s);
  return out;
}

TrafficKeys DeriveTrafficKeys(Hash h, Aead a, ByteView secret) {
  return {HkdfExpandLabel(h, secret, "key", {}, AeadKeySize(a)), HkdfExpandLabel(h, secret, "iv", {}, 12)};
}

}  // namespace zantor::platform::utls
