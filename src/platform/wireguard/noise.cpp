/*
 * Turns static, ephemeral and preshared keys into a pair of transport keys by folding each
 * handshake step into a running hash and chaining key. The initiator calls CreateInitiation,
 * ConsumeResponse and DeriveKeys; the responder calls ReadInitiation, FinishInitiation,
 * CreateResponse and DeriveKeys. They share the Handshake record, whose state makes
 * CreateResponse, ConsumeResponse and DeriveKeys refuse a call out of order. Both ends must mix
 * the same bytes in the same order: the hash is the associated data of each sealed field, so any
 * difference surfaces as a failed decryption. Encode and Decode only translate the fixed layouts
 * and check neither type nor MACs.
 */
#include "platform/wireguard/noise.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/aead.h"
#include "platform/crypto/blake2s.h"
#include "platform/crypto/hkdf.h"

namespace zantor::platform::wireguard {

namespace {

using Bytes = std::vector<uint8_t>;

// Both strings are hashed byte for byte, without a terminating NUL, into the starting state.
// Changing one character makes every handshake with other peers fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Key hashOf(std::initializer_list<std::span<const uint8_t>> parts) {
  return crypto::Blake2s256(parts);
}

// Computed once on first use, since the value is the same for every handshake; callers copy it
// before mixing.
const Key& initialChainKey() {
  static const Key k = hashOf({bytes(kConstruction)});
  return k;
}
const Key& initialHash() {
  static const Key h = hashOf({initialChainKey(), bytes(kIdentifier)});
  return h;
}

// HMAC over the parts joined in order, so {T1, 2} authenticates 33 bytes. The heap copy of the
// output is wiped because it is key material.
Key hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes in;
  for (auto p : parts) in.insert(in.end(), p.begin(), p.end());
  Bytes out = crypto::Hmac(crypto::Hash::Blake2s256, key, in);
  Key k{};
  std::copy_n(out.begin(), std::min(out.size(), k.size()), k.begin());
  OPENSSL_cleanse(out.data(), out.size());
  return k;
}

// The handshake's key derivation: n outputs chained from one extraction.
void kdf(const Key& key, std::span<const uint8_t> input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr) {
  // The input key is read only here, so t1 may point at the same Key. Callers rely on this to
  // advance a chaining key in place.
  Key prk = hmac(key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  *t1 = hmac(prk, {std::span(&one, 1)});
  // Each output feeds the next: T2 covers T1 and the byte 2, T3 covers T2 and the byte 3. Asking
  // for t3 therefore requires t2.
  if (t2) *t2 = hmac(prk, {*t1, std::span(&two, 1)});
  if (t3) *t3 = hmac(prk, {*t2, std::span(&three, 1)});
  OPENSSL_cleanse(prk.data(), prk.size());
}

// The old hash goes in front of the data, so the result depends on everything mixed so far and on
// its order.
void mixHash(Key& h, std::span<const uint8_t> data) {
  h = hashOf({h, data});
}

// ChaCha20-Poly1305 with a zero counter: every handshake key seals exactly
// one message.
Error sealZero(const Key& key, std::span<const uint8_t> pt, std::span<const uint8_t> ad, std::span<uint8_t> out) {
  auto a = crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, key);
  if (!a) return a.error();
  const uint8_t nonce[12] = {};
  return a->Seal(out, nonce, pt, ad);
}

// Fails when the key, the ciphertext or the associated data differs from what sealZero used. The
// output is 16 bytes shorter than ct, and empty for a bare tag.
Error openZero(const Key& key, std::span<const uint8_t> ct, std::span<const uint8_t> ad, std::span<uint8_t> out) {
  auto a = crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, key);
  if (!a) return a.error();
  const uint8_t nonce[12] = {};
  return a->Open(out, nonce, ct, ad);
}

Result<Key> dh(const Key& priv, std::span<const uint8_t> pub) {
  auto r = crypto::X25519(priv, pub);
  if (!r) return Error::New("wireguard: invalid public key");
  return *r;
}

// Reads every byte before answering, so the time taken does not depend on where a secret's first
// nonzero byte lies.
bool isZero(std::span<const uint8_t> b) {
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

void wipe(Key& k) {
  OPENSSL_cleanse(k.data(), k.size());
}

const Error& errHandshakeState() {
  static const Error e = Error::New("wireguard: handshake in the wrong state");
  return e;
}
const Error& errDecrypt() {
  static const Error e = Error::New("wireguard: handshake message does not decrypt");
  return e;
}

}  // namespace

