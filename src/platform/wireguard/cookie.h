// WireGuard's denial-of-service cookies. The checker is the receiving
// side: it checks mac1 of every handshake message, and under load demands
// a valid mac2 and answers messages without one with a cookie reply bound
// to the sender's address. The generator is the sending side, one per
// peer: it adds mac1 and, while it holds a fresh cookie from that peer,
// mac2, and takes the peer's cookie replies.
#pragma once

#include <mutex>

#include "platform/wireguard/noise.h"

namespace zantor::platform::wireguard {

// How long a cookie, and the secret it is made from, stays good.
inline constexpr runtime::Duration kCookieRefreshTime = std::chrono::seconds(120);

class CookieChecker {
 public:
  // ownPub: the device's own static public key.
  void Init(const Key& ownPub);
  // msg holds a whole handshake message whose mac1 starts at mac1Off.
  bool CheckMac1(std::span<const uint8_t> msg, size_t mac1Off) const;
  bool CheckMac2(std::span<const uint8_t> msg, size_t mac1Off, std::span<const uint8_t> src);
  // The reply to msg (whose sender index is receiver), for the sender's
  // address bytes src.
  Result<CookieReply> CreateReply(std::span<const uint8_t> msg, size_t mac1Off, uint32_t receiver,
                                  std::span<const uint8_t> src, uint32_t typeValue);

 private:
  Mac cookieFor(std::span<const uint8_t> src);
  mutable std::mutex mu_;
  Key mac1Key_{}, cookieKey_{};
  Key secret_{};
  runtime::TimePoint secretSet_{};
};

class CookieGenerator {
 public:
  // remotePub: the peer's static public key.
  void Init(const Key& remotePub);
  // Writes mac1 and mac2 of msg in place.
  void AddMacs(std::span<uint8_t> msg, size_t mac1Off);
  // Takes a cookie reply to the last message sent; false when it does not
  // answer that message or does not decrypt.
  bool ConsumeReply(const CookieReply& reply);

 private:
  std::mutex mu_;
  Key mac1Key_{}, cookieKey_{};
  Mac cookie_{};
  runtime::TimePoint cookieSet_{};
  bool haveCookie_ = false;
  Mac lastMac1_{};
  bool haveLastMac1_ = false;
};

}  // namespace zantor::platform::wireguard
