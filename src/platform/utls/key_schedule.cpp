#include "platform/utls/key_schedule.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

namespace zantor::platform::utls {

namespace {
// One HMAC context per hash, set up once and duplicated per use: the
// one-shot HMAC() looks the MAC and digest up by name on every call, which
// dominated the key schedule's cost.
EVP_MAC_CTX* HmacTemplate(Hash h) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  auto make = [](const char* digest) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(c, params);
    return c;
  };
  static EVP_MAC_CTX* sha256 = make("SHA256");
  static EVP_MAC_CTX* sha384 = make("SHA384");
  return h == Hash::Sha256 ? sha256 : sha384;
}
}  // namespace

Bytes Hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(HashSize(h));
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(HmacTemplate(h));
  size_t n = 0;
  static const uint8_t kEmpty[1] = {0};
  // HMAC with an empty key is valid; the library wants a non-null pointer.
  EVP_MAC_init(c, key.empty() ? kEmpty : key.data(), key.size(), nullptr);
  EVP_MAC_update(c, data.data(), data.size());
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  out.resize(n);
  return out;
}

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(HashSize(h), 0);
    salt = zeros;
  }
  return Hmac(h, salt, ikm);
}

Bytes HkdfExpand(Hash h, ByteView prk, ByteView info, size_t len) {
  Bytes out, t, in;
  for (uint8_t i = 1; out.size() < len; i++) {
    in.assign(t.begin(), t.end());
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    Wipe(t);
    t = Hmac(h, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  Wipe(t);
  Wipe(in);
  out.resize(len);
  return out;
}

Bytes HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, size_t len) {
  Builder b;
  b.U16(uint16_t(len));
  b.U8(uint8_t(6 + label.size()));
  b.Append(std::string_view("tls13 "));
  b.Append(label);
  b.U8(uint8_t(context.size()));
  b.Append(context);
  return HkdfExpand(h, secret, b.Out(), len);
}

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
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

Transcript::~Transcript() {
  EVP_MD_CTX_free(ctx_);
}

void Transcript::SetHash(Hash h) {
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
  EVP_DigestUpdate(c, extra.data(), extra.size());
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  out.resize(n);
  return out;
}

void Transcript::Swap(Transcript& o) noexcept {
  std::swap(hash_, o.hash_);
  std::swap(ctx_, o.ctx_);
  pending_.swap(o.pending_);
  std::swap(keep_, o.keep_);
  kept_.swap(o.kept_);
}

void Transcript::ReplaceWithMessageHash() {
  Bytes h = Sum();
  EVP_MD_CTX_free(ctx_);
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

void KeySchedule13::SetPsk(ByteView psk) {
  Bytes zeros(HashSize(hash_), 0);
  Wipe(early_);
  early_ = HkdfExtract(hash_, {}, psk.empty() ? ByteView(zeros) : psk);
}

Bytes KeySchedule13::BinderKey(bool resumption) const {
  return DeriveSecret(early_, resumption ? "res binder" : "ext binder", EmptyHash());
}

void KeySchedule13::SetSharedSecret(ByteView ecdhe) {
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

Bytes KeySchedule13::FinishedKey(ByteView base) const {
  return HkdfExpandLabel(hash_, base, "finished", {}, HashSize(hash_));
}

Bytes KeySchedule13::FinishedMac(ByteView base, ByteView th) const {
  Bytes k = FinishedKey(base);
  Bytes mac = Hmac(hash_, k, th);
  Wipe(k);
  return mac;
}

Bytes KeySchedule13::NextTrafficSecret(ByteView secret) const {
  return HkdfExpandLabel(hash_, secret, "traffic upd", {}, HashSize(hash_));
}

Bytes KeySchedule13::TicketPsk(ByteView nonce) const {
  return HkdfExpandLabel(hash_, res_, "resumption", nonce, HashSize(hash_));
}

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