// The fields sit back to back: 8 + 32 = 40, + 48 = 88, + 28 = 116, + 16 = 132, and + 16 gives the
// full 148 bytes. Decode must use the same offsets.
void Initiation::Encode(std::span<uint8_t, kInitiationSize> out) const {
  uint8_t* p = out.data();
  StoreLE32(p, type);
  StoreLE32(p + 4, sender);
  std::memcpy(p + 8, ephemeral.data(), 32);
  std::memcpy(p + 40, encStatic.data(), encStatic.size());
  std::memcpy(p + 88, encTimestamp.data(), encTimestamp.size());
  std::memcpy(p + 116, mac1.data(), 16);
  std::memcpy(p + 132, mac2.data(), 16);
}

Initiation Initiation::Decode(std::span<const uint8_t, kInitiationSize> in) {
  Initiation m;
  const uint8_t* p = in.data();
  m.type = LoadLE32(p);
  m.sender = LoadLE32(p + 4);
  std::memcpy(m.ephemeral.data(), p + 8, 32);
  std::memcpy(m.encStatic.data(), p + 40, m.encStatic.size());
  std::memcpy(m.encTimestamp.data(), p + 88, m.encTimestamp.size());
  std::memcpy(m.mac1.data(), p + 116, 16);
  std::memcpy(m.mac2.data(), p + 132, 16);
  return m;
}

void Response::Encode(std::span<uint8_t, kResponseSize> out) const {
  uint8_t* p = out.data();
  StoreLE32(p, type);
  StoreLE32(p + 4, sender);
  StoreLE32(p + 8, receiver);
  std::memcpy(p + 12, ephemeral.data(), 32);
  std::memcpy(p + 44, encEmpty.data(), 16);
  std::memcpy(p + 60, mac1.data(), 16);
  std::memcpy(p + 76, mac2.data(), 16);
}

Response Response::Decode(std::span<const uint8_t, kResponseSize> in) {
  Response m;
  const uint8_t* p = in.data();
  m.type = LoadLE32(p);
  m.sender = LoadLE32(p + 4);
  m.receiver = LoadLE32(p + 8);
  std::memcpy(m.ephemeral.data(), p + 12, 32);
  std::memcpy(m.encEmpty.data(), p + 44, 16);
  std::memcpy(m.mac1.data(), p + 60, 16);
  std::memcpy(m.mac2.data(), p + 76, 16);
  return m;
}

void CookieReply::Encode(std::span<uint8_t, kCookieReplySize> out) const {
  uint8_t* p = out.data();
  StoreLE32(p, type);
  StoreLE32(p + 4, receiver);
  std::memcpy(p + 8, nonce.data(), 24);
  std::memcpy(p + 32, encCookie.data(), 32);
}

CookieReply CookieReply::Decode(std::span<const uint8_t, kCookieReplySize> in) {
  CookieReply m;
  const uint8_t* p = in.data();
  m.type = LoadLE32(p);
  m.receiver = LoadLE32(p + 4);
  std::memcpy(m.nonce.data(), p + 8, 24);
  std::memcpy(m.encCookie.data(), p + 32, 32);
  return m;
}

bool Identity::IsSet() const {
  return !isZero(priv);
}

Tai64n Timestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  uint32_t nanos = uint32_t(ns % 1000000000);
  // Clearing the low 24 bits leaves steps of 16777216 ns: 123456789 becomes 117440512. Two
  // initiations stamped within one step carry equal timestamps, and FinishInitiation refuses the
  // second.
  nanos &= ~uint32_t(0xffffff);
  // TAI64 labels start at 2^62, and the 10 is the TAI-UTC offset at the Unix epoch. 1700000000 s
  // gives 400000006553f10a in hex.
  uint64_t label = 0x400000000000000aULL + uint64_t(secs);
  Tai64n out{};
  // Big-endian order is what lets FinishInitiation compare timestamps with memcmp.
  for (int i = 0; i < 8; ++i) out[size_t(i)] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[size_t(8 + i)] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

void Handshake::SetRemoteStatic(const Identity& local, const Key& remote) {
  remoteStatic = remote;
  // Reset first, so a remote key that dh refuses leaves zeros instead of the previous peer's
  // secret. CreateInitiation and FinishInitiation test for those zeros. The secret also depends on
  // the local key, so a new identity calls for another run.
  precomputedStaticStatic = {};
  if (local.IsSet()) {
    auto ss = dh(local.priv, remote);
    if (ss) precomputedStaticStatic = *ss;
  }
}

