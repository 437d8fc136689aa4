/*
 * Computes and checks the two 16-byte MACs at the end of a handshake message and exchanges the
 * cookies behind the second. The checker derives a cookie from its secret and the sender's
 * address, so it stores nothing per sender. CreateReply encrypts that cookie, ConsumeReply on the
 * other side recovers it, and AddMacs keys mac2 with it, which CheckMac2 verifies by deriving the
 * cookie again. Init must run first on both objects, and each guards its state with its own mutex.
 */
#include "platform/wireguard/cookie.h"

#include <openssl/crypto.h>

#include "platform/crypto/aead.h"
#include "platform/crypto/random.h"

namespace zantor::platform::wireguard {

void CookieChecker::Init(const Key& ownPub) {
  std::lock_guard lk(mu_);
  mac1Key_ = Mac1Key(ownPub);
  cookieKey_ = CookieKey(ownPub);
  secretSet_ = {};
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg, size_t mac1Off) const {
  // mac1 and mac2 take 16 bytes each: with mac1Off at 116, the message must have at least 148
  // bytes.
  if (msg.size() < mac1Off + 32) return false;
  Key key;
  {
    std::lock_guard lk(mu_);
    key = mac1Key_;
  }
  Mac want = ComputeMac(key, msg.first(mac1Off));
  return CRYPTO_memcmp(want.data(), msg.data() + mac1Off, 16) == 0;
}

Mac CookieChecker::cookieFor(std::span<const uint8_t> src) {
  // Called with mu_ held.
  runtime::TimePoint now = runtime::Now();
  // A new secret voids the cookies made from the old one. Init clears secretSet_, so the first
  // reply after it draws a fresh secret.
  if (secretSet_ == runtime::TimePoint{} || now - secretSet_ > kCookieRefreshTime) {
    crypto::RandomBytes(secret_);
    secretSet_ = now;
  }
  return ComputeMac(secret_, src);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, size_t mac1Off, std::span<const uint8_t> src) {
  if (msg.size() < mac1Off + 32) return false;
  Mac cookie;
  {
    std::lock_guard lk(mu_);
    // An unset or expired secret is not replaced here, because no sender could hold a cookie made
    // from a new one yet.
    if (secretSet_ == runtime::TimePoint{} || runtime::Now() - secretSet_ > kCookieRefreshTime) return false;
    cookie = ComputeMac(secret_, src);
  }
  Mac want = ComputeMac(cookie, msg.first(mac1Off + 16));
  return CRYPTO_memcmp(want.data(), msg.data() + mac1Off + 16, 16) == 0;
}

Result<CookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg, size_t mac1Off, uint32_t receiver,
                                               std::span<const uint8_t> src, uint32_t typeValue) {
  if (msg.size() < mac1Off + 32) return Error::New("wireguard: message too short for a cookie reply");
  CookieReply r;
  r.type = typeValue;
  r.receiver = receiver;
  crypto::RandomBytes(r.nonce);
  Mac cookie;
  Key key;
  {
    std::lock_guard lk(mu_);
    cookie = cookieFor(src);
    key = cookieKey_;
  }
  auto aead = crypto::Aead::New(crypto::AeadKind::XChaCha20Poly1305, key);
  if (!aead) return aead.error();
  // The message's mac1 is the associated data, which ties the reply to that message; ConsumeReply
  // must supply the same bytes to open it.
  if (Error e = aead->Seal(r.encCookie, r.nonce, cookie, msg.subspan(mac1Off, 16))) return e;
  return r;
}

void CookieGenerator::Init(const Key& remotePub) {
  std::lock_guard lk(mu_);
  mac1Key_ = Mac1Key(remotePub);
  cookieKey_ = CookieKey(remotePub);
  haveCookie_ = false;
  haveLastMac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, size_t mac1Off) {
  std::lock_guard lk(mu_);
  Mac mac1 = ComputeMac(mac1Key_, msg.first(mac1Off));
  // mac1 goes in before mac2 is computed, because mac2 covers it.
  std::memcpy(msg.data() + mac1Off, mac1.data(), 16);
  lastMac1_ = mac1;
  haveLastMac1_ = true;
  Mac mac2{};
  if (haveCookie_ && runtime::Now() - cookieSet_ < kCookieRefreshTime) {
    mac2 = ComputeMac(cookie_, msg.first(mac1Off + 16));
  }
  std::memcpy(msg.data() + mac1Off + 16, mac2.data(), 16);
}

bool CookieGenerator::ConsumeReply(const CookieReply& reply) {
  std::lock_guard lk(mu_);
  if (!haveLastMac1_) return false;
  auto aead = crypto::Aead::New(crypto::AeadKind::XChaCha20Poly1305, cookieKey_);
  if (!aead) return false;
  Mac cookie;
  // Decrypts into a local, so a forged reply leaves both the current cookie and lastMac1_ in place
  // for a genuine one.
  if (aead->Open(cookie, reply.nonce, reply.encCookie, lastMac1_)) return false;
  cookie_ = cookie;
  cookieSet_ = runtime::Now();
  haveCookie_ = true;
  haveLastMac1_ = false;
  return true;
}

}  // namespace zantor::platform::wireguard