// lastTimestamp and lastInitiationConsumed stay, so an old initiation is still refused as a replay
// after the handshake is cleared.
void Handshake::Clear() {
  wipe(hash);
  wipe(chainKey);
  wipe(localEphemeral.priv);
  localEphemeral.pub = {};
  remoteEphemeral = {};
  localIndex = 0;
  remoteIndex = 0;
  state = State::Zeroed;
}

// The label keeps this key distinct from CookieKey's, although both hash the same public key.
Key Mac1Key(const Key& pub) {
  return hashOf({bytes(kLabelMac1), pub});
}

Key CookieKey(const Key& pub) {
  return hashOf({bytes(kLabelCookie), pub});
}

Mac ComputeMac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return crypto::Blake2sMac128(key, data);
}

Result<Initiation> CreateInitiation(const Identity& local, Handshake& hs, uint32_t localIndex,
                                    const crypto::X25519KeyPair& ephemeral, const Tai64n& now,
                                    uint32_t typeValue) {
  if (!local.IsSet()) return Error::New("wireguard: no private key");
  if (isZero(hs.precomputedStaticStatic)) return Error::New("wireguard: invalid peer public key");
  Initiation msg;
  msg.type = typeValue;
  msg.sender = localIndex;
  hs.hash = initialHash();
  // The responder's static key is never sent. Mixing it in ties the message to that one recipient,
  // who mixes in local.pub at the same point in ReadInitiation.
  mixHash(hs.hash, hs.remoteStatic);
  hs.chainKey = initialChainKey();
  hs.localEphemeral = ephemeral;

  msg.ephemeral = ephemeral.pub;
  kdf(hs.chainKey, msg.ephemeral, &hs.chainKey);
  mixHash(hs.hash, msg.ephemeral);

  auto es = dh(ephemeral.priv, hs.remoteStatic);
  if (!es) return es.error();
  Key key;
  kdf(hs.chainKey, *es, &hs.chainKey, &key);
  // The associated data is the hash before this ciphertext is mixed in. The reader has exactly
  // that value when it opens the field, so seal first and mix afterwards.
  if (Error e = sealZero(key, local.pub, hs.hash, msg.encStatic)) return e;
  mixHash(hs.hash, msg.encStatic);

  // Only the holders of the two static private keys can compute this secret, so the timestamp's
  // tag also authenticates the initiator.
  kdf(hs.chainKey, hs.precomputedStaticStatic, &hs.chainKey, &key);
  if (Error e = sealZero(key, now, hs.hash, msg.encTimestamp)) return e;
  mixHash(hs.hash, msg.encTimestamp);
  wipe(key);

  hs.localIndex = localIndex;
  hs.state = Handshake::State::InitiationCreated;
  return msg;
}

// Works on its own record and touches no Handshake, because the peer is unknown until encStatic
// opens.
Result<ConsumedInitiation> ReadInitiation(const Identity& local, const Initiation& msg) {
  if (!local.IsSet()) return Error::New("wireguard: no private key");
  ConsumedInitiation c;
  c.hash = initialHash();
  mixHash(c.hash, local.pub);
  c.chainKey = initialChainKey();
  kdf(c.chainKey, msg.ephemeral, &c.chainKey);
  mixHash(c.hash, msg.ephemeral);

  auto es = dh(local.priv, msg.ephemeral);
  if (!es) return es.error();
  Key key;
  kdf(c.chainKey, *es, &c.chainKey, &key);
  if (openZero(key, msg.encStatic, c.hash, c.remoteStatic)) return errDecrypt();
  mixHash(c.hash, msg.encStatic);
  wipe(key);
  c.remoteEphemeral = msg.ephemeral;
  c.remoteIndex = msg.sender;
  return c;
}

// Advances c.chainKey and c.hash in place before the checks, so c serves for one call; another
// attempt needs a new ReadInitiation. hs is written only after all checks pass, whatever state it
// was in.
Error FinishInitiation(const Identity&, Handshake& hs, ConsumedInitiation& c, const Initiation& msg,
                       runtime::TimePoint now) {
  if (isZero(hs.precomputedStaticStatic)) return Error::New("wireguard: invalid peer public key");
  Key key;
  kdf(c.chainKey, hs.precomputedStaticStatic, &c.chainKey, &key);
  Tai64n ts{};
  if (openZero(key, msg.encTimestamp, c.hash, ts)) return errDecrypt();
  mixHash(c.hash, msg.encTimestamp);
  wipe(key);
  // A replayed initiation carries a timestamp already seen; a flood of
  // fresh ones is cut to one per interval.
  if (std::memcmp(ts.data(), hs.lastTimestamp.data(), ts.size()) <= 0)
    return Error::New("wireguard: initiation replayed");
  // A default time point means none was accepted yet. After one accepted at 1000 ms, the next is
  // refused at 1049 ms and allowed at 1050 ms; refused ones do not move the mark.
  if (hs.lastInitiationConsumed != runtime::TimePoint{} && now - hs.lastInitiationConsumed < kHandshakeInitiationRate)
    return Error::New("wireguard: initiations too frequent");

  hs.hash = c.hash;
  hs.chainKey = c.chainKey;
  hs.remoteIndex = c.remoteIndex;
  hs.remoteEphemeral = c.remoteEphemeral;
  hs.lastTimestamp = ts;
  hs.lastInitiationConsumed = now;
  hs.state = Handshake::State::InitiationConsumed;
  wipe(c.chainKey);
  return {};
}

Result<Response> CreateResponse(Handshake& hs, uint32_t localIndex, const crypto::X25519KeyPair& ephemeral,
                                uint32_t typeValue) {
  if (hs.state != Handshake::State::InitiationConsumed) return errHandshakeState();
  Response msg;
  msg.type = typeValue;
  msg.sender = localIndex;
  msg.receiver = hs.remoteIndex;
  msg.ephemeral = ephemeral.pub;
  kdf(hs.chainKey, msg.ephemeral, &hs.chainKey);
  mixHash(hs.hash, msg.ephemeral);

  auto ee = dh(ephemeral.priv, hs.remoteEphemeral);
  if (!ee) return ee.error();
  kdf(hs.chainKey, *ee, &hs.chainKey);
  // The initiator reaches the same secret in ConsumeResponse from its static private key and this
  // ephemeral public key.
  auto se = dh(ephemeral.priv, hs.remoteStatic);
  if (!se) return se.error();
  kdf(hs.chainKey, *se, &hs.chainKey);

  Key tau, key;
  // The preshared key yields the next chaining key, tau for the hash and the sealing key. If the
  // two ends hold different ones, encEmpty does not open.
  kdf(hs.chainKey, hs.presharedKey, &hs.chainKey, &tau, &key);
  mixHash(hs.hash, tau);
  // With no plaintext the result is just the 16-byte tag, which proves that both ends reached the
  // same keys and hash.
  if (Error e = sealZero(key, {}, hs.hash, msg.encEmpty)) return e;
  mixHash(hs.hash, msg.encEmpty);
  wipe(tau);
  wipe(key);

  hs.localEphemeral = ephemeral;
  hs.localIndex = localIndex;
  hs.state = Handshake::State::ResponseCreated;
  return msg;
}

Error ConsumeResponse(const Identity& local, Handshake& hs, const Response& msg) {
  if (hs.state != Handshake::State::InitiationCreated || msg.receiver != hs.localIndex) return errHandshakeState();
  // Works on copies, so a forged or damaged response leaves hs as it was, still able to accept the
  // genuine one.
  Key hash = hs.hash, chainKey = hs.chainKey;
  kdf(chainKey, msg.ephemeral, &chainKey);
  mixHash(hash, msg.ephemeral);
  auto ee = dh(hs.localEphemeral.priv, msg.ephemeral);
  if (!ee) return ee.error();
  kdf(chainKey, *ee, &chainKey);
  auto se = dh(local.priv, msg.ephemeral);
  if (!se) return se.error();
  kdf(chainKey, *se, &chainKey);

  Key tau, key;
  kdf(chainKey, hs.presharedKey, &chainKey, &tau, &key);
  mixHash(hash, tau);
  if (openZero(key, msg.encEmpty, hash, {})) return errDecrypt();
  mixHash(hash, msg.encEmpty);
  wipe(tau);
  wipe(key);

  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = msg.sender;
  hs.state = Handshake::State::ResponseConsumed;
  return {};
}

Result<SessionKeys> DeriveKeys(Handshake& hs) {
  SessionKeys k;
  if (hs.state == Handshake::State::ResponseConsumed) {
    k.initiator = true;
    kdf(hs.chainKey, {}, &k.send, &k.recv);
  } else if (hs.state == Handshake::State::ResponseCreated) {
    // The outputs are swapped against the initiator's branch: the first key is what the initiator
    // sends with, so the responder receives with it.
    kdf(hs.chainKey, {}, &k.recv, &k.send);
  } else {
    return errHandshakeState();
  }
  // Copy the indices before Clear zeroes them. Clear also resets the state, so a second call
  // returns an error instead of the same keys.
  k.localIndex = hs.localIndex;
  k.remoteIndex = hs.remoteIndex;
  hs.Clear();
  return k;
}

}  // namespace zantor::platform::wireguard
